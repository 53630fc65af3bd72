#include "gpu/beauty_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// Hot loops are plain, branch-free loops over planar float rows, built twice:
// for portable x86-64 and for AVX2, picked at load time.
#define BEAUTY_MULTIVERSION __attribute__((target_clones("avx2", "default")))
#define BEAUTY_INLINE inline __attribute__((always_inline))

namespace {

constexpr float kInv255 = 1.0f / 255.0f;
constexpr float kLumaR = 0.2126f;
constexpr float kLumaG = 0.7152f;
constexpr float kLumaB = 0.0722f;
constexpr uint32_t kOpaque = 0xFF000000u;

// The taps of the 7-tap box blur: k = -3..3, each weighted 1/7.
constexpr int kBlurTaps = 3;
// Widest kernel after merging the bilinear taps: reach 4.5 texels plus one.
constexpr int kMaxMergedTaps = 16;

// Edge preservation and the mask cross, as in the shader.
constexpr float kEdgeGain = 20.0f;
constexpr float kEdgeFloor = 0.35f;
constexpr float kSharpenEdgeGain = 4.0f;
// The mask cross samples two input pixels to each side.
constexpr int32_t kMaskReach = 2;
constexpr uint32_t kMaskRingRows = 2 * kMaskReach + 1;

BEAUTY_INLINE float Saturate(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

BEAUTY_INLINE float Luma(float r, float g, float b) { return kLumaR * r + kLumaG * g + kLumaB * b; }

BEAUTY_INLINE float SkinMaskInline(float r, float g, float b) {
  constexpr float kCbLo1 = 77.0f / 255.0f, kCbHi1 = 127.0f / 255.0f;
  constexpr float kCrLo1 = 133.0f / 255.0f, kCrHi1 = 173.0f / 255.0f;
  constexpr float kCbLo2 = 70.0f / 255.0f, kCbHi2 = 130.0f / 255.0f;
  constexpr float kCrLo2 = 145.0f / 255.0f, kCrHi2 = 185.0f / 255.0f;
  float y = Luma(r, g, b);
  float cb = -0.1146f * r - 0.3854f * g + 0.5f * b + 0.5f;
  float cr = 0.5f * r - 0.4542f * g - 0.0458f * b + 0.5f;
  bool m1 = (cb >= kCbLo1) & (cb <= kCbHi1) & (cr >= kCrLo1) & (cr <= kCrHi1);
  bool m2 = (cb >= kCbLo2) & (cb <= kCbHi2) & (cr >= kCrLo2) & (cr <= kCrHi2);
  float m = (m1 | m2) ? 1.0f : 0.0f;
  m *= 1.0f - Saturate((y - 0.88f) * (1.0f / 0.09f));
  m *= Saturate((y - 0.06f) * (1.0f / 0.08f));
  float t = Saturate((m - 0.35f) * (1.0f / 0.3f));
  return t * t * (3.0f - 2.0f * t);
}

BEAUTY_INLINE uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

BEAUTY_INLINE void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Bit positions of red and blue in a little-endian 32-bit pixel.
struct Shifts {
  int r;
  int b;
};
Shifts ShiftsOf(const BeautyPixels& px) { return px.bgra ? Shifts{16, 0} : Shifts{0, 16}; }

BEAUTY_INLINE uint8_t* RowOf(const BeautyPixels& px, uint32_t y) { return px.data + y * px.pitch; }

// The two clamped texels and the weight of the second for a position in
// texel space (texel centres at integers).
struct AxisTap {
  int32_t i0;
  int32_t i1;
  float f;
};

AxisTap MakeTap(float s, int32_t n) {
  float fl = std::floor(s);
  int32_t i = static_cast<int32_t>(fl);
  return {std::clamp(i, 0, n - 1), std::clamp(i + 1, 0, n - 1), s - fl};
}

AxisTap ShiftTap(AxisTap t, int32_t by, int32_t n) {
  return {std::clamp(t.i0 + by, 0, n - 1), std::clamp(t.i1 + by, 0, n - 1), t.f};
}

// Texel-space position that target pixel x samples: the pixel centre mapped
// through the window [c0, c1] of a texture of texSize texels.
float SamplePos(uint32_t x, uint32_t targetSize, float c0, float c1, uint32_t texSize) {
  float p = (static_cast<float>(x) + 0.5f) / static_cast<float>(targetSize);
  float uv = c0 + p * (c1 - c0);
  return uv * static_cast<float>(texSize) - 0.5f;
}

// Per-thread row buffers, grown on the first frame of a size and reused.
class Scratch {
 public:
  void Begin(size_t arrays, size_t each) {
    stride_ = (each + 15) & ~size_t{15};
    if (floats_.size() < arrays * stride_) floats_.resize(arrays * stride_);
    used_ = 0;
  }
  float* Take() {
    float* p = floats_.data() + used_;
    used_ += stride_;
    return p;
  }
  AxisTap* Taps(size_t slot, size_t n) {
    std::vector<AxisTap>& v = taps_[slot];
    if (v.size() < n) v.resize(n);
    return v.data();
  }

 private:
  std::vector<float> floats_;
  std::vector<AxisTap> taps_[4];
  size_t stride_ = 0;
  size_t used_ = 0;
};

thread_local Scratch tScratch;

// ---------------------------------------------------------------------------
// Row helpers. All arrays are planar floats; colours are normalised 0..1.

BEAUTY_INLINE void DecodeRow(const uint8_t* __restrict row, uint32_t n, Shifts sh, float* __restrict r,
                             float* __restrict g, float* __restrict b) {
  for (uint32_t x = 0; x < n; ++x) {
    uint32_t v = Load32(row + 4 * x);
    r[x] = static_cast<float>((v >> sh.r) & 255u) * kInv255;
    g[x] = static_cast<float>((v >> 8) & 255u) * kInv255;
    b[x] = static_cast<float>((v >> sh.b) & 255u) * kInv255;
  }
}

// Round-to-nearest 8-bit store of saturated colours, alpha 1.
BEAUTY_INLINE void EncodeRow(const float* __restrict r, const float* __restrict g, const float* __restrict b,
                             uint32_t n, Shifts sh, uint8_t* __restrict row) {
  for (uint32_t x = 0; x < n; ++x) {
    uint32_t ri = static_cast<uint32_t>(static_cast<int32_t>(Saturate(r[x]) * 255.0f + 0.5f));
    uint32_t gi = static_cast<uint32_t>(static_cast<int32_t>(Saturate(g[x]) * 255.0f + 0.5f));
    uint32_t bi = static_cast<uint32_t>(static_cast<int32_t>(Saturate(b[x]) * 255.0f + 0.5f));
    Store32(row + 4 * x, (ri << sh.r) | (gi << 8) | (bi << sh.b) | kOpaque);
  }
}

// a = a * (1 - f) + b * f over whole planar rows, as the sampler's lerp.
BEAUTY_INLINE void LerpInto(float* __restrict a, const float* __restrict b, float f, uint32_t n) {
  for (uint32_t x = 0; x < n; ++x) a[x] = a[x] * (1.0f - f) + b[x] * f;
}

// Vertical bilinear step over decoded rows: colour rows of texels j0 and j1.
void LerpDecodedRows(const BeautyPixels& px, AxisTap t, Shifts sh, float* r, float* g, float* b, float* tmp) {
  uint32_t n = px.width;
  float* r1 = tmp;
  float* g1 = tmp + n;
  float* b1 = tmp + 2 * n;
  DecodeRow(RowOf(px, t.i0), n, sh, r, g, b);
  DecodeRow(RowOf(px, t.i1), n, sh, r1, g1, b1);
  LerpInto(r, r1, t.f, n);
  LerpInto(g, g1, t.f, n);
  LerpInto(b, b1, t.f, n);
}

BEAUTY_INLINE float Gather(const float* __restrict v, AxisTap t) { return v[t.i0] * (1.0f - t.f) + v[t.i1] * t.f; }

// ---------------------------------------------------------------------------
// PSDown

BEAUTY_MULTIVERSION
void DownBoxRows(const BeautyPixels& color, const BeautyPixels& target, uint32_t y0, uint32_t y1) {
  Shifts in = ShiftsOf(color);
  Shifts out = ShiftsOf(target);
  for (uint32_t y = y0; y < y1; ++y) {
    const uint8_t* __restrict a = RowOf(color, 2 * y);
    const uint8_t* __restrict b = RowOf(color, 2 * y + 1);
    uint8_t* __restrict o = RowOf(target, y);
    for (uint32_t x = 0; x < target.width; ++x) {
      uint32_t p0 = Load32(a + 8 * x), p1 = Load32(a + 8 * x + 4);
      uint32_t q0 = Load32(b + 8 * x), q1 = Load32(b + 8 * x + 4);
      uint32_t r = (((p0 >> in.r) & 255u) + ((p1 >> in.r) & 255u) + ((q0 >> in.r) & 255u) +
                    ((q1 >> in.r) & 255u) + 2u) >> 2;
      uint32_t g = (((p0 >> 8) & 255u) + ((p1 >> 8) & 255u) + ((q0 >> 8) & 255u) + ((q1 >> 8) & 255u) + 2u) >> 2;
      uint32_t bl = (((p0 >> in.b) & 255u) + ((p1 >> in.b) & 255u) + ((q0 >> in.b) & 255u) +
                     ((q1 >> in.b) & 255u) + 2u) >> 2;
      Store32(o + 4 * x, (r << out.r) | (g << 8) | (bl << out.b) | kOpaque);
    }
  }
}

BEAUTY_MULTIVERSION
void DownGeneralRows(const BeautyConstants& cb, const BeautyPixels& color, const BeautyPixels& target,
                     uint32_t y0, uint32_t y1) {
  uint32_t w = color.width;
  uint32_t tw = target.width;
  Scratch& s = tScratch;
  s.Begin(9, std::max(w, tw));
  float* vr = s.Take();
  float* vg = s.Take();
  float* vb = s.Take();
  float* tmp = s.Take();
  s.Take();
  s.Take();
  float* orow = s.Take();
  float* ogrow = s.Take();
  float* obrow = s.Take();
  AxisTap* tx = s.Taps(0, tw);
  for (uint32_t x = 0; x < tw; ++x)
    tx[x] = MakeTap(SamplePos(x, tw, cb.crop[0], cb.crop[2], w), static_cast<int32_t>(w));
  Shifts in = ShiftsOf(color);
  Shifts out = ShiftsOf(target);
  for (uint32_t y = y0; y < y1; ++y) {
    AxisTap ty = MakeTap(SamplePos(y, target.height, cb.crop[1], cb.crop[3], color.height),
                         static_cast<int32_t>(color.height));
    LerpDecodedRows(color, ty, in, vr, vg, vb, tmp);
    for (uint32_t x = 0; x < tw; ++x) {
      orow[x] = Gather(vr, tx[x]);
      ogrow[x] = Gather(vg, tx[x]);
      obrow[x] = Gather(vb, tx[x]);
    }
    EncodeRow(orow, ogrow, obrow, tw, out, RowOf(target, y));
  }
}

// ---------------------------------------------------------------------------
// PSBlurH / PSBlurV: seven bilinear taps at fixed offsets merge into one
// short kernel of whole-texel offsets, the same for every pixel.

struct MergedKernel {
  int lo = 0;  // offset of weight[0]
  int n = 0;
  float weight[kMaxMergedTaps] = {};
};

// step: the tap spacing in texels of the layer. False when the kernel would
// not fit (radii far beyond those of strengths 0-100).
bool MergeBlurTaps(float step, MergedKernel* m) {
  double pos[2 * kBlurTaps + 1];
  int lo = 0, hi = 0;
  for (int k = -kBlurTaps; k <= kBlurTaps; ++k) {
    pos[k + kBlurTaps] = static_cast<double>(static_cast<float>(k) * step);
    if (!(std::fabs(pos[k + kBlurTaps]) < kMaxMergedTaps)) return false;
    int fl = static_cast<int>(std::floor(pos[k + kBlurTaps]));
    lo = std::min(lo, fl);
    hi = std::max(hi, fl + 1);
  }
  if (hi - lo + 1 > kMaxMergedTaps) return false;
  m->lo = lo;
  m->n = hi - lo + 1;
  double acc[kMaxMergedTaps] = {};
  for (double p : pos) {
    double fl = std::floor(p);
    int i = static_cast<int>(fl) - lo;
    double f = p - fl;
    acc[i] += (1.0 - f) / 7.0;
    acc[i + 1] += f / 7.0;
  }
  for (int i = 0; i < m->n; ++i) m->weight[i] = static_cast<float>(acc[i]);
  return true;
}

// Rounds byte-unit sums to 8 bits, alpha 1, swapping red and blue when the
// source and target layouts differ.
BEAUTY_INLINE void StoreBlurRow(const float* __restrict acc, uint32_t n, bool swap, uint8_t* __restrict o) {
  for (uint32_t x = 0; x < n; ++x) {
    uint32_t c0 = static_cast<uint32_t>(static_cast<int32_t>(std::min(acc[4 * x + 0], 255.0f) + 0.5f));
    uint32_t c1 = static_cast<uint32_t>(static_cast<int32_t>(std::min(acc[4 * x + 1], 255.0f) + 0.5f));
    uint32_t c2 = static_cast<uint32_t>(static_cast<int32_t>(std::min(acc[4 * x + 2], 255.0f) + 0.5f));
    uint32_t lo = swap ? c2 : c0;
    uint32_t hi = swap ? c0 : c2;
    Store32(o + 4 * x, lo | (c1 << 8) | (hi << 16) | kOpaque);
  }
}

BEAUTY_MULTIVERSION
void BlurHMerged(const MergedKernel& k, const BeautyPixels& low, const BeautyPixels& target, uint32_t y0,
                 uint32_t y1) {
  uint32_t w = low.width;
  int padL = std::max(0, -k.lo);
  int padR = std::max(0, k.lo + k.n - 1);
  Scratch& s = tScratch;
  s.Begin(2, 4 * (static_cast<size_t>(w) + padL + padR));
  float* src = s.Take();
  float* acc = s.Take();
  bool swap = low.bgra != target.bgra;
  for (uint32_t y = y0; y < y1; ++y) {
    const uint8_t* __restrict row = RowOf(low, y);
    // Replicated edge texels make the clamp of every tap implicit.
    for (int i = 0; i < padL; ++i)
      for (int c = 0; c < 4; ++c) src[4 * i + c] = row[c];
    float* __restrict body = src + 4 * padL;
    for (uint32_t i = 0; i < 4 * w; ++i) body[i] = static_cast<float>(row[i]);
    for (int i = 0; i < padR; ++i)
      for (int c = 0; c < 4; ++c) body[4 * (w + i) + c] = row[4 * (w - 1) + c];
    const float* __restrict first = src + 4 * (padL + k.lo);
    float w0 = k.weight[0];
    for (uint32_t i = 0; i < 4 * w; ++i) acc[i] = first[i] * w0;
    for (int t = 1; t < k.n; ++t) {
      const float* __restrict tap = first + 4 * t;
      float wt = k.weight[t];
      for (uint32_t i = 0; i < 4 * w; ++i) acc[i] += tap[i] * wt;
    }
    StoreBlurRow(acc, w, swap, RowOf(target, y));
  }
}

BEAUTY_MULTIVERSION
void BlurVMerged(const MergedKernel& k, const BeautyPixels& low, const BeautyPixels& target, uint32_t y0,
                 uint32_t y1) {
  uint32_t w = low.width;
  int32_t h = static_cast<int32_t>(low.height);
  Scratch& s = tScratch;
  s.Begin(1, 4 * static_cast<size_t>(w));
  float* acc = s.Take();
  bool swap = low.bgra != target.bgra;
  for (uint32_t y = y0; y < y1; ++y) {
    int32_t base = static_cast<int32_t>(y) + k.lo;
    {
      const uint8_t* __restrict row = RowOf(low, static_cast<uint32_t>(std::clamp(base, 0, h - 1)));
      float w0 = k.weight[0];
      for (uint32_t i = 0; i < 4 * w; ++i) acc[i] = static_cast<float>(row[i]) * w0;
    }
    for (int t = 1; t < k.n; ++t) {
      const uint8_t* __restrict row = RowOf(low, static_cast<uint32_t>(std::clamp(base + t, 0, h - 1)));
      float wt = k.weight[t];
      for (uint32_t i = 0; i < 4 * w; ++i) acc[i] += static_cast<float>(row[i]) * wt;
    }
    StoreBlurRow(acc, w, swap, RowOf(target, y));
  }
}

// The shader's form: seven clamped bilinear taps per texel, summed and
// divided by 7. The reference for the merged kernels, and the code for radii
// whose merged kernel does not fit.
void BlurDirectRows(float step, bool vertical, const BeautyPixels& low, const BeautyPixels& target, uint32_t y0,
                    uint32_t y1) {
  int32_t w = static_cast<int32_t>(low.width);
  int32_t h = static_cast<int32_t>(low.height);
  bool swap = low.bgra != target.bgra;
  float acc[4];
  for (uint32_t y = y0; y < y1; ++y) {
    uint8_t* o = RowOf(target, y);
    for (int32_t x = 0; x < w; ++x) {
      float sum[4] = {0, 0, 0, 0};
      for (int k = -kBlurTaps; k <= kBlurTaps; ++k) {
        float d = static_cast<float>(k) * step;
        AxisTap t = MakeTap(static_cast<float>(vertical ? static_cast<int32_t>(y) : x) + d, vertical ? h : w);
        const uint8_t* a = vertical ? RowOf(low, t.i0) + 4 * x : RowOf(low, y) + 4 * t.i0;
        const uint8_t* b = vertical ? RowOf(low, t.i1) + 4 * x : RowOf(low, y) + 4 * t.i1;
        for (int c = 0; c < 3; ++c) sum[c] += a[c] * (1.0f - t.f) + b[c] * t.f;
      }
      for (int c = 0; c < 3; ++c) acc[c] = sum[c] / 7.0f;
      StoreBlurRow(acc, 1, swap, o + 4 * x);
    }
  }
}

// ---------------------------------------------------------------------------
// PSComp

// Skin mask rows of the input, each with kMaskReach replicated entries on
// both sides, kept for the kMaskRingRows rows around the current one so that
// every input pixel's mask is computed once.
class MaskRing {
 public:
  void Reset(float* storage, uint32_t width) {
    storage_ = storage;
    stride_ = width + 2 * kMaskReach;
    for (int64_t& t : tag_) t = -1;
  }
  size_t StorageFloats(uint32_t width) const { return kMaskRingRows * (width + 2 * kMaskReach); }

  // Mask of input row r (already clamped), centred: index -2 .. width+1.
  const float* Row(const BeautyPixels& color, uint32_t r, float* tr, float* tg, float* tb) {
    uint32_t slot = r % kMaskRingRows;
    float* m = storage_ + slot * stride_;
    if (tag_[slot] != r) {
      uint32_t w = color.width;
      DecodeRow(RowOf(color, r), w, ShiftsOf(color), tr, tg, tb);
      float* __restrict body = m + kMaskReach;
      for (uint32_t x = 0; x < w; ++x) body[x] = SkinMaskInline(tr[x], tg[x], tb[x]);
      for (int32_t i = 1; i <= kMaskReach; ++i) {
        body[-i] = body[0];
        body[w - 1 + i] = body[w - 1];
      }
      tag_[slot] = r;
    }
    return m + kMaskReach;
  }

 private:
  float* storage_ = nullptr;
  size_t stride_ = 0;
  int64_t tag_[kMaskRingRows];
};

thread_local MaskRing tMaskRing;

// Planar rows of one output row as the composite needs them.
struct CompRow {
  // Input colour at uv and the softened skin mask.
  float* ir;
  float* ig;
  float* ib;
  float* m;
  // Base layer at p, edge factor A, base layer one texel right (sharpening).
  float* lr;
  float* lg;
  float* lb;
  float* a;
  float* sr;
  float* sg;
  float* sb;
};

// Input colour and mask where uv is the pixel centre (whole-frame window).
BEAUTY_MULTIVERSION
void InputExact(const BeautyPixels& color, uint32_t y, const CompRow& row, float* tr, float* tg, float* tb) {
  uint32_t w = color.width;
  int32_t h = static_cast<int32_t>(color.height);
  int32_t yy = static_cast<int32_t>(y);
  MaskRing& ring = tMaskRing;
  const float* up = ring.Row(color, static_cast<uint32_t>(std::max(yy - kMaskReach, 0)), tr, tg, tb);
  const float* dn = ring.Row(color, static_cast<uint32_t>(std::min(yy + kMaskReach, h - 1)), tr, tg, tb);
  const float* __restrict mc = ring.Row(color, y, tr, tg, tb);
  const float* __restrict left = mc - kMaskReach;
  const float* __restrict right = mc + kMaskReach;
  float* __restrict m = row.m;
  for (uint32_t x = 0; x < w; ++x) m[x] = (2.0f * mc[x] + right[x] + left[x] + dn[x] + up[x]) * (1.0f / 6.0f);
  DecodeRow(RowOf(color, y), w, ShiftsOf(color), row.ir, row.ig, row.ib);
}

// Input colour and mask through any crop window: bilinear samples at uv and
// two input texels to each side, the mask computed for each of the five.
BEAUTY_MULTIVERSION
void InputGeneral(const BeautyConstants& cb, const BeautyPixels& color, uint32_t y, uint32_t outW, uint32_t outH,
                  const AxisTap* tx, const AxisTap* txp, const AxisTap* txm, const CompRow& row, float* v[9],
                  float* tmp) {
  int32_t h = static_cast<int32_t>(color.height);
  AxisTap ty = MakeTap(SamplePos(y, outH, cb.crop[1], cb.crop[3], color.height), h);
  Shifts sh = ShiftsOf(color);
  // Vertical step first (bilinear is separable): rows at sy, sy + 2, sy - 2.
  LerpDecodedRows(color, ty, sh, v[0], v[1], v[2], tmp);
  LerpDecodedRows(color, ShiftTap(ty, kMaskReach, h), sh, v[3], v[4], v[5], tmp);
  LerpDecodedRows(color, ShiftTap(ty, -kMaskReach, h), sh, v[6], v[7], v[8], tmp);
  float* __restrict m = row.m;
  for (uint32_t x = 0; x < outW; ++x) {
    float r = Gather(v[0], tx[x]), g = Gather(v[1], tx[x]), b = Gather(v[2], tx[x]);
    row.ir[x] = r;
    row.ig[x] = g;
    row.ib[x] = b;
    float sum = 2.0f * SkinMaskInline(r, g, b);
    sum += SkinMaskInline(Gather(v[0], txp[x]), Gather(v[1], txp[x]), Gather(v[2], txp[x]));
    sum += SkinMaskInline(Gather(v[0], txm[x]), Gather(v[1], txm[x]), Gather(v[2], txm[x]));
    sum += SkinMaskInline(Gather(v[3], tx[x]), Gather(v[4], tx[x]), Gather(v[5], tx[x]));
    sum += SkinMaskInline(Gather(v[6], tx[x]), Gather(v[7], tx[x]), Gather(v[8], tx[x]));
    m[x] = sum * (1.0f / 6.0f);
  }
}

// Luma of one decoded layer row.
BEAUTY_INLINE void LumaRow(const float* __restrict r, const float* __restrict g, const float* __restrict b,
                           uint32_t n, float* __restrict out) {
  for (uint32_t x = 0; x < n; ++x) out[x] = Luma(r[x], g[x], b[x]);
}

// The base layer rows of output row y, still at layer width: colour at p
// (c0), its luma (l0) and the luma difference between p + oy and p - oy (dy).
// Each is stored with `pad` replicated entries on both sides.
struct LowRows {
  float* cr;
  float* cg;
  float* cb;
  float* l0;
  float* dy;
};

BEAUTY_MULTIVERSION
void LowVertical(const BeautyConstants& cb, const BeautyPixels& low, uint32_t y, uint32_t outH, int32_t pad,
                 const LowRows& rows, float* tmp) {
  uint32_t w = low.width;
  int32_t h = static_cast<int32_t>(low.height);
  float r = SamplePos(y, outH, 0.0f, 1.0f, low.height);
  float t = cb.texel[3] * static_cast<float>(low.height);
  Shifts sh = ShiftsOf(low);
  float* c[3] = {rows.cr + pad, rows.cg + pad, rows.cb + pad};
  LerpDecodedRows(low, MakeTap(r, h), sh, c[0], c[1], c[2], tmp);
  float* __restrict l0 = rows.l0 + pad;
  LumaRow(c[0], c[1], c[2], w, l0);
  float* pr = tmp + 3 * w;
  float* pg = tmp + 4 * w;
  float* pb = tmp + 5 * w;
  float* __restrict dy = rows.dy + pad;
  LerpDecodedRows(low, MakeTap(r + t, h), sh, pr, pg, pb, tmp);
  LumaRow(pr, pg, pb, w, dy);
  LerpDecodedRows(low, MakeTap(r - t, h), sh, pr, pg, pb, tmp);
  for (uint32_t x = 0; x < w; ++x) dy[x] -= Luma(pr[x], pg[x], pb[x]);
  float* all[5] = {c[0], c[1], c[2], l0, dy};
  for (float* a : all) {
    for (int32_t i = 1; i <= pad; ++i) {
      a[-i] = a[0];
      a[w - 1 + i] = a[w - 1];
    }
  }
}

BEAUTY_INLINE float EdgeFactor(float gx, float gy) {
  float a = Saturate(1.0f / (1.0f + (gx + gy) * kEdgeGain));
  return std::max(a, kEdgeFloor);
}

// Layer width exactly half the output width: output x = 2i samples the layer
// at i - 0.25, x = 2i + 1 at i + 0.25; one layer texel right or left is a
// whole texel, half a texel right is the neighbouring phase.
BEAUTY_MULTIVERSION
void LowHorizontalHalf(const LowRows& rows, uint32_t lowW, bool sharpen, const CompRow& out) {
  const float* __restrict cr = rows.cr;
  const float* __restrict cg = rows.cg;
  const float* __restrict cbl = rows.cb;
  const float* __restrict l0 = rows.l0;
  const float* __restrict dy = rows.dy;
  float* __restrict lr = out.lr;
  float* __restrict lg = out.lg;
  float* __restrict lb = out.lb;
  float* __restrict a = out.a;
  int32_t n = static_cast<int32_t>(lowW);
  // E(i): value at i - 0.25; O(i): value at i + 0.25.
  for (int32_t i = 0; i < n; ++i) {
    lr[2 * i] = 0.25f * cr[i - 1] + 0.75f * cr[i];
    lr[2 * i + 1] = 0.75f * cr[i] + 0.25f * cr[i + 1];
    lg[2 * i] = 0.25f * cg[i - 1] + 0.75f * cg[i];
    lg[2 * i + 1] = 0.75f * cg[i] + 0.25f * cg[i + 1];
    lb[2 * i] = 0.25f * cbl[i - 1] + 0.75f * cbl[i];
    lb[2 * i + 1] = 0.75f * cbl[i] + 0.25f * cbl[i + 1];
    float gxe = std::fabs((0.25f * l0[i] + 0.75f * l0[i + 1]) - (0.25f * l0[i - 2] + 0.75f * l0[i - 1]));
    float gxo = std::fabs((0.75f * l0[i + 1] + 0.25f * l0[i + 2]) - (0.75f * l0[i - 1] + 0.25f * l0[i]));
    float gye = std::fabs(0.25f * dy[i - 1] + 0.75f * dy[i]);
    float gyo = std::fabs(0.75f * dy[i] + 0.25f * dy[i + 1]);
    a[2 * i] = EdgeFactor(gxe, gye);
    a[2 * i + 1] = EdgeFactor(gxo, gyo);
  }
  if (!sharpen) return;
  float* __restrict sr = out.sr;
  float* __restrict sg = out.sg;
  float* __restrict sb = out.sb;
  for (int32_t i = 0; i < n; ++i) {
    sr[2 * i] = 0.75f * cr[i] + 0.25f * cr[i + 1];
    sr[2 * i + 1] = 0.25f * cr[i] + 0.75f * cr[i + 1];
    sg[2 * i] = 0.75f * cg[i] + 0.25f * cg[i + 1];
    sg[2 * i + 1] = 0.25f * cg[i] + 0.75f * cg[i + 1];
    sb[2 * i] = 0.75f * cbl[i] + 0.25f * cbl[i + 1];
    sb[2 * i + 1] = 0.25f * cbl[i] + 0.75f * cbl[i + 1];
  }
}

// Any layer width: per-column taps at p, p +- ox and p + one output texel.
void LowHorizontalGeneral(const LowRows& rows, uint32_t outW, const AxisTap* tq, const AxisTap* tqp,
                          const AxisTap* tqm, const AxisTap* tqs, bool sharpen, const CompRow& out) {
  for (uint32_t x = 0; x < outW; ++x) {
    out.lr[x] = Gather(rows.cr, tq[x]);
    out.lg[x] = Gather(rows.cg, tq[x]);
    out.lb[x] = Gather(rows.cb, tq[x]);
    float gx = std::fabs(Gather(rows.l0, tqp[x]) - Gather(rows.l0, tqm[x]));
    float gy = std::fabs(Gather(rows.dy, tq[x]));
    out.a[x] = EdgeFactor(gx, gy);
    if (sharpen) {
      out.sr[x] = Gather(rows.cr, tqs[x]);
      out.sg[x] = Gather(rows.cg, tqs[x]);
      out.sb[x] = Gather(rows.cb, tqs[x]);
    }
  }
}

BEAUTY_INLINE void CompositePixel(const BeautyConstants& cb, const CompRow& row, uint32_t x, bool sharpen,
                                  float& outR, float& outG, float& outB) {
  float ir = row.ir[x], ig = row.ig[x], ib = row.ib[x];
  float m = row.m[x];
  float hr = ir - row.lr[x], hg = ig - row.lg[x], hb = ib - row.lb[x];
  float w = cb.smooth * m * row.a[x];
  float orr = ir - hr * w, og = ig - hg * w, ob = ib - hb * w;
  float micro = cb.micro * m;
  orr += hr * micro;
  og += hg * micro;
  ob += hb * micro;
  float lum = Luma(orr, og, ob);
  float f = Saturate(1.0f - (lum - 0.72f) * (1.0f / 0.23f));
  float add = cb.whiten * (1.0f - lum) * f * m;
  orr += add;
  og += add;
  ob += add;
  float tint = cb.tint[0] * m;
  orr += tint * 0.9f;
  og -= tint * 0.2f;
  ob -= tint * 0.4f;
  if (sharpen) {
    float er = ir - row.sr[x], eg = ig - row.sg[x], eb = ib - row.sb[x];
    float edge = std::sqrt(er * er + eg * eg + eb * eb);
    float k = cb.tint[1] * (1.0f - m) * Saturate(edge * kSharpenEdgeGain);
    orr += hr * k;
    og += hg * k;
    ob += hb * k;
  }
  outR = orr;
  outG = og;
  outB = ob;
}

// The composite and the 8-bit store; sharpening is a separate instance so the
// common case (sharpen 0) does no square roots.
template <bool kSharpen>
BEAUTY_INLINE void CompositeRowT(const BeautyConstants& cb, const CompRow& row, uint32_t w, Shifts sh,
                                 uint8_t* __restrict o) {
  for (uint32_t x = 0; x < w; ++x) {
    float r, g, b;
    CompositePixel(cb, row, x, kSharpen, r, g, b);
    uint32_t ri = static_cast<uint32_t>(static_cast<int32_t>(Saturate(r) * 255.0f + 0.5f));
    uint32_t gi = static_cast<uint32_t>(static_cast<int32_t>(Saturate(g) * 255.0f + 0.5f));
    uint32_t bi = static_cast<uint32_t>(static_cast<int32_t>(Saturate(b) * 255.0f + 0.5f));
    Store32(o + 4 * x, (ri << sh.r) | (gi << 8) | (bi << sh.b) | kOpaque);
  }
}

BEAUTY_MULTIVERSION
void CompositeRow(const BeautyConstants& cb, const CompRow& row, uint32_t w, bool sharpen, Shifts sh, uint8_t* o) {
  if (sharpen)
    CompositeRowT<true>(cb, row, w, sh, o);
  else
    CompositeRowT<false>(cb, row, w, sh, o);
}

bool WholeWindow(const BeautyConstants& cb) {
  return cb.crop[0] == 0.0f && cb.crop[1] == 0.0f && cb.crop[2] == 1.0f && cb.crop[3] == 1.0f;
}

}  // namespace

float SkinMask(float r, float g, float b) { return SkinMaskInline(r, g, b); }

void BeautyDownRows(const BeautyConstants& cb, const BeautyPixels& color, const BeautyPixels& target, uint32_t y0,
                    uint32_t y1, BeautyKernelPath path) {
  bool box = path == BeautyKernelPath::kFastest && WholeWindow(cb) && color.width == 2 * target.width &&
             color.height == 2 * target.height;
  if (box)
    DownBoxRows(color, target, y0, y1);
  else
    DownGeneralRows(cb, color, target, y0, y1);
}

void BeautyBlurHRows(const BeautyConstants& cb, const BeautyPixels& low, const BeautyPixels& target, uint32_t y0,
                     uint32_t y1, BeautyKernelPath path) {
  float step = cb.radius / 3.0f * cb.texel[2] * static_cast<float>(low.width);
  MergedKernel k;
  if (path == BeautyKernelPath::kFastest && MergeBlurTaps(step, &k))
    BlurHMerged(k, low, target, y0, y1);
  else
    BlurDirectRows(step, false, low, target, y0, y1);
}

void BeautyBlurVRows(const BeautyConstants& cb, const BeautyPixels& low, const BeautyPixels& target, uint32_t y0,
                     uint32_t y1, BeautyKernelPath path) {
  float step = cb.radius / 3.0f * cb.texel[3] * static_cast<float>(low.height);
  MergedKernel k;
  if (path == BeautyKernelPath::kFastest && MergeBlurTaps(step, &k))
    BlurVMerged(k, low, target, y0, y1);
  else
    BlurDirectRows(step, true, low, target, y0, y1);
}

void BeautyCompRows(const BeautyConstants& cb, const BeautyPixels& color, const BeautyPixels& low,
                    const BeautyPixels& target, uint32_t y0, uint32_t y1, BeautyKernelPath path) {
  bool fast = path == BeautyKernelPath::kFastest;
  bool exactInput = fast && WholeWindow(cb) && color.width == target.width && color.height == target.height;
  bool halfLayer = fast && 2 * low.width == target.width;
  bool sharpen = cb.tint[1] != 0.0f;
  uint32_t w = target.width;
  uint32_t lw = low.width;
  constexpr int32_t kPad = 2;
  size_t each = std::max({static_cast<size_t>(w), static_cast<size_t>(color.width),
                          static_cast<size_t>(lw) + 2 * kPad});

  Scratch& s = tScratch;
  MaskRing& ring = tMaskRing;
  size_t ringFloats = ring.StorageFloats(color.width);
  size_t ringArrays = (ringFloats + each - 1) / each;
  // 11 composite rows, 5 layer rows, 9 general input rows, 6 temporaries.
  s.Begin(11 + 5 + 9 + 6 + ringArrays, each);
  CompRow row{s.Take(), s.Take(), s.Take(), s.Take(), s.Take(), s.Take(),
              s.Take(), s.Take(), s.Take(), s.Take(), s.Take()};
  LowRows lows{s.Take(), s.Take(), s.Take(), s.Take(), s.Take()};
  float* v[9];
  for (float*& p : v) p = s.Take();
  float* tmp = s.Take();
  for (int i = 0; i < 5; ++i) s.Take();
  float* ringStorage = s.Take();
  if (exactInput) ring.Reset(ringStorage, color.width);

  AxisTap* tx = nullptr;
  AxisTap* txp = nullptr;
  AxisTap* txm = nullptr;
  if (!exactInput) {
    int32_t cw = static_cast<int32_t>(color.width);
    tx = s.Taps(0, w);
    txp = s.Taps(1, w);
    txm = s.Taps(2, w);
    for (uint32_t x = 0; x < w; ++x) {
      tx[x] = MakeTap(SamplePos(x, w, cb.crop[0], cb.crop[2], color.width), cw);
      txp[x] = ShiftTap(tx[x], kMaskReach, cw);
      txm[x] = ShiftTap(tx[x], -kMaskReach, cw);
    }
  }
  // Layer columns for the general case.
  AxisTap* tq = nullptr;
  AxisTap* tqp = nullptr;
  AxisTap* tqm = nullptr;
  AxisTap* tqs = nullptr;
  if (!halfLayer) {
    int32_t n = static_cast<int32_t>(lw);
    float ox = cb.texel[2] * static_cast<float>(lw);
    float sx = cb.texel[0] * static_cast<float>(lw);
    tq = s.Taps(3, 4 * static_cast<size_t>(w));
    tqp = tq + w;
    tqm = tq + 2 * w;
    tqs = tq + 3 * w;
    for (uint32_t x = 0; x < w; ++x) {
      float q = SamplePos(x, w, 0.0f, 1.0f, lw);
      tq[x] = MakeTap(q, n);
      tqp[x] = MakeTap(q + ox, n);
      tqm[x] = MakeTap(q - ox, n);
      tqs[x] = MakeTap(q + sx, n);
    }
  }
  LowRows padded{lows.cr + kPad, lows.cg + kPad, lows.cb + kPad, lows.l0 + kPad, lows.dy + kPad};
  Shifts out = ShiftsOf(target);
  for (uint32_t y = y0; y < y1; ++y) {
    if (exactInput)
      InputExact(color, y, row, tmp, tmp + color.width, tmp + 2 * static_cast<size_t>(color.width));
    else
      InputGeneral(cb, color, y, w, target.height, tx, txp, txm, row, v, tmp);
    LowVertical(cb, low, y, target.height, kPad, lows, tmp);
    if (halfLayer)
      LowHorizontalHalf(padded, lw, sharpen, row);
    else
      LowHorizontalGeneral(padded, w, tq, tqp, tqm, tqs, sharpen, row);
    CompositeRow(cb, row, w, sharpen, out, RowOf(target, y));
  }
}
