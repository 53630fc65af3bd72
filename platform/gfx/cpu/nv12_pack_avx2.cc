// The AVX2 + FMA rows of the BT.709 NV12 packing: sixteen pixels of two rows
// per step, the formula's operations in the formula's order, so every byte
// equals the scalar result. Built with -mavx2 -mfma -ffp-contract=off: the
// compiler fuses nothing; the only fused operations are the explicit ones of
// the exact division below. Only intrinsics and plain types are used here,
// so no AVX2 copy of a shared inline function can reach baseline code.
#include <immintrin.h>

#include "platform/gfx/cpu/nv12_pack.h"

namespace gfx::cpu {

namespace {

constexpr uint32_t kStep = 16;  // pixels per row and step

inline __m256 K(float v) { return _mm256_set1_ps(v); }

// a / 255 rounded exactly like a division, without the slow divider: with
// y = RN(1/255) and q = RN(a * y) (within one ulp of a / 255), the remainder
// r = a - 255 q is exact under FMA and RN(q + r y) is the correctly rounded
// quotient (Markstein's theorem). The tests compare it with the scalar
// division over every 8-bit colour.
inline __m256 Div255(__m256 a) {
  const __m256 y = K(1.0f / 255.0f);
  __m256 q = _mm256_mul_ps(a, y);
  __m256 r = _mm256_fnmadd_ps(q, K(255.0f), a);
  return _mm256_fmadd_ps(r, y, q);
}

// + 0.5 and truncation. The formula's clamp to 0..255 is left out: luma
// lies in 16..235 and chroma in 16..240 for every input, so it never acts.
inline __m256i Round(__m256 v) { return _mm256_cvttps_epi32(_mm256_add_ps(v, K(0.5f))); }

struct Channels {
  __m256i b, g, r;
};

inline Channels Split(__m256i px) {
  const __m256i m = _mm256_set1_epi32(0xFF);
  return {_mm256_and_si256(px, m), _mm256_and_si256(_mm256_srli_epi32(px, 8), m),
          _mm256_and_si256(_mm256_srli_epi32(px, 16), m)};
}

inline __m256i Luma8(const Channels& c) {
  __m256 b = _mm256_cvtepi32_ps(c.b), g = _mm256_cvtepi32_ps(c.g), r = _mm256_cvtepi32_ps(c.r);
  __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(g, K(0.7152f)), _mm256_mul_ps(r, K(0.2126f))),
                           _mm256_mul_ps(b, K(0.0722f)));
  return Round(_mm256_add_ps(Div255(_mm256_mul_ps(s, K(219.0f))), K(16.0f)));
}

// 16 luma values (two vectors of 8) as 16 bytes in pixel order.
inline void StoreLuma16(__m256i lo, __m256i hi, uint8_t* out) {
  __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(lo, hi), _mm256_setzero_si256());
  bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 3, 6, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
}

// Per-block sums of one channel: 8 integers, blocks in column order.
inline __m256 BlockMean(__m256i a0, __m256i b0, __m256i a1, __m256i b1) {
  __m256i a = _mm256_add_epi32(a0, a1), b = _mm256_add_epi32(b0, b1);
  __m256i sums = _mm256_permute4x64_epi64(_mm256_hadd_epi32(a, b), 0xD8);
  return _mm256_mul_ps(_mm256_cvtepi32_ps(sums), K(0.25f));
}

}  // namespace

void PackRowPairAvx2(const uint8_t* row0, const uint8_t* row1, uint32_t w, uint8_t* luma0,
                     uint8_t* luma1, uint8_t* chroma) {
  uint32_t x = 0;
  for (; x + kStep <= w; x += kStep) {
    auto load = [](const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
    Channels a0 = Split(load(row0 + 4 * x)), b0 = Split(load(row0 + 4 * x + 32));
    Channels a1 = Split(load(row1 + 4 * x)), b1 = Split(load(row1 + 4 * x + 32));
    StoreLuma16(Luma8(a0), Luma8(b0), luma0 + x);
    StoreLuma16(Luma8(a1), Luma8(b1), luma1 + x);

    __m256 b = BlockMean(a0.b, b0.b, a1.b, b1.b);
    __m256 g = BlockMean(a0.g, b0.g, a1.g, b1.g);
    __m256 r = BlockMean(a0.r, b0.r, a1.r, b1.r);
    __m256 cb = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(r, K(-0.1146f)), _mm256_mul_ps(g, K(0.3854f))),
                              _mm256_mul_ps(b, K(0.5f)));
    __m256 cr = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(r, K(0.5f)), _mm256_mul_ps(g, K(0.4542f))),
                              _mm256_mul_ps(b, K(0.0458f)));
    cb = _mm256_add_ps(Div255(_mm256_mul_ps(cb, K(224.0f))), K(128.0f));
    cr = _mm256_add_ps(Div255(_mm256_mul_ps(cr, K(224.0f))), K(128.0f));
    __m256i pairs = _mm256_or_si256(Round(cb), _mm256_slli_epi32(Round(cr), 8));
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(pairs, pairs), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + x), _mm256_castsi256_si128(packed));
  }
  PackLumaRowScalar(row0, x, w, luma0);
  PackLumaRowScalar(row1, x, w, luma1);
  PackChromaRowScalar(row0, row1, x, w, chroma);
}

}  // namespace gfx::cpu
