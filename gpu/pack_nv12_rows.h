// Row pieces of PackNv12Cpu shared by its kernels: the scalar formula for
// the columns a vector kernel leaves over, and the vector kernels.
#pragma once

#include <cstdint>

// Luma of columns [x0, w) of one BGRA row.
void PackLumaRowScalar(const uint8_t* row, uint32_t x0, uint32_t w, uint8_t* luma);
// Cb, Cr of the 2x2 blocks starting at even columns [x0, w) of two rows.
void PackChromaRowScalar(const uint8_t* row0, const uint8_t* row1, uint32_t x0, uint32_t w,
                         uint8_t* chroma);

// AVX2 kernel (compiled for AVX2 only; call when the processor has it).
void PackNv12Avx2(const uint8_t* src, uint32_t pitch, uint32_t w, uint32_t h, uint8_t* dst);
