/*
 * Describes how one NV12, I420 or YUY2 frame lies in a single buffer, fills such a buffer with
 * black, and fills it from a packed NV12 frame whose Y rows are exactly width bytes and whose UV
 * plane follows directly. The strides, offsets and size from MakeVideoLayout are what every other
 * function here indexes by. When the sizes are equal, the frame converts straight into the
 * destination. Otherwise it goes from NV12 to I420 in source_, through bilinear scaling, and then
 * into the target format.
 */
#include "pwcam/video_layout.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <cstring>

#include "framebus/framebus_layout.h"

namespace pwcam {

namespace {

constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kBlackChroma = 128;

// Rounds up to a multiple of 4: 638 gives 640, and 640 stays 640.
constexpr uint32_t RoundUp4(uint32_t v) { return (v + 3u) & ~3u; }

int I(uint32_t v) { return static_cast<int>(v); }

// A packed NV12 frame's planes.
struct Nv12Planes {
  const uint8_t* y;
  const uint8_t* uv;
};

Nv12Planes PackedPlanes(const uint8_t* nv12, uint32_t width, uint32_t height) {
  return {nv12, nv12 + static_cast<size_t>(width) * height};
}

// A packed I420 frame's planes.
struct I420Planes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
};

// Packed I420 with strides width and width/2: for 640x480, U starts at 307200 and V at 384000, and
// the frame ends at 460800, which is width*height*3/2.
I420Planes SplitPlanes(uint8_t* i420, uint32_t width, uint32_t height) {
  uint8_t* u = i420 + static_cast<size_t>(width) * height;
  return {i420, u, u + static_cast<size_t>(width / 2) * (height / 2)};
}

// YUY2 is Y0 U Y1 V: each row interleaves the luma row byte by byte with the
// NV12 chroma row of its row pair, so even and odd rows are each one merge
// of two planes with doubled strides.
void Nv12ToYuy2(Nv12Planes src, uint32_t width, uint32_t height, const VideoLayout& layout, uint8_t* dst) {
  const int pairs = I(height / 2);
  const uint32_t stride = layout.stride[0];
  // Pass 0 writes the even output rows from the even Y rows, and pass 1 writes the odd ones; both
  // passes read the same UV rows, one per pair of luma rows.
  for (uint32_t row = 0; row < 2; ++row) {
    libyuv::MergeUVPlane(src.y + row * width, I(width * 2), src.uv, I(width), dst + row * stride, I(stride * 2),
                         I(width), pairs);
  }
}

void ConvertSameSize(Nv12Planes src, uint32_t width, uint32_t height, const VideoLayout& layout, uint8_t* dst) {
  switch (layout.format) {
    case PixelFormat::kNv12:
      libyuv::NV12Copy(src.y, I(width), src.uv, I(width), dst, I(layout.stride[0]), dst + layout.offset[1],
                       I(layout.stride[1]), I(width), I(height));
      break;
    case PixelFormat::kI420:
      libyuv::NV12ToI420(src.y, I(width), src.uv, I(width), dst, I(layout.stride[0]), dst + layout.offset[1],
                         I(layout.stride[1]), dst + layout.offset[2], I(layout.stride[2]), I(width), I(height));
      break;
    case PixelFormat::kYuy2:
      Nv12ToYuy2(src, width, height, layout, dst);
      break;
  }
}

}  // namespace

// Each stride is the plane's row bytes rounded up to 4, and each offset is where the previous
// plane ends; chroma planes have height/2 rows. I420 at 1270x720 gives strides 1272 and 636, U at
// 915840, V at 1144800 and size 1373760.
VideoLayout MakeVideoLayout(PixelFormat format, uint32_t width, uint32_t height) {
  VideoLayout l;
  l.format = format;
  l.width = width;
  l.height = height;
  switch (format) {
    case PixelFormat::kNv12:
      l.planes = 2;
      l.stride[0] = l.stride[1] = RoundUp4(width);
      l.offset[1] = l.stride[0] * height;
      l.size = l.offset[1] + l.stride[1] * (height / 2);
      break;
    case PixelFormat::kI420:
      l.planes = 3;
      l.stride[0] = RoundUp4(width);
      l.stride[1] = l.stride[2] = RoundUp4(width / 2);
      l.offset[1] = l.stride[0] * height;
      l.offset[2] = l.offset[1] + l.stride[1] * (height / 2);
      l.size = l.offset[2] + l.stride[2] * (height / 2);
      break;
    case PixelFormat::kYuy2:
      l.planes = 1;
      l.stride[0] = RoundUp4(width * 2);
      l.size = l.stride[0] * height;
      break;
  }
  return l;
}

// NV12 strides equal the width only when the width is a multiple of 4; a width of 642 gets stride
// 644 and so is not packed.
bool IsPackedNv12(const VideoLayout& layout) {
  return layout.format == PixelFormat::kNv12 && layout.stride[0] == layout.width;
}

void FillBlack(const VideoLayout& layout, uint8_t* dst) {
  switch (layout.format) {
    case PixelFormat::kNv12:
    case PixelFormat::kI420:
      // offset[1] covers the whole luma plane, row padding included; every byte after it, whether
      // one UV plane or the U and V planes, is chroma.
      std::memset(dst, kBlackLuma, layout.offset[1]);
      std::memset(dst + layout.offset[1], kBlackChroma, layout.size - layout.offset[1]);
      break;
    // ARGBRect fills width/2 32-bit words per row, one word per pixel pair, so it covers the whole
    // YUY2 row.
    case PixelFormat::kYuy2:
      // One 32-bit word per pixel pair: Y U Y V in memory order.
      libyuv::ARGBRect(dst, I(layout.stride[0]), 0, 0, I(layout.width / 2), I(layout.height),
                       kBlackLuma | kBlackChroma << 8 | kBlackLuma << 16 | static_cast<uint32_t>(kBlackChroma) << 24);
      break;
  }
}

// source_ is sized to a whole bus slot rather than to the current input, so any input that fits a
// slot also fits as I420, which has the same byte count as packed NV12. Both vectors only grow, so
// repeated frames allocate nothing.
void FrameConverter::Reserve(const VideoLayout& layout) {
  const size_t source = framebus::kFrameBusSlotPayloadBytes;
  const size_t target = static_cast<size_t>(layout.width) * layout.height * 3 / 2;
  if (source_.size() < source) source_.resize(source);
  if (scaled_.size() < target) scaled_.resize(target);
}

void FrameConverter::Convert(const uint8_t* nv12, uint32_t width, uint32_t height, const VideoLayout& layout,
                             uint8_t* dst) {
  const Nv12Planes src = PackedPlanes(nv12, width, height);
  if (width == layout.width && height == layout.height) {
    ConvertSameSize(src, width, height, layout, dst);
    return;
  }
  // libyuv's interleaved-chroma scaler shifts flat chroma (128+22 comes out
  // as 148), so chroma is scaled as two planes: NV12 -> I420, scale, then
  // into the target format.
  Reserve(layout);
  const I420Planes in = SplitPlanes(source_.data(), width, height);
  libyuv::NV12ToI420(src.y, I(width), src.uv, I(width), in.y, I(width), in.u, I(width / 2), in.v, I(width / 2),
                     I(width), I(height));
  const uint32_t w = layout.width, h = layout.height;
  auto scaleInto = [&](uint8_t* y, int ys, uint8_t* u, int us, uint8_t* v, int vs) {
    libyuv::I420Scale(in.y, I(width), in.u, I(width / 2), in.v, I(width / 2), I(width), I(height), y, ys, u, us, v,
                      vs, I(w), I(h), libyuv::kFilterBilinear);
  };
  // An I420 target takes the scaler output directly, with its own strides, and skips scaled_.
  if (layout.format == PixelFormat::kI420) {
    scaleInto(dst, I(layout.stride[0]), dst + layout.offset[1], I(layout.stride[1]), dst + layout.offset[2],
              I(layout.stride[2]));
    return;
  }
  // NV12 and YUY2 targets first get the scaled frame as packed I420 in scaled_, then one libyuv
  // conversion writes it into dst with the layout's stride.
  const I420Planes out = SplitPlanes(scaled_.data(), w, h);
  scaleInto(out.y, I(w), out.u, I(w / 2), out.v, I(w / 2));
  if (layout.format == PixelFormat::kNv12) {
    libyuv::I420ToNV12(out.y, I(w), out.u, I(w / 2), out.v, I(w / 2), dst, I(layout.stride[0]),
                       dst + layout.offset[1], I(layout.stride[1]), I(w), I(h));
  } else {
    libyuv::I420ToYUY2(out.y, I(w), out.u, I(w / 2), out.v, I(w / 2), dst, I(layout.stride[0]), I(w), I(h));
  }
}

}  // namespace pwcam
