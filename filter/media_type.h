// The one media type the camera offers: NV12 at a given size and rate.
#pragma once

#include <cstdint>

#include "platform/dshow/dshow.h"

namespace filter {

// width × height × 3 / 2 in 32-bit unsigned arithmetic.
uint32_t Nv12FrameBytes(uint32_t width, uint32_t height);

// A CoTaskMemAlloc'ed record with its VIDEOINFOHEADER, or null.
AM_MEDIA_TYPE* CreateNv12MediaType(uint32_t width, uint32_t height, uint32_t rateNum, uint32_t rateDen);

// Video, NV12, VIDEOINFOHEADER format with a block whose compression is NV12.
bool IsAcceptableNv12Type(const AM_MEDIA_TYPE* mt);

}  // namespace filter
