// AVX2 rows of the CPU video processor's YUV-to-RGB conversion: eight
// pixels per vector, the scalar rows' operations in their order (built with
// -mavx2 -ffp-contract=off). Only POD types and intrinsics are used here, so
// no AVX2 copy of a shared inline function can reach baseline code.
#include <immintrin.h>

#include "platform/gfx/cpu/video_convert.h"

namespace gfx::cpu {

namespace {

constexpr uint32_t kStep = 8;

inline __m256 K(float v) { return _mm256_set1_ps(v); }

// Mirrors ToByte: max_ps returns its second operand when the first is NaN, so NaN becomes 0 here
// too, then adding 0.5 and truncating rounds halves up.
inline __m256i Quantise(__m256 v) {
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), K(255.0f));
  return _mm256_cvttps_epi32(_mm256_add_ps(v, K(0.5f)));
}

// y, cb, cr: eight code values each (as 32-bit integers).
inline void StoreRgb8(const ColorConversion& c, __m256i y, __m256i cb, __m256i cr, RgbLayout l,
                      uint8_t* out) {
  // Keeps the scalar StoreRgb's operations and their grouping.
  __m256 ys = _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(y), K(c.yOffset)), K(c.ya));
  __m256 b = _mm256_sub_ps(_mm256_cvtepi32_ps(cb), K(128.0f));
  __m256 r = _mm256_sub_ps(_mm256_cvtepi32_ps(cr), K(128.0f));
  __m256 off = K(c.rgbOffset);
  __m256i ri = Quantise(_mm256_add_ps(_mm256_add_ps(ys, _mm256_mul_ps(K(c.crR), r)), off));
  __m256i gi = Quantise(_mm256_add_ps(
      _mm256_add_ps(_mm256_add_ps(ys, _mm256_mul_ps(K(c.cbG), b)), _mm256_mul_ps(K(c.crG), r)), off));
  __m256i bi = Quantise(_mm256_add_ps(_mm256_add_ps(ys, _mm256_mul_ps(K(c.cbB), b)), off));
  // Each channel, 0..255 after Quantise, is shifted to byte 8 * offset of its little-endian dword,
  // so the ORs never overlap, and alpha is always 255.
  __m256i px = _mm256_slli_epi32(_mm256_set1_epi32(255), 8 * l.a);
  px = _mm256_or_si256(px, _mm256_sllv_epi32(ri, _mm256_set1_epi32(8 * l.r)));
  px = _mm256_or_si256(px, _mm256_sllv_epi32(gi, _mm256_set1_epi32(8 * l.g)));
  px = _mm256_or_si256(px, _mm256_sllv_epi32(bi, _mm256_set1_epi32(8 * l.b)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), px);
}

inline __m256i Widen8(__m128i bytes) { return _mm256_cvtepu8_epi32(bytes); }

}  // namespace

void Nv12RowToRgbAvx2(const ColorConversion& c, const uint8_t* luma, const uint8_t* chroma,
                      uint32_t width, RgbLayout layout, uint8_t* out) {
  // The 8 chroma bytes are 4 Cb, Cr pairs; evens copies each pair's Cb to both of its pixels and
  // odds its Cr, so pixel 5 takes bytes 4 and 5, as chroma[x & ~1u] does in the scalar loop.
  const __m256i evens = _mm256_setr_epi32(0, 0, 2, 2, 4, 4, 6, 6);
  const __m256i odds = _mm256_setr_epi32(1, 1, 3, 3, 5, 5, 7, 7);
  uint32_t x = 0;
  for (; x + kStep <= width; x += kStep) {
    __m256i y = Widen8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + x)));
    __m256i uv = Widen8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(chroma + x)));
    StoreRgb8(c, y, _mm256_permutevar8x32_epi32(uv, evens), _mm256_permutevar8x32_epi32(uv, odds),
              layout, out + 4 * x);
  }
  // Columns past the last full step go to the scalar loop: width 21 leaves columns 16..20.
  Nv12RowToRgbFrom(c, luma, chroma, x, width, layout, out);
}

void Yuy2RowToRgbAvx2(const ColorConversion& c, const uint8_t* yuy2, uint32_t width,
                      RgbLayout layout, uint8_t* out) {
  // A 16-byte load holds 8 pixels as 4 Y0 Cb Y1 Cr groups; index -1 zeroes a byte, and only the
  // low 8 bytes are widened.
  const __m128i pickY = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i pickCb = _mm_setr_epi8(1, 1, 5, 5, 9, 9, 13, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i pickCr = _mm_setr_epi8(3, 3, 7, 7, 11, 11, 15, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  uint32_t x = 0;
  for (; x + kStep <= width; x += kStep) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yuy2 + 2 * x));
    StoreRgb8(c, Widen8(_mm_shuffle_epi8(v, pickY)), Widen8(_mm_shuffle_epi8(v, pickCb)),
              Widen8(_mm_shuffle_epi8(v, pickCr)), layout, out + 4 * x);
  }
  // The scalar loop finishes the width % 8 columns from x.
  Yuy2RowToRgbFrom(c, yuy2, x, width, layout, out);
}

}  // namespace gfx::cpu
