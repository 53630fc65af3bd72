// Row kernels of the CPU video processor: YUV (NV12, YUY2) to 4-byte RGB and
// 4-byte RGB to NV12, for a colour definition given by the colour spaces.
// The YUV-to-RGB rows have an AVX2 variant doing the same float operations
// in the same order (compiled without fused multiply-add), so both give the
// same bytes.
#pragma once

#include <cstdint>

#include "platform/gfx/gfx.h"

namespace gfx::cpu {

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

// Chroma upsampling: each pixel takes the Cb, Cr sample of its 2x2 block
// (NV12) or pixel pair (YUY2), without interpolation; another backend that
// wants to agree byte for byte does the same.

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

// Scalar pieces for columns [x0, width), and the AVX2 rows (call only when
// the processor has AVX2; they finish the row with the scalar pieces).
void Nv12RowToRgbFrom(const ColorConversion& c, const uint8_t* luma, const uint8_t* chroma,
                      uint32_t x0, uint32_t width, RgbLayout layout, uint8_t* out);
void Yuy2RowToRgbFrom(const ColorConversion& c, const uint8_t* yuy2, uint32_t x0, uint32_t width,
                      RgbLayout layout, uint8_t* out);
void Nv12RowToRgbAvx2(const ColorConversion& c, const uint8_t* luma, const uint8_t* chroma,
                      uint32_t width, RgbLayout layout, uint8_t* out);
void Yuy2RowToRgbAvx2(const ColorConversion& c, const uint8_t* yuy2, uint32_t width,
                      RgbLayout layout, uint8_t* out);

}  // namespace gfx::cpu
