// The AVX2 rows of the BT.709 NV12 packing: eight pixels per vector, the formula's
// operations in the formula's order, no fused multiply-add (this file is
// compiled with -mavx2 -ffp-contract=off), so every byte equals the scalar
// result. Only intrinsics here: an inline function of a shared header
// compiled with -mavx2 could be picked by the linker for baseline code.
#include <immintrin.h>

#include "platform/gfx/cpu/nv12_pack.h"

namespace gfx::cpu {

namespace {

constexpr uint32_t kLumaStep = 32;    // pixels per luma iteration
constexpr uint32_t kChromaStep = 16;  // pixels (8 Cb, Cr pairs) per chroma iteration

inline __m256 K(float v) { return _mm256_set1_ps(v); }

inline __m256i Quantise(__m256 v) {
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), K(255.0f));
  return _mm256_cvttps_epi32(_mm256_add_ps(v, K(0.5f)));
}

inline __m256i Channel(__m256i px, int shift) {
  return _mm256_and_si256(_mm256_srli_epi32(px, shift), _mm256_set1_epi32(0xFF));
}

inline __m256i Luma8(const uint8_t* p) {
  __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256 b = _mm256_cvtepi32_ps(Channel(px, 0));
  __m256 g = _mm256_cvtepi32_ps(Channel(px, 8));
  __m256 r = _mm256_cvtepi32_ps(Channel(px, 16));
  __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(g, K(0.7152f)), _mm256_mul_ps(r, K(0.2126f))),
                           _mm256_mul_ps(b, K(0.0722f)));
  return Quantise(_mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(s, K(219.0f)), K(255.0f)), K(16.0f)));
}

}  // namespace

void PackLumaRowAvx2(const uint8_t* row, uint32_t w, uint8_t* luma) {
  uint32_t x = 0;
  for (; x + kLumaStep <= w; x += kLumaStep) {
    const uint8_t* p = row + 4 * x;
    __m256i q0 = Luma8(p), q1 = Luma8(p + 32), q2 = Luma8(p + 64), q3 = Luma8(p + 96);
    __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(q0, q1), _mm256_packs_epi32(q2, q3));
    bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma + x), bytes);
  }
  PackLumaRowScalar(row, x, w, luma);
}

namespace {

// Sums of each channel over the 2x2 blocks of 16 columns of two rows, as 8
// integers in column order.
inline __m256i BlockSums(__m256i a0, __m256i b0, __m256i a1, __m256i b1, int shift) {
  __m256i a = _mm256_add_epi32(Channel(a0, shift), Channel(a1, shift));
  __m256i b = _mm256_add_epi32(Channel(b0, shift), Channel(b1, shift));
  return _mm256_permute4x64_epi64(_mm256_hadd_epi32(a, b), 0xD8);
}

}  // namespace

void PackChromaRowAvx2(const uint8_t* row0, const uint8_t* row1, uint32_t w, uint8_t* chroma) {
  uint32_t x = 0;
  for (; x + kChromaStep <= w; x += kChromaStep) {
    auto load = [](const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
    __m256i a0 = load(row0 + 4 * x), b0 = load(row0 + 4 * x + 32);
    __m256i a1 = load(row1 + 4 * x), b1 = load(row1 + 4 * x + 32);
    __m256 b = _mm256_mul_ps(_mm256_cvtepi32_ps(BlockSums(a0, b0, a1, b1, 0)), K(0.25f));
    __m256 g = _mm256_mul_ps(_mm256_cvtepi32_ps(BlockSums(a0, b0, a1, b1, 8)), K(0.25f));
    __m256 r = _mm256_mul_ps(_mm256_cvtepi32_ps(BlockSums(a0, b0, a1, b1, 16)), K(0.25f));
    __m256 cb = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(r, K(-0.1146f)), _mm256_mul_ps(g, K(0.3854f))),
                              _mm256_mul_ps(b, K(0.5f)));
    __m256 cr = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(r, K(0.5f)), _mm256_mul_ps(g, K(0.4542f))),
                              _mm256_mul_ps(b, K(0.0458f)));
    cb = _mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(cb, K(224.0f)), K(255.0f)), K(128.0f));
    cr = _mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(cr, K(224.0f)), K(255.0f)), K(128.0f));
    __m256i pairs = _mm256_or_si256(Quantise(cb), _mm256_slli_epi32(Quantise(cr), 8));
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(pairs, pairs), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + x), _mm256_castsi256_si128(packed));
  }
  PackChromaRowScalar(row0, row1, x, w, chroma);
}

}  // namespace gfx::cpu
