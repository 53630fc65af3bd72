// On Windows the system's COM is used as it is; this adds the few helpers
// that the shared sources call beside it.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <olectl.h>

#include <string>

// WCHAR is the system's wchar_t; WIDE("...") makes a literal of that type.
#define WIDE_LITERAL(s) L##s
#define WIDE(s) WIDE_LITERAL(s)

// The braced, upper-case form of a GUID (38 characters).
std::string GuidToString(const GUID& guid);
