// BGRA to NV12 with BT.709, studio range, chroma from the mean of each 2x2
// block, all in 32-bit float in a fixed order of operations:
//   Y  = ((G*0.7152 + R*0.2126) + B*0.0722) * 219 / 255 + 16
//   Cb = ((R*-0.1146 - G*0.3854) + B*0.5) * 224 / 255 + 128
//   Cr = ((R*0.5 - G*0.4542) - B*0.0458) * 224 / 255 + 128
// each clamped to 0..255, plus 0.5, truncated. This is the program's CPU
// packing formula and the CPU video processor's conversion for that colour
// definition. The vector kernel gives the same bytes as the scalar one.
#pragma once

#include <cstdint>

namespace gfx::cpu {

struct Nv12Planes {
  uint8_t* luma;
  uint32_t lumaPitch;
  uint8_t* chroma;  // interleaved Cb, Cr rows
  uint32_t chromaPitch;
};

enum class PackKernel { kScalar, kFastest };

// Packs the row pairs [pairBegin, pairEnd) of a w x h BGRA image (rows
// `pitch` bytes apart; alpha ignored): luma rows 2p and 2p + 1 and chroma row
// p. An odd last row is paired with itself; an odd last column likewise (its
// Cr then lands one byte past the row's w bytes).
void PackBt709RowPairs(const uint8_t* src, uint32_t pitch, uint32_t w, uint32_t h,
                       uint32_t pairBegin, uint32_t pairEnd, const Nv12Planes& dst,
                       PackKernel kernel);

// Pieces shared by the kernels.
void PackLumaRowScalar(const uint8_t* row, uint32_t x0, uint32_t w, uint8_t* luma);
void PackChromaRowScalar(const uint8_t* row0, const uint8_t* row1, uint32_t x0, uint32_t w,
                         uint8_t* chroma);
// Both luma rows and the chroma row of one row pair (luma1 may equal luma0
// when row1 is row0). Compiled for AVX2 and FMA: call only when the
// processor has both.
void PackRowPairAvx2(const uint8_t* row0, const uint8_t* row1, uint32_t w, uint8_t* luma0,
                     uint8_t* luma1, uint8_t* chroma);

}  // namespace gfx::cpu
