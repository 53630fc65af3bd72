// On Windows the system's DirectShow declarations are used as they are;
// this adds the media-type helpers that the shared sources call beside them.
#pragma once

#include "platform/com/com.h"

// The system's dshow.h otherwise pulls in strsafe.h, which deprecates the
// C runtime's string functions for every file that includes it.
#define NO_DSHOW_STRSAFE
#include <dshow.h>

constexpr DWORD kFourccNv12 = 0x3231564E;

// Frees the format block and the pUnk reference of a media type, not the record.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a CoTaskMemAlloc'ed record and what it holds.
void DeleteMediaType(AM_MEDIA_TYPE* mt);
// Copies a media type with its own format block; false when out of memory.
bool CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src);
