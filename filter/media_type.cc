/*
 * Builds and checks the NV12 type the filter offers. It is a CoTaskMemAlloc'ed AM_MEDIA_TYPE whose
 * pbFormat points to a separately allocated VIDEOINFOHEADER, so both blocks must be freed (the
 * tests use DeleteMediaType). IsAcceptableNv12Type looks only at the GUIDs, the format block's
 * presence and size, and the compression code; it ignores frame size and orientation.
 */
#include "filter/media_type.h"

#include <cstring>

namespace filter {

namespace {
constexpr int64_t kHundredNsPerSecond = 10000000;
constexpr REFERENCE_TIME kDefaultFrameTime = 333333;
}  // namespace

// 12 bits per pixel: a full luma plane plus half as many chroma bytes, so 1280×720 gives 1382400.
uint32_t Nv12FrameBytes(uint32_t width, uint32_t height) { return (width * height * 3u) >> 1; }

AM_MEDIA_TYPE* CreateNv12MediaType(uint32_t width, uint32_t height, uint32_t rateNum, uint32_t rateDen) {
  auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!mt) return nullptr;
  auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  // Frees the first block so a failed second allocation leaks nothing.
  if (!vih) {
    CoTaskMemFree(mt);
    return nullptr;
  }
  const uint32_t frameBytes = Nv12FrameBytes(width, height);
  std::memset(vih, 0, sizeof *vih);
  vih->rcSource = {0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
  vih->rcTarget = vih->rcSource;
  // Frame time is in 100 ns units: 30/1 gives 10000000 × 1 / 30 = 333333. A zero numerator or
  // denominator falls back to 333333, the value 30/1 would give.
  vih->AvgTimePerFrame = (rateDen == 0 || rateNum == 0)
                             ? kDefaultFrameTime
                             : kHundredNsPerSecond * static_cast<int64_t>(rateDen) / static_cast<int64_t>(rateNum);
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = static_cast<LONG>(width);
  vih->bmiHeader.biHeight = static_cast<LONG>(height);
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = 12;
  vih->bmiHeader.biCompression = kFourccNv12;
  vih->bmiHeader.biSizeImage = frameBytes;

  std::memset(mt, 0, sizeof *mt);
  mt->majortype = MEDIATYPE_Video;
  mt->subtype = MEDIASUBTYPE_NV12;
  mt->bFixedSizeSamples = TRUE;
  mt->bTemporalCompression = FALSE;
  mt->lSampleSize = frameBytes;
  mt->formattype = FORMAT_VideoInfo;
  mt->pUnk = nullptr;
  mt->cbFormat = sizeof(VIDEOINFOHEADER);
  mt->pbFormat = reinterpret_cast<BYTE*>(vih);
  return mt;
}

bool IsAcceptableNv12Type(const AM_MEDIA_TYPE* mt) {
  if (!mt || !(mt->majortype == MEDIATYPE_Video) || !(mt->subtype == MEDIASUBTYPE_NV12) ||
      !(mt->formattype == FORMAT_VideoInfo) || !mt->pbFormat)
    return false;
  // A format block too small for the header would be read past its end.
  if (mt->cbFormat < sizeof(VIDEOINFOHEADER)) return false;
  return reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biCompression == kFourccNv12;
}

}  // namespace filter
