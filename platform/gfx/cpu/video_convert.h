// Row kernels of the CPU video processor: YUV (NV12, YUY2) to 4-byte RGB and
// 4-byte RGB to NV12, for a colour definition given by the colour spaces
// (color_conversion.h).
// The YUV-to-RGB rows have an AVX2 variant doing the same float operations
// in the same order (compiled without fused multiply-add), so both give the
// same bytes.
#pragma once

#include <cstdint>

#include "platform/gfx/color_conversion.h"
#include "platform/gfx/gfx.h"

namespace gfx::cpu {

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
