// Row kernels of the CPU video processor: YUV (NV12, YUY2) to 4-byte RGB and
// 4-byte RGB to NV12, for a colour definition given by the colour spaces.
#pragma once

#include <cstdint>

#include "platform/gfx/gfx.h"

namespace gfx::cpu {

// Byte offsets of red, green, blue, alpha inside a 4-byte texel.
struct RgbLayout {
  uint8_t r, g, b, a;
};
RgbLayout LayoutOf(Format format);

// A conversion between YUV and RGB, prepared from the two colour spaces.
struct ColorConversion {
  float kr, kg, kb;       // luma weights of the matrix
  float yOffset, yScale;  // YUV side: Y code = yOffset + yScale * luma
  float cScale;           // YUV side: C code = 128 + cScale * chroma
  float rgbOffset, rgbScale;  // RGB side: code = rgbOffset + rgbScale * value
};

// yuvSpace describes the YUV side (matrix, nominal range), rgbSpace the RGB
// side (its RGB range).
ColorConversion MakeConversion(const VideoProcessorColorSpace& yuvSpace,
                               const VideoProcessorColorSpace& rgbSpace);

// One output row of width pixels from an NV12 luma row and its chroma row.
void Nv12RowToRgb(const ColorConversion& c, const uint8_t* luma, const uint8_t* chroma,
                  uint32_t width, RgbLayout layout, uint8_t* out);
// One output row from a YUY2 row (Y0 Cb Y1 Cr per pixel pair).
void Yuy2RowToRgb(const ColorConversion& c, const uint8_t* yuy2, uint32_t width,
                  RgbLayout layout, uint8_t* out);
// Two RGB rows (the second may equal the first for an odd last row) to two
// luma rows and one chroma row; chroma is the conversion of the 2x2 mean.
void RgbRowsToNv12(const ColorConversion& c, const uint8_t* row0, const uint8_t* row1,
                   uint32_t width, RgbLayout layout, uint8_t* luma0, uint8_t* luma1,
                   uint8_t* chroma);

}  // namespace gfx::cpu
