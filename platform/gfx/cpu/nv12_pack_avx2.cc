// The AVX2 + FMA rows of the BT.709 NV12 packing, sixteen pixels of two rows
// per step. Every output is first estimated in fixed point, scaled by 2^22
// for luma and 2^23 for chroma, from two words per pixel made by
// _mm256_maddubs_epi16: U = (13 B - 50 G, 64 R) and V = (-21 B - 33 G, R).
// Weighted sums of them (_mm256_madd_epi16) come within a few units of the
// scale of every coefficient of the formula, and chroma weighs the sums of
// both rows' words, so one pair of words serves all three outputs.
// An estimate truncates to the formula's byte unless its fraction lies
// within a slack of a rounding edge. The slacks are the smallest for which
// every input whose estimate would truncate to another byte counts as near
// an edge, found by comparing estimate and formula exhaustively (every
// colour for luma, every 2x2 sum for chroma); the exhaustive tests fail with
// one unit less. About 0.5% of steps have a luma lane near an edge and 2% a
// chroma lane; such steps are noted and, after a run of steps, packed again
// with the formula itself in float, its operations in the formula's order,
// so every byte equals the scalar result. Noting instead of branching keeps
// the mispredictions of an unpredictable branch out of the main loop.
// Built with -mavx2 -mfma -ffp-contract=off: the compiler fuses nothing; the
// only fused operations are the explicit ones of the exact division below.
// Only intrinsics and plain types are used here, so no AVX2 copy of a shared
// inline function can reach baseline code.
#include <immintrin.h>

#include "platform/gfx/cpu/nv12_pack.h"

namespace gfx::cpu {

namespace {

constexpr uint32_t kStep = 16;   // pixels per row and step
constexpr uint32_t kRun = 128;   // steps estimated before the noted ones are redone

// Fixed point: scales and slacks, in units of the scale (the largest
// distance between estimate and formula is 492, 8656 and 2155).
constexpr int kLumaShift = 22;
constexpr int kChromaShift = 23;
constexpr int32_t kLumaSlack = 319;
constexpr int32_t kCbSlack = 8374;
constexpr int32_t kCrSlack = 2071;

// The byte weights of the two words (B, G, R, alpha ignored). A word of
// two rows stays within 16 bits: |13| + |-50| and |-21| + |-33| are at most
// 64, and 2 * 255 * 64 < 32768.
constexpr int kU[3] = {13, -50, 64};
constexpr int kV[3] = {-21, -33, 1};
constexpr int kMaxWordWeight = 32767 / (2 * 255);
static_assert(13 + 50 <= kMaxWordWeight && 21 + 33 <= kMaxWordWeight && 64 <= kMaxWordWeight);

constexpr double kLumaScale = 219.0 / 255.0;
constexpr double kChromaScale = 224.0 / 255.0 / 4.0;  // of a 2x2 sum

constexpr int64_t RoundToInt(double v) { return static_cast<int64_t>(v < 0 ? v - 0.5 : v + 0.5); }
constexpr double Abs(double v) { return v < 0 ? -v : v; }

// The multipliers of U's and V's first word (B, G) and second word (R).
struct Multipliers {
  int32_t uBg, vBg, uR, vR;
};

// For the coefficients (b, g, r) at 2^shift: the pair (uBg, vBg) whose
// combination of U and V weights comes nearest to b and g, and an exact r.
constexpr Multipliers Solve(double b, double g, double r, double scale, int shift) {
  double f = scale * static_cast<double>(1 << shift);
  b *= f;
  g *= f;
  r *= f;
  double det = double{kU[0]} * kV[1] - double{kU[1]} * kV[0];
  int64_t u0 = RoundToInt((b * kV[1] - g * kV[0]) / det), v0 = RoundToInt((kU[0] * g - kU[1] * b) / det);
  Multipliers best{};
  double bestErr = 1e300;
  for (int64_t u = u0 - 2; u <= u0 + 2; ++u)
    for (int64_t v = v0 - 2; v <= v0 + 2; ++v) {
      double err = Abs(double(u * kU[0] + v * kV[0]) - b) + Abs(double(u * kU[1] + v * kV[1]) - g);
      if (err < bestErr && u >= -32768 && u <= 32767 && v >= -32768 && v <= 32767) {
        bestErr = err;
        best.uBg = static_cast<int32_t>(u);
        best.vBg = static_cast<int32_t>(v);
      }
    }
  int64_t rw = RoundToInt(r);
  int64_t ur = (rw >= 0 ? rw : rw - (kU[2] - 1)) / kU[2];  // floor division
  best.uR = static_cast<int32_t>(ur);
  best.vR = static_cast<int32_t>(rw - ur * kU[2]);
  return best;
}

constexpr Multipliers kLuma =
    Solve(double{0.0722f}, double{0.7152f}, double{0.2126f}, kLumaScale, kLumaShift);
constexpr Multipliers kCb =
    Solve(double{0.5f}, -double{0.3854f}, -double{0.1146f}, kChromaScale, kChromaShift);
constexpr Multipliers kCr =
    Solve(-double{0.0458f}, -double{0.4542f}, double{0.5f}, kChromaScale, kChromaShift);

constexpr int32_t Fixed(double v, int shift) {
  return static_cast<int32_t>(RoundToInt(v * static_cast<double>(1 << shift)));
}
// Offset and the + 0.5 of the rounding, plus the slack: a lane is then near
// an edge when its fraction is below twice the slack.
constexpr int32_t kLumaBias = Fixed(16.5, kLumaShift) + kLumaSlack;
constexpr int32_t kCbBias = Fixed(128.5, kChromaShift) + kCbSlack;
constexpr int32_t kCrBias = Fixed(128.5, kChromaShift) + kCrSlack;

inline __m256 K(float v) { return _mm256_set1_ps(v); }
inline __m256i K32(int32_t v) { return _mm256_set1_epi32(v); }
// Dwords alternating between `even` and `odd`.
inline __m256i K32x2(int32_t even, int32_t odd) {
  return _mm256_setr_epi32(even, odd, even, odd, even, odd, even, odd);
}
// Two 16-bit multipliers for _mm256_madd_epi16: `lo` for the even word.
constexpr int32_t Pack16(int32_t lo, int32_t hi) {
  return static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFF));
}
inline __m256i Bytes(const int (&w)[3]) {
  return K32(static_cast<int32_t>(static_cast<uint8_t>(w[0]) | static_cast<uint8_t>(w[1]) << 8 |
                                  static_cast<uint32_t>(static_cast<uint8_t>(w[2])) << 16));
}

inline __m256i Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// a / 255 rounded exactly like a division, without the slow divider: with
// y = RN(1/255) and q = RN(a * y) (within one ulp of a / 255), the remainder
// r = a - 255 q is exact under FMA and RN(q + r y) is the correctly rounded
// quotient (Markstein's theorem). The exhaustive tests run it on every step
// near an edge.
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

// The words U and V of 8 pixels.
struct Words {
  __m256i u, v;
};

inline Words Widen(__m256i px) {
  return {_mm256_maddubs_epi16(px, Bytes(kU)), _mm256_maddubs_epi16(px, Bytes(kV))};
}

inline Words RowSum(const Words& a, const Words& b) {
  return {_mm256_add_epi16(a.u, b.u), _mm256_add_epi16(a.v, b.v)};
}

inline __m256i Fraction(__m256i fixed, int shift) { return _mm256_and_si256(fixed, K32((1 << shift) - 1)); }

// The biased fixed-point luma of 8 pixels.
inline __m256i LumaFixed(const Words& w) {
  __m256i d = _mm256_add_epi32(_mm256_madd_epi16(w.u, K32(Pack16(kLuma.uBg, kLuma.uR))),
                               _mm256_madd_epi16(w.v, K32(Pack16(kLuma.vBg, kLuma.vR))));
  return _mm256_add_epi32(d, K32(kLumaBias));
}

// The biased fixed-point Cb, Cr of the 4 blocks of 8 pixels of two rows (w:
// both rows' words), as dwords Cb0 Cr0 Cb1 Cr1 | Cb2 Cr2 Cb3 Cr3. A block
// is two neighbouring dwords, so even lanes weigh for Cb and odd ones for
// Cr in `m1` and the other way round in `m2`; swapping m2's neighbours and
// adding gives both pixels' share of each output.
inline __m256i ChromaFixed(const Words& w) {
  const __m256i u1 = K32x2(Pack16(kCb.uBg, kCb.uR), Pack16(kCr.uBg, kCr.uR));
  const __m256i v1 = K32x2(Pack16(kCb.vBg, kCb.vR), Pack16(kCr.vBg, kCr.vR));
  const __m256i u2 = K32x2(Pack16(kCr.uBg, kCr.uR), Pack16(kCb.uBg, kCb.uR));
  const __m256i v2 = K32x2(Pack16(kCr.vBg, kCr.vR), Pack16(kCb.vBg, kCb.vR));
  __m256i m1 = _mm256_add_epi32(_mm256_madd_epi16(w.u, u1), _mm256_madd_epi16(w.v, v1));
  __m256i m2 = _mm256_add_epi32(_mm256_madd_epi16(w.u, u2), _mm256_madd_epi16(w.v, v2));
  return _mm256_add_epi32(_mm256_add_epi32(m1, K32x2(kCbBias, kCrBias)), _mm256_shuffle_epi32(m2, 0xB1));
}

// Two rows of 16 luma values (vectors of 8 in pixel order) as bytes.
inline void StoreLuma16x2(__m256i lo0, __m256i hi0, __m256i lo1, __m256i hi1, uint8_t* out0,
                          uint8_t* out1) {
  __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(lo0, hi0), _mm256_packs_epi32(lo1, hi1));
  bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out0), _mm256_castsi256_si128(bytes));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out1), _mm256_extracti128_si256(bytes, 1));
}

// The Cb, Cr dwords of blocks 0..3 and 4..7 as 16 bytes.
inline void StoreChroma(__m256i lo, __m256i hi, uint8_t* out) {
  __m256i words = _mm256_packus_epi32(lo, hi);
  __m256i bytes = _mm256_packus_epi16(words, words);
  bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
}

// Whether a lane of v is negative.
inline bool AnyNegative(__m256i v) { return _mm256_movemask_ps(_mm256_castsi256_ps(v)) != 0; }

struct NearEdge {
  bool luma, chroma;
};

// One step from the estimates; tells whether a luma or chroma lane lies
// near a rounding edge.
inline NearEdge EstimateStep(const uint8_t* row0, const uint8_t* row1, uint8_t* luma0, uint8_t* luma1,
                             uint8_t* chroma) {
  // Pixels 0..7 of both rows, then 8..15: fewer registers live at once.
  __m256i a0 = Load(row0), a1 = Load(row1);
  Words wa0 = Widen(a0), wa1 = Widen(a1);
  __m256i ca = ChromaFixed(RowSum(wa0, wa1));
  __m256i fa0 = LumaFixed(wa0), fa1 = LumaFixed(wa1);
  __m256i lumaFrac = _mm256_min_epu32(Fraction(fa0, kLumaShift), Fraction(fa1, kLumaShift));
  // Words: row0 0..3, row1 0..3 | row0 4..7, row1 4..7.
  __m256i la = _mm256_packs_epi32(_mm256_srai_epi32(fa0, kLumaShift), _mm256_srai_epi32(fa1, kLumaShift));

  __m256i b0 = Load(row0 + 32), b1 = Load(row1 + 32);
  Words wb0 = Widen(b0), wb1 = Widen(b1);
  __m256i cb = ChromaFixed(RowSum(wb0, wb1));
  __m256i fb0 = LumaFixed(wb0), fb1 = LumaFixed(wb1);
  lumaFrac = _mm256_min_epu32(lumaFrac,
                              _mm256_min_epu32(Fraction(fb0, kLumaShift), Fraction(fb1, kLumaShift)));
  __m256i lb = _mm256_packs_epi32(_mm256_srai_epi32(fb0, kLumaShift), _mm256_srai_epi32(fb1, kLumaShift));

  __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(la, lb),
                                              _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(luma0), _mm256_castsi256_si128(bytes));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(luma1), _mm256_extracti128_si256(bytes, 1));
  StoreChroma(_mm256_srai_epi32(ca, kChromaShift), _mm256_srai_epi32(cb, kChromaShift), chroma);

  __m256i chromaFrac = _mm256_min_epu32(Fraction(ca, kChromaShift), Fraction(cb, kChromaShift));
  return {AnyNegative(_mm256_sub_epi32(lumaFrac, K32(2 * kLumaSlack))),
          AnyNegative(_mm256_sub_epi32(chromaFrac, K32x2(2 * kCbSlack, 2 * kCrSlack)))};
}

// The luma of one step from the formula.
void PackLumaFloat(const uint8_t* row0, const uint8_t* row1, uint8_t* luma0, uint8_t* luma1) {
  StoreLuma16x2(LumaFloat(Load(row0)), LumaFloat(Load(row0 + 32)), LumaFloat(Load(row1)),
                LumaFloat(Load(row1 + 32)), luma0, luma1);
}

// The chroma of one step from the formula.
void PackChromaFloat(const uint8_t* row0, const uint8_t* row1, uint8_t* chroma) {
  Chroma c = ChromaFloat(Load(row0), Load(row0 + 32), Load(row1), Load(row1 + 32));
  __m256i lo = _mm256_unpacklo_epi32(c.cb, c.cr), hi = _mm256_unpackhi_epi32(c.cb, c.cr);
  StoreChroma(_mm256_permute2x128_si256(lo, hi, 0x20), _mm256_permute2x128_si256(lo, hi, 0x31), chroma);
}

}  // namespace

void PackRowPairAvx2(const uint8_t* row0, const uint8_t* row1, uint32_t w, uint8_t* luma0,
                     uint8_t* luma1, uint8_t* chroma) {
  uint32_t lumaNear[kRun], chromaNear[kRun];
  uint32_t x = 0;
  while (x + kStep <= w) {
    // Every step's x is written, and the count moves on only for a step
    // near an edge: no branch depends on the pixels.
    uint32_t nLuma = 0, nChroma = 0;
    for (uint32_t i = 0; i < kRun && x + kStep <= w; ++i, x += kStep) {
      NearEdge near = EstimateStep(row0 + 4 * x, row1 + 4 * x, luma0 + x, luma1 + x, chroma + x);
      lumaNear[nLuma] = x;
      nLuma += near.luma;
      chromaNear[nChroma] = x;
      nChroma += near.chroma;
    }
    for (uint32_t i = 0; i < nLuma; ++i) {
      uint32_t s = lumaNear[i];
      PackLumaFloat(row0 + 4 * s, row1 + 4 * s, luma0 + s, luma1 + s);
    }
    for (uint32_t i = 0; i < nChroma; ++i) {
      uint32_t s = chromaNear[i];
      PackChromaFloat(row0 + 4 * s, row1 + 4 * s, chroma + s);
    }
  }
  PackLumaRowScalar(row0, x, w, luma0);
  PackLumaRowScalar(row1, x, w, luma1);
  PackChromaRowScalar(row0, row1, x, w, chroma);
}

}  // namespace gfx::cpu
