// The picture formats the camera node offers and how one frame of each lies
// in a buffer, plus filling such a buffer from a packed NV12 bus frame.
// Planes follow the layout GStreamer and the browsers assume for a
// single-block buffer: rows padded to 4 bytes, planes one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pwcam {

enum class PixelFormat { kNv12, kYuy2, kI420 };

struct VideoLayout {
  PixelFormat format = PixelFormat::kNv12;
  uint32_t width = 0;
  uint32_t height = 0;
  int planes = 0;
  uint32_t stride[3] = {};
  uint32_t offset[3] = {};
  uint32_t size = 0;  // bytes of one whole frame
};

// width and height even and non-zero.
VideoLayout MakeVideoLayout(PixelFormat format, uint32_t width, uint32_t height);

// True when the layout is a packed NV12 frame exactly as the bus carries it,
// so a bus frame of that size can be copied in without any conversion.
bool IsPackedNv12(const VideoLayout& layout);

// Limited-range black: luma 16, chroma 128.
void FillBlack(const VideoLayout& layout, uint8_t* dst);

// Converts and, when the sizes differ, scales packed NV12 (at most one
// frame-bus slot) into the layout. Holds the intermediate frames a
// scaled frame needs; Reserve allocates them once, so the per-frame calls
// allocate nothing.
class FrameConverter {
 public:
  void Reserve(const VideoLayout& layout);
  void Convert(const uint8_t* nv12, uint32_t width, uint32_t height, const VideoLayout& layout, uint8_t* dst);

 private:
  std::vector<uint8_t> source_;  // the bus frame as I420
  std::vector<uint8_t> scaled_;  // that frame scaled, as I420
};

}  // namespace pwcam
