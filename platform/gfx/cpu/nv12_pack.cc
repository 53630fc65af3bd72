// Compiled with -ffp-contract=off: a fused multiply-add would round
// differently from the formula and break byte equality between kernels.
#include "platform/gfx/cpu/nv12_pack.h"

#include <cstddef>

namespace gfx::cpu {

namespace {

// Clamps first so the int cast stays in range, then adds 0.5 and truncates, which rounds halves
// up: 127.5 becomes 128.
inline uint8_t Quantise(float v) {
  v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
  return static_cast<uint8_t>(static_cast<int>(v + 0.5f));
}

// px is BGRA. The parentheses fix the summation order given in the header, so every kernel rounds
// alike. White gives about 255 * 219 / 255 + 16 = 235, and black gives 16.
inline uint8_t Luma(const uint8_t* px) {
  float b = px[0], g = px[1], r = px[2];
  return Quantise(((g * 0.7152f + r * 0.2126f) + b * 0.0722f) * 219.0f / 255.0f + 16.0f);
}

// The CPU query runs once; the function-local static caches the answer for later calls.
bool HasAvx2Fma() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

}  // namespace

void PackLumaRowScalar(const uint8_t* row, uint32_t x0, uint32_t w, uint8_t* luma) {
  for (uint32_t x = x0; x < w; ++x) luma[x] = Luma(row + 4 * x);
}

void PackChromaRowScalar(const uint8_t* row0, const uint8_t* row1, uint32_t x0, uint32_t w,
                         uint8_t* chroma) {
  // The loop steps over column pairs: chroma[x] gets Cb and chroma[x + 1] gets Cr. On an odd last
  // column x1 falls back to x, so that column is averaged with itself.
  for (uint32_t x = x0; x < w; x += 2) {
    uint32_t x1 = x + 1 < w ? x + 1 : x;
    const uint8_t* p00 = row0 + 4 * x;
    const uint8_t* p01 = row0 + 4 * x1;
    const uint8_t* p10 = row1 + 4 * x;
    const uint8_t* p11 = row1 + 4 * x1;
    // The four samples are summed in a fixed order and then scaled by 0.25, matching the vector
    // kernel's arithmetic.
    float b = ((static_cast<float>(p00[0]) + p01[0]) + p10[0]) + p11[0];
    float g = ((static_cast<float>(p00[1]) + p01[1]) + p10[1]) + p11[1];
    float r = ((static_cast<float>(p00[2]) + p01[2]) + p10[2]) + p11[2];
    b *= 0.25f;
    g *= 0.25f;
    r *= 0.25f;
    float cb = ((r * -0.1146f - g * 0.3854f) + b * 0.5f) * 224.0f / 255.0f + 128.0f;
    float cr = ((r * 0.5f - g * 0.4542f) - b * 0.0458f) * 224.0f / 255.0f + 128.0f;
    chroma[x] = Quantise(cb);
    chroma[x + 1] = Quantise(cr);
  }
}

void PackBt709RowPairs(const uint8_t* src, uint32_t pitch, uint32_t w, uint32_t h,
                       uint32_t pairBegin, uint32_t pairEnd, const Nv12Planes& dst,
                       PackKernel kernel) {
  // kScalar always takes the scalar path; kFastest uses AVX2 only when the processor reports both
  // AVX2 and FMA.
  bool avx2 = kernel == PackKernel::kFastest && HasAvx2Fma();
  // Both rows of a pair are packed while they are in the cache.
  for (uint32_t p = pairBegin; p < pairEnd; ++p) {
    uint32_t y0 = 2 * p;
    // With an odd h the last pair reuses its row: for h = 5, pair 2 has y0 = y1 = 4, and the
    // scalar path packs that luma row only once.
    uint32_t y1 = y0 + 1 < h ? y0 + 1 : y0;
    const uint8_t* row0 = src + static_cast<size_t>(y0) * pitch;
    const uint8_t* row1 = src + static_cast<size_t>(y1) * pitch;
    uint8_t* luma0 = dst.luma + static_cast<size_t>(y0) * dst.lumaPitch;
    uint8_t* luma1 = dst.luma + static_cast<size_t>(y1) * dst.lumaPitch;
    uint8_t* chroma = dst.chroma + static_cast<size_t>(p) * dst.chromaPitch;
    if (avx2) {
      PackRowPairAvx2(row0, row1, w, luma0, luma1, chroma);
    } else {
      PackLumaRowScalar(row0, 0, w, luma0);
      if (y1 != y0) PackLumaRowScalar(row1, 0, w, luma1);
      PackChromaRowScalar(row0, row1, 0, w, chroma);
    }
  }
}

}  // namespace gfx::cpu
