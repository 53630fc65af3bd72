// The colour definition of the video processor, the same on every backend:
// where the channels of a 4-byte texel lie, and the YUV <-> RGB conversion
// that the stream and output colour spaces select.
#pragma once

#include <cstdint>

#include "platform/gfx/gfx.h"

namespace gfx {

// Byte offsets of red, green, blue, alpha inside a 4-byte texel.
struct RgbLayout {
  uint8_t r, g, b, a;
};
RgbLayout LayoutOf(Format format);

// A conversion between YUV and RGB codes, prepared from the colour spaces.
struct ColorConversion {
  float kr, kg, kb;           // luma weights of the matrix
  float yOffset, yScale;      // YUV side: Y code = yOffset + yScale * luma
  float cScale;               // YUV side: C code = 128 + cScale * chroma
  float rgbOffset, rgbScale;  // RGB side: code = rgbOffset + rgbScale * value
  // YUV codes to RGB codes: R = ya*(Y - yOffset) + crR*(Cr - 128) + rgbOffset,
  // G = ya*(Y - yOffset) + cbG*(Cb - 128) + crG*(Cr - 128) + rgbOffset,
  // B = ya*(Y - yOffset) + cbB*(Cb - 128) + rgbOffset.
  float ya, crR, cbG, crG, cbB;
};

// yuvSpace describes the YUV side (matrix, nominal range), rgbSpace the RGB
// side (its RGB range).
ColorConversion MakeConversion(const VideoProcessorColorSpace& yuvSpace,
                               const VideoProcessorColorSpace& rgbSpace);

// True when the conversion is the program's own (BT.709, studio-range YUV,
// full-range RGB), which the NV12 packing kernels compute.
bool IsBt709StudioToFull(const VideoProcessorColorSpace& yuvSpace,
                         const VideoProcessorColorSpace& rgbSpace);

}  // namespace gfx
