// The AVX2 + FMA rows of the BT.709 NV12 packing, sixteen pixels of two rows
// per step. Every output is first estimated in fixed point (integer dot
// products of the bytes with the formula's coefficients, scaled by 2^16 for
// luma and 2^18 for chroma). The estimate differs from the float formula by
// less than kLumaSlack / kChromaSlack in those units for every input (found
// and checked exhaustively: every colour for luma, every 2x2 sum for
// chroma), so it truncates to the same byte unless its fraction lies within
// the slack of a rounding edge. Lanes that close to an edge, under 1% of
// them, are recomputed with the formula itself in float, its operations in
// the formula's order, so every byte equals the scalar result.
// Built with -mavx2 -mfma -ffp-contract=off: the compiler fuses nothing; the
// only fused operations are the explicit ones of the exact division below.
// Only intrinsics and plain types are used here, so no AVX2 copy of a shared
// inline function can reach baseline code.
#include <immintrin.h>

#include "platform/gfx/cpu/nv12_pack.h"

namespace gfx::cpu {

namespace {

constexpr uint32_t kStep = 16;  // pixels per row and step

// Fixed point: scales, the formula's coefficients in those units, and the
// largest distance between estimate and formula (plus a margin).
constexpr int kLumaShift = 16;
constexpr int kChromaShift = 18;
constexpr int32_t kLumaSlack = 128;     // largest seen: 92
constexpr int32_t kChromaSlack = 1280;  // largest seen: 1021

constexpr int32_t Fixed(double v, int shift) {
  double scaled = v * static_cast<double>(1 << shift);
  return static_cast<int32_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
}
constexpr double kLumaScale = 219.0 / 255.0;
constexpr double kChromaScale = 224.0 / 255.0 / 4.0;  // of a 2x2 sum
constexpr int32_t kLumaB = Fixed(double{0.0722f} * kLumaScale, kLumaShift);
constexpr int32_t kLumaG = Fixed(double{0.7152f} * kLumaScale, kLumaShift);
constexpr int32_t kLumaR = Fixed(double{0.2126f} * kLumaScale, kLumaShift);
constexpr int32_t kCbB = Fixed(double{0.5f} * kChromaScale, kChromaShift);
constexpr int32_t kCbG = Fixed(-double{0.3854f} * kChromaScale, kChromaShift);
constexpr int32_t kCbR = Fixed(-double{0.1146f} * kChromaScale, kChromaShift);
constexpr int32_t kCrB = Fixed(-double{0.0458f} * kChromaScale, kChromaShift);
constexpr int32_t kCrG = Fixed(-double{0.4542f} * kChromaScale, kChromaShift);
constexpr int32_t kCrR = Fixed(double{0.5f} * kChromaScale, kChromaShift);
// Offset and the + 0.5 of the rounding, plus the slack: a lane is then near
// an edge when its fraction is below twice the slack, and every other lane
// has the same integer part as without the slack.
constexpr int32_t kLumaBias = Fixed(16.5, kLumaShift) + kLumaSlack;
constexpr int32_t kChromaBias = Fixed(128.5, kChromaShift) + kChromaSlack;

inline __m256 K(float v) { return _mm256_set1_ps(v); }
inline __m256i K32(int32_t v) { return _mm256_set1_epi32(v); }
// Two 16-bit multipliers for _mm256_madd_epi16: `lo` for the even word.
inline __m256i Words(int32_t lo, int32_t hi) {
  return K32(static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFF)));
}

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

// The luma formula in float for 8 pixels.
inline __m256i LumaFloat(__m256i px) {
  Channels c = Split(px);
  __m256 b = _mm256_cvtepi32_ps(c.b), g = _mm256_cvtepi32_ps(c.g), r = _mm256_cvtepi32_ps(c.r);
  __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(g, K(0.7152f)), _mm256_mul_ps(r, K(0.2126f))),
                           _mm256_mul_ps(b, K(0.0722f)));
  return Round(_mm256_add_ps(Div255(_mm256_mul_ps(s, K(219.0f))), K(16.0f)));
}

// Per-block sums of one channel: 8 integers, blocks in column order.
inline __m256 BlockMean(__m256i a0, __m256i b0, __m256i a1, __m256i b1) {
  __m256i a = _mm256_add_epi32(a0, a1), b = _mm256_add_epi32(b0, b1);
  __m256i sums = _mm256_permute4x64_epi64(_mm256_hadd_epi32(a, b), 0xD8);
  return _mm256_mul_ps(_mm256_cvtepi32_ps(sums), K(0.25f));
}

struct Chroma {
  __m256i cb, cr;  // 8 blocks each, in column order
};

// The chroma formula in float for the 8 blocks of 16 pixels of two rows.
inline Chroma ChromaFloat(__m256i a0px, __m256i b0px, __m256i a1px, __m256i b1px) {
  Channels a0 = Split(a0px), b0 = Split(b0px), a1 = Split(a1px), b1 = Split(b1px);
  __m256 b = BlockMean(a0.b, b0.b, a1.b, b1.b);
  __m256 g = BlockMean(a0.g, b0.g, a1.g, b1.g);
  __m256 r = BlockMean(a0.r, b0.r, a1.r, b1.r);
  __m256 cb = _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(r, K(-0.1146f)), _mm256_mul_ps(g, K(0.3854f))),
                            _mm256_mul_ps(b, K(0.5f)));
  __m256 cr = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(r, K(0.5f)), _mm256_mul_ps(g, K(0.4542f))),
                            _mm256_mul_ps(b, K(0.0458f)));
  cb = _mm256_add_ps(Div255(_mm256_mul_ps(cb, K(224.0f))), K(128.0f));
  cr = _mm256_add_ps(Div255(_mm256_mul_ps(cr, K(224.0f))), K(128.0f));
  return {Round(cb), Round(cr)};
}

// The bytes of 8 pixels as 16-bit words: (B, G) and (G, R) per pixel.
struct Words16 {
  __m256i bg, gr;
};

inline Words16 Widen(__m256i px) {
  const __m256i bg = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1,
                                      0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
  const __m256i gr = _mm256_setr_epi8(1, -1, 2, -1, 5, -1, 6, -1, 9, -1, 10, -1, 13, -1, 14, -1,
                                      1, -1, 2, -1, 5, -1, 6, -1, 9, -1, 10, -1, 13, -1, 14, -1);
  return {_mm256_shuffle_epi8(px, bg), _mm256_shuffle_epi8(px, gr)};
}

inline __m256i Dot(const Words16& w, __m256i bgWeights, __m256i grWeights) {
  return _mm256_add_epi32(_mm256_madd_epi16(w.bg, bgWeights), _mm256_madd_epi16(w.gr, grWeights));
}

// Lanes whose fixed-point value (biased by `slack`) lies within `slack` of a
// rounding edge.
inline __m256i NearEdge(__m256i fixed, int shift, int32_t slack) {
  __m256i frac = _mm256_and_si256(fixed, K32((1 << shift) - 1));
  return _mm256_cmpgt_epi32(K32(2 * slack), frac);
}

// Luma of 8 pixels: the estimate, and the lanes near an edge.
struct LumaEstimate {
  __m256i luma, edge;
};

inline LumaEstimate EstimateLuma(const Words16& w) {
  // The G weight is split over both words: whole it exceeds 16 bits.
  const __m256i bg = Words(kLumaB, kLumaG / 2), gr = Words(kLumaG - kLumaG / 2, kLumaR);
  __m256i fixed = _mm256_add_epi32(Dot(w, bg, gr), K32(kLumaBias));
  return {_mm256_srai_epi32(fixed, kLumaShift), NearEdge(fixed, kLumaShift, kLumaSlack)};
}

// The estimate, with the formula's value where it is near an edge.
inline __m256i Settle(const LumaEstimate& e, __m256i px) {
  if (_mm256_testz_si256(e.edge, e.edge)) return e.luma;
  return _mm256_blendv_epi8(e.luma, LumaFloat(px), e.edge);
}

// Two rows of 16 luma values (vectors of 8 in pixel order) as bytes.
inline void StoreLuma16x2(__m256i lo0, __m256i hi0, __m256i lo1, __m256i hi1, uint8_t* out0,
                          uint8_t* out1) {
  __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(lo0, hi0), _mm256_packs_epi32(lo1, hi1));
  bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out0), _mm256_castsi256_si128(bytes));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out1), _mm256_extracti128_si256(bytes, 1));
}

// Per-block sums of one chroma dot: 8 blocks in column order.
inline __m256i BlockSum(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_hadd_epi32(a, b), 0xD8);
}

}  // namespace

void PackRowPairAvx2(const uint8_t* row0, const uint8_t* row1, uint32_t w, uint8_t* luma0,
                     uint8_t* luma1, uint8_t* chroma) {
  const __m256i cbBg = Words(kCbB, kCbG), cbGr = Words(0, kCbR);
  const __m256i crBg = Words(kCrB, kCrG), crGr = Words(0, kCrR);
  uint32_t x = 0;
  for (; x + kStep <= w; x += kStep) {
    auto load = [](const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
    __m256i a0 = load(row0 + 4 * x), b0 = load(row0 + 4 * x + 32);
    __m256i a1 = load(row1 + 4 * x), b1 = load(row1 + 4 * x + 32);
    Words16 wa0 = Widen(a0), wb0 = Widen(b0), wa1 = Widen(a1), wb1 = Widen(b1);

    // The chroma dots are linear, so a block's dot is the sum of its pixels'
    // dots: rows are added as words (at most 510) here, which leaves fewer
    // registers live across the luma; columns are added after the dot.
    Words16 wa{_mm256_add_epi16(wa0.bg, wa1.bg), _mm256_add_epi16(wa0.gr, wa1.gr)};
    Words16 wb{_mm256_add_epi16(wb0.bg, wb1.bg), _mm256_add_epi16(wb0.gr, wb1.gr)};
    LumaEstimate la0 = EstimateLuma(wa0), lb0 = EstimateLuma(wb0);
    LumaEstimate la1 = EstimateLuma(wa1), lb1 = EstimateLuma(wb1);
    // One test for the usual case of no lane near an edge.
    __m256i edge4 = _mm256_or_si256(_mm256_or_si256(la0.edge, lb0.edge), _mm256_or_si256(la1.edge, lb1.edge));
    if (!_mm256_testz_si256(edge4, edge4)) {
      la0.luma = Settle(la0, a0);
      lb0.luma = Settle(lb0, b0);
      la1.luma = Settle(la1, a1);
      lb1.luma = Settle(lb1, b1);
    }
    StoreLuma16x2(la0.luma, lb0.luma, la1.luma, lb1.luma, luma0 + x, luma1 + x);

    __m256i cbFixed = _mm256_add_epi32(BlockSum(Dot(wa, cbBg, cbGr), Dot(wb, cbBg, cbGr)), K32(kChromaBias));
    __m256i crFixed = _mm256_add_epi32(BlockSum(Dot(wa, crBg, crGr), Dot(wb, crBg, crGr)), K32(kChromaBias));
    __m256i cb = _mm256_srai_epi32(cbFixed, kChromaShift);
    __m256i cr = _mm256_srai_epi32(crFixed, kChromaShift);
    __m256i cbEdge = NearEdge(cbFixed, kChromaShift, kChromaSlack);
    __m256i crEdge = NearEdge(crFixed, kChromaShift, kChromaSlack);
    __m256i edge = _mm256_or_si256(cbEdge, crEdge);
    if (!_mm256_testz_si256(edge, edge)) {
      Chroma exact = ChromaFloat(a0, b0, a1, b1);
      cb = _mm256_blendv_epi8(cb, exact.cb, cbEdge);
      cr = _mm256_blendv_epi8(cr, exact.cr, crEdge);
    }
    __m256i pairs = _mm256_or_si256(cb, _mm256_slli_epi32(cr, 8));
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(pairs, pairs), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + x), _mm256_castsi256_si128(packed));
  }
  PackLumaRowScalar(row0, x, w, luma0);
  PackLumaRowScalar(row1, x, w, luma1);
  PackChromaRowScalar(row0, row1, x, w, chroma);
}

}  // namespace gfx::cpu
