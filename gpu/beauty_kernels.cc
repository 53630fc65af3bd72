#include "gpu/beauty_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/gfx/twin.h"

// Hot loops are plain, branch-free loops over planar float rows, built twice:
// for portable x86-64 and for x86-64-v3 (AVX2), picked at load time.
#define BEAUTY_MULTIVERSION __attribute__((target_clones("arch=x86-64-v3", "default")))
#define BEAUTY_INLINE inline __attribute__((always_inline))

namespace {

constexpr float kInv255 = 1.0f / 255.0f;
constexpr float kLumaR = 0.2126f;
constexpr float kLumaG = 0.7152f;
constexpr float kLumaB = 0.0722f;

// The 7-tap box blur: k = -3..3, each weighted 1/7.
constexpr int kBlurTaps = 3;
// Widest kernel after merging the bilinear taps (radius 4.5 needs 11).
constexpr int kMaxMergedTaps = 16;

constexpr float kEdgeGain = 20.0f;
constexpr float kEdgeFloor = 0.35f;
constexpr float kSharpenEdgeGain = 4.0f;
// The mask cross reaches two input pixels to each side.
constexpr int32_t kMaskReach = 2;
constexpr uint32_t kMaskRingRows = 2 * kMaskReach + 1;
// Replicated entries on both sides of the layer rows of the composite.
constexpr int32_t kLayerPad = 2;

// Built assuming finite values (see the build flags), so NaN is told by its
// bits: broken constants must not reach the integer conversions.
bool IsFinite(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x7F800000u) != 0x7F800000u;
}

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

// Texels read whole; textures are byte arrays, so the loads may alias them.
typedef uint32_t __attribute__((may_alias)) Texel32;

// Explicit 8-lane vectors where the compiler's own vectoriser gives up
// (interleaving stores, pairs of texels); in the portable build each is two
// 4-lane halves.
constexpr uint32_t kLanes = 8;
typedef float V8f __attribute__((vector_size(32)));
typedef int32_t V8i __attribute__((vector_size(32)));
typedef uint32_t V8u __attribute__((vector_size(32)));

BEAUTY_INLINE V8f LoadV(const float* p) {
  V8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
BEAUTY_INLINE V8u LoadU(const uint8_t* p) {
  V8u v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
BEAUTY_INLINE void StoreV(float* p, V8f v) { std::memcpy(p, &v, sizeof v); }
BEAUTY_INLINE V8f Splat(float f) { return V8f{f, f, f, f, f, f, f, f}; }
BEAUTY_INLINE V8f AbsV(V8f v) { return v < 0.0f ? -v : v; }
BEAUTY_INLINE V8f MinV(V8f a, V8f b) { return a < b ? a : b; }
BEAUTY_INLINE V8f MaxV(V8f a, V8f b) { return a > b ? a : b; }
// Stores a[0], b[0], a[1], b[1], ... (16 values).
BEAUTY_INLINE void StoreInterleaved(float* p, V8f a, V8f b) {
  StoreV(p, __builtin_shuffle(a, b, V8i{0, 8, 1, 9, 2, 10, 3, 11}));
  StoreV(p + kLanes, __builtin_shuffle(a, b, V8i{4, 12, 5, 13, 6, 14, 7, 15}));
}

using gfx::Unorm8;

// gfx::Unorm8 on eight values, the same operations.
BEAUTY_INLINE V8u Unorm8V(V8f v) {
  v = MinV(MaxV(v, Splat(0.0f)), Splat(1.0f));
  return reinterpret_cast<V8u>(__builtin_convertvector(v * 255.0f + 0.5f, V8i));
}

// Where a run's results go: the span's planar floats, or, when it asks for
// texels, finished 4-byte texels with alpha 255.
struct RunOut {
  explicit RunOut(const BeautySpan& s)
      : r(s.r),
        g(s.g),
        b(s.b),
        texels(reinterpret_cast<Texel32*>(s.texels.data)),
        shiftR(8u * s.texels.r),
        shiftG(8u * s.texels.g),
        shiftB(8u * s.texels.b),
        alpha(255u << (8u * s.texels.a)) {}

  BEAUTY_INLINE uint32_t Pack(float vr, float vg, float vb) const {
    return (Unorm8(vr) << shiftR) | (Unorm8(vg) << shiftG) | (Unorm8(vb) << shiftB) | alpha;
  }
  BEAUTY_INLINE void Store(uint32_t x, float vr, float vg, float vb) const {
    if (texels) {
      texels[x] = Pack(vr, vg, vb);
    } else {
      r[x] = vr;
      g[x] = vg;
      b[x] = vb;
    }
  }
  BEAUTY_INLINE void Store(uint32_t x, V8f vr, V8f vg, V8f vb) const {
    if (texels) {
      V8u t = (Unorm8V(vr) << shiftR) | (Unorm8V(vg) << shiftG) | (Unorm8V(vb) << shiftB) | alpha;
      std::memcpy(texels + x, &t, sizeof t);
    } else {
      StoreV(r + x, vr);
      StoreV(g + x, vg);
      StoreV(b + x, vb);
    }
  }

  float* r;
  float* g;
  float* b;
  Texel32* texels;
  uint32_t shiftR, shiftG, shiftB, alpha;
};

// Finished texels of a run from its planar results, for the code that
// computes planes.
BEAUTY_MULTIVERSION
void StoreTexels(const BeautySpan& span) {
  if (!span.texels.data) return;
  const RunOut out(span);
  const float* __restrict r = span.r;
  const float* __restrict g = span.g;
  const float* __restrict b = span.b;
  Texel32* __restrict texels = out.texels;
  const uint32_t n = span.count;
  for (uint32_t x = 0; x < n; ++x) texels[x] = out.Pack(r[x], g[x], b[x]);
}

// Bit positions of the channels in a little-endian 32-bit texel.
struct Shifts {
  uint32_t r, g, b;
};
Shifts ShiftsOf(const BeautyTexture& t) { return {8u * t.r, 8u * t.g, 8u * t.b}; }

BEAUTY_INLINE const uint8_t* RowOf(const BeautyTexture& t, uint32_t y) { return t.data + y * t.pitch; }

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
// through the window [c0, c1] of a texture of texSize texels, moved by
// `shift` texels. Worked out in double and rounded once, so that a position
// the grids make exact (a texel centre, a quarter texel of a half-size
// layer) is exact: then bilinear weights are 0, 1/4, 1/2 or 3/4 exactly and
// the faster code, which uses those weights directly, gives the same values.
float SamplePos(uint32_t x, uint32_t targetSize, float c0, float c1, uint32_t texSize, double shift = 0.0) {
  double p = (static_cast<double>(x) + 0.5) / static_cast<double>(targetSize);
  double uv = static_cast<double>(c0) + p * (static_cast<double>(c1) - static_cast<double>(c0));
  return static_cast<float>(uv * static_cast<double>(texSize) - 0.5 + shift);
}

bool WholeWindow(const BeautyConstants& cb) {
  return cb.crop[0] == 0.0f && cb.crop[1] == 0.0f && cb.crop[2] == 1.0f && cb.crop[3] == 1.0f;
}

bool WholeRow(const BeautySpan& s) { return s.x0 == 0 && s.count == s.targetWidth; }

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
  AxisTap* Taps(size_t n) {
    if (taps_.size() < n) taps_.resize(n);
    return taps_.data();
  }

 private:
  std::vector<float> floats_;
  std::vector<AxisTap> taps_;
  size_t stride_ = 0;
  size_t used_ = 0;
};

thread_local Scratch tScratch;

// ---------------------------------------------------------------------------
// Row helpers over planar float rows; colours normalised 0..1.

BEAUTY_INLINE void DecodeRow(const uint8_t* row, uint32_t n, Shifts sh, float* __restrict r, float* __restrict g,
                             float* __restrict b) {
  const Texel32* __restrict t = reinterpret_cast<const Texel32*>(row);
  for (uint32_t x = 0; x < n; ++x) {
    uint32_t v = t[x];
    r[x] = static_cast<float>(static_cast<int32_t>((v >> sh.r) & 255u)) * kInv255;
    g[x] = static_cast<float>(static_cast<int32_t>((v >> sh.g) & 255u)) * kInv255;
    b[x] = static_cast<float>(static_cast<int32_t>((v >> sh.b) & 255u)) * kInv255;
  }
}

// a = a * (1 - f) + b * f, the sampler's lerp, over whole rows.
BEAUTY_INLINE void LerpInto(float* __restrict a, const float* __restrict b, float f, uint32_t n) {
  for (uint32_t x = 0; x < n; ++x) a[x] = a[x] * (1.0f - f) + b[x] * f;
}

// The vertical step of bilinear sampling: the texture's rows t.i0 and t.i1
// mixed, columns [lo, hi) (or the whole width), into r, g, b at the same
// columns. tmp holds 3 rows.
BEAUTY_MULTIVERSION
void LerpTextureRows(const BeautyTexture& tex, AxisTap t, uint32_t lo, uint32_t hi, float* r, float* g, float* b,
                     float* tmp) {
  uint32_t n = hi - lo;
  Shifts sh = ShiftsOf(tex);
  DecodeRow(RowOf(tex, t.i0) + 4 * lo, n, sh, r + lo, g + lo, b + lo);
  if (t.i1 == t.i0 || t.f == 0.0f) return;
  float* r1 = tmp;
  float* g1 = tmp + n;
  float* b1 = tmp + 2 * n;
  DecodeRow(RowOf(tex, t.i1) + 4 * lo, n, sh, r1, g1, b1);
  LerpInto(r + lo, r1, t.f, n);
  LerpInto(g + lo, g1, t.f, n);
  LerpInto(b + lo, b1, t.f, n);
}
void LerpTextureRows(const BeautyTexture& tex, AxisTap t, float* r, float* g, float* b, float* tmp) {
  LerpTextureRows(tex, t, 0, tex.width, r, g, b, tmp);
}

BEAUTY_INLINE float Gather(const float* __restrict v, AxisTap t) { return v[t.i0] * (1.0f - t.f) + v[t.i1] * t.f; }

// ---------------------------------------------------------------------------
// PSDown

// Whole window, input exactly twice the layer: each sample is the shared
// corner of a 2x2 block, so the mean of the block.
BEAUTY_MULTIVERSION
void DownBox(const BeautyTexture& color, const BeautySpan& span) {
  Shifts sh = ShiftsOf(color);
  const uint8_t* a = RowOf(color, 2 * span.y);
  const uint8_t* b = RowOf(color, 2 * span.y + 1);
  constexpr float kQuarter = 0.25f * kInv255;
  const RunOut out(span);
  uint32_t n = span.count;
  uint32_t x = 0;
  const V8i kEven = {0, 2, 4, 6, 8, 10, 12, 14}, kOdd = {1, 3, 5, 7, 9, 11, 13, 15};
  for (; x + kLanes <= n; x += kLanes) {
    V8u a0 = LoadU(a + 8 * x), a1 = LoadU(a + 8 * x + 32);
    V8u b0 = LoadU(b + 8 * x), b1 = LoadU(b + 8 * x + 32);
    V8u ae = __builtin_shuffle(a0, a1, kEven), ao = __builtin_shuffle(a0, a1, kOdd);
    V8u be = __builtin_shuffle(b0, b1, kEven), bo = __builtin_shuffle(b0, b1, kOdd);
    auto mean = [&](uint32_t s) {
      V8u sum = ((ae >> s) & 255u) + ((ao >> s) & 255u) + ((be >> s) & 255u) + ((bo >> s) & 255u);
      return __builtin_convertvector(reinterpret_cast<V8i&>(sum), V8f) * kQuarter;
    };
    out.Store(x, mean(sh.r), mean(sh.g), mean(sh.b));
  }
  for (; x < n; ++x) {
    const uint8_t* p[4] = {a + 8 * x, a + 8 * x + 4, b + 8 * x, b + 8 * x + 4};
    uint32_t sr = 0, sg = 0, sb = 0;
    for (const uint8_t* t : p) {
      sr += t[color.r];
      sg += t[color.g];
      sb += t[color.b];
    }
    out.Store(x, static_cast<float>(sr) * kQuarter, static_cast<float>(sg) * kQuarter,
              static_cast<float>(sb) * kQuarter);
  }
}

void DownGeneral(const BeautyConstants& cb, const BeautyTexture& color, const BeautySpan& span) {
  uint32_t w = color.width;
  Scratch& s = tScratch;
  s.Begin(6, w);
  float* vr = s.Take();
  float* vg = s.Take();
  float* vb = s.Take();
  float* tmp = s.Take();
  AxisTap ty = MakeTap(SamplePos(span.y, span.targetHeight, cb.crop[1], cb.crop[3], color.height),
                       static_cast<int32_t>(color.height));
  LerpTextureRows(color, ty, vr, vg, vb, tmp);
  for (uint32_t i = 0; i < span.count; ++i) {
    AxisTap tx = MakeTap(SamplePos(span.x0 + i, span.targetWidth, cb.crop[0], cb.crop[2], w), static_cast<int32_t>(w));
    span.r[i] = Gather(vr, tx);
    span.g[i] = Gather(vg, tx);
    span.b[i] = Gather(vb, tx);
  }
}

// ---------------------------------------------------------------------------
// Crop windows on whole rows: every row of a draw samples the same columns,
// so the horizontal taps are made once per window and size, as the general
// code makes them per pixel, and groups of kLanes columns are sampled by
// permuting neighbouring texels in registers. The results are those of the
// general code, bit for bit.

BEAUTY_INLINE V8i LoadI(const int32_t* p) {
  V8i v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Taps of every column of a target row, as plain pointers for the hot loops
// (the stores there may alias anything, so a vector's members would be
// loaded again after each).
struct Taps {
  const int32_t* i0;
  const int32_t* i1;
  const float* f;
  // Per whole group of kLanes columns: every tap reads texels i0 and i0 + 1,
  // less than `reach` texels from the group's first i0, and the group's
  // reach lies inside the row, so it can be gathered by SampleGroup.
  const uint8_t* permutable;
};

struct TapSet {
  std::vector<int32_t> i0;
  std::vector<int32_t> i1;
  std::vector<float> f;
  std::vector<uint8_t> permutable;
  Taps View() const { return {i0.data(), i1.data(), f.data(), permutable.data()}; }
};

// Fills s with the taps, marking the groups SampleGroup can gather with the
// given reach from a row of w texels.
void FillTapSet(const std::vector<AxisTap>& taps, int32_t w, uint32_t reach, TapSet* s) {
  size_t n = taps.size();
  s->i0.resize(n);
  s->i1.resize(n);
  s->f.resize(n);
  for (size_t x = 0; x < n; ++x) {
    s->i0[x] = taps[x].i0;
    s->i1[x] = taps[x].i1;
    s->f[x] = taps[x].f;
  }
  s->permutable.assign(n / kLanes, 0);
  for (size_t g = 0; g < n / kLanes; ++g) {
    int32_t base = s->i0[g * kLanes];
    bool ok = base + static_cast<int32_t>(reach) < w;
    for (size_t k = g * kLanes; k < (g + 1) * kLanes; ++k) {
      int32_t d = s->i0[k] - base;
      ok = ok && s->i1[k] == s->i0[k] + 1 && d >= 0 && d < static_cast<int32_t>(reach);
    }
    s->permutable[g] = ok;
  }
}

// The taps of a crop window's columns, with (for the composite's mask
// cross) the same taps kMaskReach texels to the right and left; kept per
// thread while the window and the sizes stay.
class WindowColumns {
 public:
  void Prepare(float c0, float c1, uint32_t targetWidth, uint32_t texWidth, uint32_t reach, bool cross) {
    if (ready_ && c0 == c0_ && c1 == c1_ && targetWidth == targetWidth_ && texWidth == texWidth_ &&
        reach == reach_ && cross == cross_)
      return;
    int32_t w = static_cast<int32_t>(texWidth);
    std::vector<AxisTap> taps(targetWidth);
    for (uint32_t x = 0; x < targetWidth; ++x) taps[x] = MakeTap(SamplePos(x, targetWidth, c0, c1, texWidth), w);
    FillTapSet(taps, w, reach, &at);
    lo = w - 1;
    hi = 0;
    Widen(at, w, reach);
    if (cross) {
      std::vector<AxisTap> shifted(targetWidth);
      for (int32_t by : {kMaskReach, -kMaskReach}) {
        for (uint32_t x = 0; x < targetWidth; ++x) shifted[x] = ShiftTap(taps[x], by, w);
        TapSet& set = by > 0 ? right : left;
        FillTapSet(shifted, w, reach, &set);
        Widen(set, w, reach);
      }
    }
    ready_ = true;
    c0_ = c0;
    c1_ = c1;
    targetWidth_ = targetWidth;
    texWidth_ = texWidth;
    reach_ = reach;
    cross_ = cross;
  }

  TapSet at, right, left;
  // Texels that any tap or permuted group reads: [lo, hi].
  int32_t lo = 0, hi = 0;

 private:
  // Permuted groups read up to `reach` texels past their first tap.
  void Widen(const TapSet& set, int32_t w, uint32_t reach) {
    for (int32_t i : set.i0) lo = std::min(lo, i);
    for (int32_t i : set.i1) hi = std::max(hi, std::min(i + static_cast<int32_t>(reach), w - 1));
  }

  bool ready_ = false;
  float c0_ = 0, c1_ = 0;
  uint32_t targetWidth_ = 0, texWidth_ = 0, reach_ = 0;
  bool cross_ = false;
};

// Bilinear samples of the plane v for the kLanes columns from x of a
// permutable group: texels i0 and i0 + 1 of each column picked from the
// `reach` texels after the group's first (kLanes or 2 * kLanes), mixed as
// Gather mixes them.
template <uint32_t kReach>
BEAUTY_INLINE V8f SampleGroup(const float* v, const Taps& t, uint32_t x) {
  int32_t base = t.i0[x];
  V8i idx = LoadI(t.i0 + x) - base;
  V8f a, b;
  if constexpr (kReach == kLanes) {
    a = __builtin_shuffle(LoadV(v + base), idx);
    b = __builtin_shuffle(LoadV(v + base + 1), idx);
  } else {
    static_assert(kReach == 2 * kLanes);
    a = __builtin_shuffle(LoadV(v + base), LoadV(v + base + kLanes), idx);
    b = __builtin_shuffle(LoadV(v + base + 1), LoadV(v + base + 1 + kLanes), idx);
  }
  V8f f = LoadV(t.f + x);
  return a * (1.0f - f) + b * f;
}

BEAUTY_INLINE AxisTap TapOf(const Taps& t, uint32_t x) { return {t.i0[x], t.i1[x], t.f[x]}; }

thread_local WindowColumns tDownColumns;

// PSDown through a crop window (or onto a layer that is not exactly half
// the input), whole rows: a layer texel spans up to two input texels, hence
// the wider reach.
BEAUTY_MULTIVERSION
void DownWindow(const BeautyConstants& cb, const BeautyTexture& color, const BeautySpan& span) {
  constexpr uint32_t kReach = 2 * kLanes;
  WindowColumns& cols = tDownColumns;
  cols.Prepare(cb.crop[0], cb.crop[2], span.targetWidth, color.width, kReach, false);
  Scratch& s = tScratch;
  s.Begin(6, color.width);
  float* v[3] = {s.Take(), s.Take(), s.Take()};
  float* tmp = s.Take();
  AxisTap ty = MakeTap(SamplePos(span.y, span.targetHeight, cb.crop[1], cb.crop[3], color.height),
                       static_cast<int32_t>(color.height));
  LerpTextureRows(color, ty, static_cast<uint32_t>(cols.lo), static_cast<uint32_t>(cols.hi) + 1, v[0], v[1], v[2],
                  tmp);
  const Taps t = cols.at.View();
  const RunOut out(span);
  auto columns = [&](uint32_t from, uint32_t to) {
    for (uint32_t x = from; x < to; ++x) {
      AxisTap tx = TapOf(t, x);
      out.Store(x, Gather(v[0], tx), Gather(v[1], tx), Gather(v[2], tx));
    }
  };
  uint32_t n = span.count;
  uint32_t x = 0;
  for (; x + kLanes <= n; x += kLanes) {
    if (t.permutable[x / kLanes])
      out.Store(x, SampleGroup<kReach>(v[0], t, x), SampleGroup<kReach>(v[1], t, x), SampleGroup<kReach>(v[2], t, x));
    else
      columns(x, x + kLanes);
  }
  columns(x, n);
}

BEAUTY_MULTIVERSION
void LumaRow(const float* __restrict r, const float* __restrict g, const float* __restrict b, uint32_t n,
             float* __restrict out) {
  for (uint32_t x = 0; x < n; ++x) out[x] = Luma(r[x], g[x], b[x]);
}

// Decoded rows of a layer (r, g, b and, for the composite, luma planes),
// kept per thread for the current draw: neighbouring output rows share layer
// rows, so each is decoded about once per thread instead of once for every
// output row that reads it. Holds as many rows as the widest blur kernel.
class LayerRowCache {
 public:
  explicit LayerRowCache(bool luma) : luma_(luma) {}

  void Begin(uint64_t drawId, const uint8_t* data, uint32_t width) {
    if (drawId == 0 || drawId != drawId_ || data != data_ || width != width_) {
      for (int64_t& t : tag_) t = -1;
      drawId_ = drawId;
      data_ = data;
      width_ = width;
    }
    stride_ = (static_cast<size_t>(width) + 15) & ~size_t{15};
    if (storage_.size() < kSlots * kPlanes * stride_) storage_.resize(kSlots * kPlanes * stride_);
  }

  // Planes r, g, b (and luma) of layer row r.
  const float* Row(const BeautyTexture& low, uint32_t r) {
    uint32_t slot = r % kSlots;
    float* p = storage_.data() + slot * kPlanes * stride_;
    if (tag_[slot] != static_cast<int64_t>(r)) {
      DecodeRow(RowOf(low, r), width_, ShiftsOf(low), p, p + stride_, p + 2 * stride_);
      if (luma_) LumaRow(p, p + stride_, p + 2 * stride_, width_, p + 3 * stride_);
      tag_[slot] = r;
    }
    return p;
  }
  size_t Stride() const { return stride_; }

 private:
  static constexpr uint32_t kSlots = kMaxMergedTaps;
  static constexpr uint32_t kPlanes = 4;
  bool luma_;
  std::vector<float> storage_;
  uint64_t drawId_ = 0;
  const uint8_t* data_ = nullptr;
  uint32_t width_ = 0;
  size_t stride_ = 0;
  int64_t tag_[kSlots] = {};
};

thread_local LayerRowCache tLayerRows{true};
thread_local LayerRowCache tBlurRows{false};

// ---------------------------------------------------------------------------
// PSBlurH / PSBlurV: seven bilinear taps at fixed offsets merge into one
// short kernel of whole-texel offsets, the same for every texel.

struct MergedKernel {
  int lo = 0;  // offset of weight[0]
  int n = 0;
  float weight[kMaxMergedTaps] = {};
};

// step: the tap spacing in texels of the layer. False when the kernel would
// not fit (radii far beyond those of strengths 0-100).
bool MergeBlurTaps(float step, MergedKernel* m) {
  if (!IsFinite(step)) return false;
  double pos[2 * kBlurTaps + 1];
  int lo = 0, hi = 0;
  for (int k = -kBlurTaps; k <= kBlurTaps; ++k) {
    double p = static_cast<double>(static_cast<float>(k) * step);
    if (std::fabs(p) >= kMaxMergedTaps) return false;
    pos[k + kBlurTaps] = p;
    int fl = static_cast<int>(std::floor(p));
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

// The merged kernel of the last step this thread saw: every row of a draw
// has the same.
bool MergedKernelFor(float step, MergedKernel* m) {
  thread_local float lastStep = 0.0f;
  thread_local bool lastOk = false;
  thread_local MergedKernel last;
  if (!lastOk || step != lastStep) {
    lastOk = MergeBlurTaps(step, &last);
    lastStep = step;
    if (!lastOk) return false;
  }
  *m = last;
  return true;
}

// For each channel c: sum over the N taps t of src[c][t][x] * weight[t], in
// tap order, the sums held in registers; N is fixed so the taps unroll.
using TapRows = const float* [3][kMaxMergedTaps];

template <int N>
BEAUTY_INLINE void ConvolveN(const TapRows& src, const float* weight, uint32_t n, const RunOut& out) {
  V8f w[N];
  for (int t = 0; t < N; ++t) w[t] = Splat(weight[t]);
  uint32_t x = 0;
  for (; x + kLanes <= n; x += kLanes) {
    V8f acc[3];
    for (int c = 0; c < 3; ++c) {
      acc[c] = LoadV(src[c][0] + x) * w[0];
      for (int t = 1; t < N; ++t) acc[c] += LoadV(src[c][t] + x) * w[t];
    }
    out.Store(x, acc[0], acc[1], acc[2]);
  }
  for (; x < n; ++x) {
    float acc[3];
    for (int c = 0; c < 3; ++c) {
      acc[c] = src[c][0][x] * weight[0];
      for (int t = 1; t < N; ++t) acc[c] += src[c][t][x] * weight[t];
    }
    out.Store(x, acc[0], acc[1], acc[2]);
  }
}

template <int... Ns>
BEAUTY_INLINE void ConvolveTaps(std::integer_sequence<int, Ns...>, const TapRows& src, const MergedKernel& k,
                                uint32_t n, const RunOut& out) {
  ((k.n == Ns + 1 ? (ConvolveN<Ns + 1>(src, k.weight, n, out), true) : false) || ...);
}

BEAUTY_INLINE void Convolve(const TapRows& src, const MergedKernel& k, uint32_t n, const RunOut& out) {
  ConvolveTaps(std::make_integer_sequence<int, kMaxMergedTaps>(), src, k, n, out);
}

BEAUTY_MULTIVERSION
void BlurHMerged(const MergedKernel& k, const BeautyTexture& low, const BeautySpan& span) {
  uint32_t w = low.width;
  int padL = std::max(0, -k.lo);
  int padR = std::max(0, k.lo + k.n - 1);
  Scratch& s = tScratch;
  s.Begin(3, static_cast<size_t>(w) + padL + padR);
  float* planes[3] = {s.Take(), s.Take(), s.Take()};
  DecodeRow(RowOf(low, span.y), w, ShiftsOf(low), planes[0] + padL, planes[1] + padL, planes[2] + padL);
  TapRows taps;
  for (int c = 0; c < 3; ++c) {
    // Replicated edge texels make the clamp of every tap implicit.
    float* body = planes[c] + padL;
    for (int i = 1; i <= padL; ++i) body[-i] = body[0];
    for (int i = 0; i < padR; ++i) body[w + i] = body[w - 1];
    for (int t = 0; t < k.n; ++t) taps[c][t] = body + span.x0 + k.lo + t;
  }
  Convolve(taps, k, span.count, RunOut(span));
}

BEAUTY_MULTIVERSION
void BlurVMerged(const MergedKernel& k, const BeautyTexture& low, const BeautySpan& span, uint64_t drawId) {
  int32_t h = static_cast<int32_t>(low.height);
  LayerRowCache& cache = tBlurRows;
  cache.Begin(drawId, low.data, low.width);
  TapRows taps;
  int32_t base = static_cast<int32_t>(span.y) + k.lo;
  for (int t = 0; t < k.n; ++t) {
    const float* row = cache.Row(low, static_cast<uint32_t>(std::clamp(base + t, 0, h - 1))) + span.x0;
    for (size_t c = 0; c < 3; ++c) taps[c][t] = row + c * cache.Stride();
  }
  Convolve(taps, k, span.count, RunOut(span));
}

// The shader's own form: seven clamped bilinear taps per texel, summed and
// divided by 7. The reference for the merged kernels, and the code for radii
// whose merged kernel does not fit.
void BlurDirect(float step, bool vertical, const BeautyTexture& low, const BeautySpan& span) {
  int32_t w = static_cast<int32_t>(low.width);
  int32_t h = static_cast<int32_t>(low.height);
  for (uint32_t i = 0; i < span.count; ++i) {
    int32_t x = static_cast<int32_t>(span.x0 + i);
    float sum[3] = {0, 0, 0};
    for (int k = -kBlurTaps; k <= kBlurTaps; ++k) {
      float d = static_cast<float>(k) * step;
      float at = static_cast<float>(vertical ? static_cast<int32_t>(span.y) : x) + d;
      AxisTap t = MakeTap(at, vertical ? h : w);
      const uint8_t* a = vertical ? RowOf(low, t.i0) + 4 * x : RowOf(low, span.y) + 4 * t.i0;
      const uint8_t* b = vertical ? RowOf(low, t.i1) + 4 * x : RowOf(low, span.y) + 4 * t.i1;
      const uint8_t offsets[3] = {low.r, low.g, low.b};
      for (int c = 0; c < 3; ++c)
        sum[c] += (a[offsets[c]] * (1.0f - t.f) + b[offsets[c]] * t.f) * kInv255;
    }
    span.r[i] = sum[0] / 7.0f;
    span.g[i] = sum[1] / 7.0f;
    span.b[i] = sum[2] / 7.0f;
  }
}

// ---------------------------------------------------------------------------
// PSComp

// Skin mask rows of the input, each with kMaskReach replicated entries on
// both sides, kept per thread for the rows around the current one. Within
// one draw a thread's rows come in order, so each input row's mask is
// computed once per thread.
class MaskRing {
 public:
  // A new draw (or an unknown one, drawId 0) invalidates every row.
  void Begin(uint64_t drawId, uint32_t width) {
    if (drawId == 0 || drawId != drawId_ || width != width_) {
      for (int64_t& t : tag_) t = -1;
      drawId_ = drawId;
      width_ = width;
    }
    size_t need = kMaskRingRows * Stride();
    if (storage_.size() < need) storage_.resize(need);
  }

  // Mask of input row r, index -kMaskReach .. width - 1 + kMaskReach.
  const float* Row(const BeautyTexture& color, uint32_t r) {
    uint32_t slot = r % kMaskRingRows;
    float* m = storage_.data() + slot * Stride() + kMaskReach;
    if (tag_[slot] != static_cast<int64_t>(r)) {
      Compute(color, r, m);
      tag_[slot] = r;
    }
    return m;
  }

 private:
  size_t Stride() const { return (width_ + 2 * kMaskReach + 15) & ~size_t{15}; }

  void Compute(const BeautyTexture& color, uint32_t r, float* m);

  std::vector<float> storage_;
  uint64_t drawId_ = 0;
  uint32_t width_ = 0;
  int64_t tag_[kMaskRingRows] = {-1, -1, -1, -1, -1};
};

// Straight from the texels: the colours never pass through memory.
BEAUTY_MULTIVERSION
void MaskRow(const uint8_t* row, Shifts sh, uint32_t n, float* __restrict m) {
  const Texel32* __restrict t = reinterpret_cast<const Texel32*>(row);
  for (uint32_t x = 0; x < n; ++x) {
    uint32_t v = t[x];
    m[x] = SkinMaskInline(static_cast<float>(static_cast<int32_t>((v >> sh.r) & 255u)) * kInv255,
                          static_cast<float>(static_cast<int32_t>((v >> sh.g) & 255u)) * kInv255,
                          static_cast<float>(static_cast<int32_t>((v >> sh.b) & 255u)) * kInv255);
  }
}

void MaskRing::Compute(const BeautyTexture& color, uint32_t r, float* m) {
  uint32_t w = color.width;
  MaskRow(RowOf(color, r), ShiftsOf(color), w, m);
  for (int32_t i = 1; i <= kMaskReach; ++i) {
    m[-i] = m[0];
    m[w - 1 + i] = m[w - 1];
  }
}

thread_local MaskRing tMaskRing;

// Planar rows of one output run as the composite needs them.
struct CompRow {
  // Input colour at uv and the softened skin mask.
  float* ir;
  float* ig;
  float* ib;
  float* m;
  // Base layer at p, edge factor A, base layer one output texel right.
  float* lr;
  float* lg;
  float* lb;
  float* a;
  float* sr;
  float* sg;
  float* sb;
  // When set, the input colour is read from these texels instead of ir, ig
  // and ib.
  const uint8_t* input = nullptr;
  Shifts inputShifts{};
};

BEAUTY_MULTIVERSION
void SoftMask(const float* __restrict mc, const float* __restrict up, const float* __restrict dn, uint32_t n,
              float* __restrict m) {
  const float* __restrict left = mc - kMaskReach;
  const float* __restrict right = mc + kMaskReach;
  for (uint32_t x = 0; x < n; ++x) m[x] = (2.0f * mc[x] + right[x] + left[x] + dn[x] + up[x]) * (1.0f / 6.0f);
}

// The mask where uv is the pixel centre (whole-frame window, whole rows);
// the composite reads the input colour from the texels themselves.
void MaskExact(const BeautyTexture& color, uint32_t y, uint64_t drawId, const CompRow& row) {
  uint32_t w = color.width;
  int32_t h = static_cast<int32_t>(color.height);
  int32_t yy = static_cast<int32_t>(y);
  MaskRing& ring = tMaskRing;
  ring.Begin(drawId, w);
  const float* up = ring.Row(color, static_cast<uint32_t>(std::max(yy - kMaskReach, 0)));
  const float* dn = ring.Row(color, static_cast<uint32_t>(std::min(yy + kMaskReach, h - 1)));
  const float* mc = ring.Row(color, y);
  SoftMask(mc, up, dn, w, row.m);
}

BEAUTY_MULTIVERSION
void MaskCross(const float* const* v, const AxisTap* tx, const AxisTap* txp, const AxisTap* txm, uint32_t n,
               const CompRow& row) {
  for (uint32_t i = 0; i < n; ++i) {
    float r = Gather(v[0], tx[i]), g = Gather(v[1], tx[i]), b = Gather(v[2], tx[i]);
    row.ir[i] = r;
    row.ig[i] = g;
    row.ib[i] = b;
    float sum = 2.0f * SkinMaskInline(r, g, b);
    sum += SkinMaskInline(Gather(v[0], txp[i]), Gather(v[1], txp[i]), Gather(v[2], txp[i]));
    sum += SkinMaskInline(Gather(v[0], txm[i]), Gather(v[1], txm[i]), Gather(v[2], txm[i]));
    sum += SkinMaskInline(Gather(v[3], tx[i]), Gather(v[4], tx[i]), Gather(v[5], tx[i]));
    sum += SkinMaskInline(Gather(v[6], tx[i]), Gather(v[7], tx[i]), Gather(v[8], tx[i]));
    row.m[i] = sum * (1.0f / 6.0f);
  }
}

// Input colour and mask through any crop window: bilinear samples at uv and
// two input texels to each side, the mask computed for each of the five.
void InputGeneral(const BeautyConstants& cb, const BeautyTexture& color, const BeautySpan& span, const CompRow& row,
                  float* const* v, AxisTap* taps, float* tmp) {
  int32_t w = static_cast<int32_t>(color.width);
  int32_t h = static_cast<int32_t>(color.height);
  AxisTap* tx = taps;
  AxisTap* txp = taps + span.count;
  AxisTap* txm = taps + 2 * span.count;
  for (uint32_t i = 0; i < span.count; ++i) {
    tx[i] = MakeTap(SamplePos(span.x0 + i, span.targetWidth, cb.crop[0], cb.crop[2], color.width), w);
    txp[i] = ShiftTap(tx[i], kMaskReach, w);
    txm[i] = ShiftTap(tx[i], -kMaskReach, w);
  }
  AxisTap ty = MakeTap(SamplePos(span.y, span.targetHeight, cb.crop[1], cb.crop[3], color.height), h);
  // Vertical step first (bilinear is separable): rows at sy, sy + 2, sy - 2.
  LerpTextureRows(color, ty, v[0], v[1], v[2], tmp);
  LerpTextureRows(color, ShiftTap(ty, kMaskReach, h), v[3], v[4], v[5], tmp);
  LerpTextureRows(color, ShiftTap(ty, -kMaskReach, h), v[6], v[7], v[8], tmp);
  MaskCross(v, tx, txp, txm, span.count, row);
}

// out = a * (1 - f) + b * f for one plane.
BEAUTY_MULTIVERSION
void LerpPlane(const float* __restrict a, const float* __restrict b, float f, uint32_t n, float* __restrict out) {
  for (uint32_t x = 0; x < n; ++x) out[x] = a[x] * (1.0f - f) + b[x] * f;
}

BEAUTY_INLINE V8f SaturateV(V8f v) { return MinV(MaxV(v, Splat(0.0f)), Splat(1.0f)); }

// SkinMaskInline on kLanes colours, the same operations in the same order.
BEAUTY_INLINE V8f SkinMaskV(V8f r, V8f g, V8f b) {
  constexpr float kCbLo1 = 77.0f / 255.0f, kCbHi1 = 127.0f / 255.0f;
  constexpr float kCrLo1 = 133.0f / 255.0f, kCrHi1 = 173.0f / 255.0f;
  constexpr float kCbLo2 = 70.0f / 255.0f, kCbHi2 = 130.0f / 255.0f;
  constexpr float kCrLo2 = 145.0f / 255.0f, kCrHi2 = 185.0f / 255.0f;
  V8f y = kLumaR * r + kLumaG * g + kLumaB * b;
  V8f cb = -0.1146f * r - 0.3854f * g + 0.5f * b + 0.5f;
  V8f cr = 0.5f * r - 0.4542f * g - 0.0458f * b + 0.5f;
  V8i m1 = (cb >= kCbLo1) & (cb <= kCbHi1) & (cr >= kCrLo1) & (cr <= kCrHi1);
  V8i m2 = (cb >= kCbLo2) & (cb <= kCbHi2) & (cr >= kCrLo2) & (cr <= kCrHi2);
  V8f m = (m1 | m2) != 0 ? Splat(1.0f) : Splat(0.0f);
  m *= 1.0f - SaturateV((y - 0.88f) * (1.0f / 0.09f));
  m *= SaturateV((y - 0.06f) * (1.0f / 0.08f));
  V8f t = SaturateV((m - 0.35f) * (1.0f / 0.3f));
  return t * t * (3.0f - 2.0f * t);
}

// MaskCross for columns [from, to) with the window's taps; v as there.
void MaskCrossColumns(const float* const* v, const Taps& c, const Taps& p, const Taps& m, uint32_t from,
                      uint32_t to, const CompRow& row) {
  for (uint32_t i = from; i < to; ++i) {
    AxisTap tx = TapOf(c, i), txp = TapOf(p, i), txm = TapOf(m, i);
    float r = Gather(v[0], tx), g = Gather(v[1], tx), b = Gather(v[2], tx);
    row.ir[i] = r;
    row.ig[i] = g;
    row.ib[i] = b;
    float sum = 2.0f * SkinMaskInline(r, g, b);
    sum += SkinMaskInline(Gather(v[0], txp), Gather(v[1], txp), Gather(v[2], txp));
    sum += SkinMaskInline(Gather(v[0], txm), Gather(v[1], txm), Gather(v[2], txm));
    sum += SkinMaskInline(Gather(v[3], tx), Gather(v[4], tx), Gather(v[5], tx));
    sum += SkinMaskInline(Gather(v[6], tx), Gather(v[7], tx), Gather(v[8], tx));
    row.m[i] = sum * (1.0f / 6.0f);
  }
}

// MaskCross through a crop window on whole rows: v holds the input rows at
// sy, sy + 2 and sy - 2 (r, g, b each), sampled along the row by groups.
BEAUTY_MULTIVERSION
void MaskCrossWindow(const float* const* v, const WindowColumns& cols, uint32_t n, const CompRow& row) {
  const Taps c = cols.at.View(), p = cols.right.View(), m = cols.left.View();
  // Locals, so that the stores (which may alias anything) do not force the
  // pointers to be loaded again.
  const float *r0 = v[0], *g0 = v[1], *b0 = v[2], *r1 = v[3], *g1 = v[4], *b1 = v[5], *r2 = v[6], *g2 = v[7],
              *b2 = v[8];
  float *ir = row.ir, *ig = row.ig, *ib = row.ib, *mm = row.m;
  uint32_t x = 0;
  for (; x + kLanes <= n; x += kLanes) {
    uint32_t g = x / kLanes;
    if (!(c.permutable[g] && p.permutable[g] && m.permutable[g])) {
      MaskCrossColumns(v, c, p, m, x, x + kLanes, row);
      continue;
    }
    V8f r = SampleGroup<kLanes>(r0, c, x), gr = SampleGroup<kLanes>(g0, c, x), b = SampleGroup<kLanes>(b0, c, x);
    StoreV(ir + x, r);
    StoreV(ig + x, gr);
    StoreV(ib + x, b);
    V8f sum = 2.0f * SkinMaskV(r, gr, b);
    sum += SkinMaskV(SampleGroup<kLanes>(r0, p, x), SampleGroup<kLanes>(g0, p, x), SampleGroup<kLanes>(b0, p, x));
    sum += SkinMaskV(SampleGroup<kLanes>(r0, m, x), SampleGroup<kLanes>(g0, m, x), SampleGroup<kLanes>(b0, m, x));
    sum += SkinMaskV(SampleGroup<kLanes>(r1, c, x), SampleGroup<kLanes>(g1, c, x), SampleGroup<kLanes>(b1, c, x));
    sum += SkinMaskV(SampleGroup<kLanes>(r2, c, x), SampleGroup<kLanes>(g2, c, x), SampleGroup<kLanes>(b2, c, x));
    StoreV(mm + x, sum * (1.0f / 6.0f));
  }
  MaskCrossColumns(v, c, p, m, x, n, row);
}

// Decoded input rows for the crop window's composite: neighbouring output
// rows read the same input rows.
thread_local LayerRowCache tInputRows{false};
thread_local WindowColumns tCompColumns;

// The vertical step of bilinear sampling from cached rows, columns
// [lo, hi): planes point at the cached row itself where no mixing is needed,
// else at `out`.
void VerticalSample(LayerRowCache& cache, const BeautyTexture& tex, AxisTap t, uint32_t lo, uint32_t hi,
                    float* const* out, const float** planes) {
  const float* a = cache.Row(tex, t.i0);
  size_t st = cache.Stride();
  if (t.i1 == t.i0 || t.f == 0.0f) {
    for (size_t k = 0; k < 3; ++k) planes[k] = a + k * st;
    return;
  }
  const float* b = cache.Row(tex, t.i1);
  for (size_t k = 0; k < 3; ++k) {
    LerpPlane(a + k * st + lo, b + k * st + lo, t.f, hi - lo, out[k] + lo);
    planes[k] = out[k];
  }
}

// InputGeneral for whole rows through a crop window.
void InputWindow(const BeautyConstants& cb, const BeautyTexture& color, const BeautySpan& span, uint64_t drawId,
                 const CompRow& row, float* const* v) {
  WindowColumns& cols = tCompColumns;
  cols.Prepare(cb.crop[0], cb.crop[2], span.targetWidth, color.width, kLanes, true);
  int32_t h = static_cast<int32_t>(color.height);
  AxisTap ty = MakeTap(SamplePos(span.y, span.targetHeight, cb.crop[1], cb.crop[3], color.height), h);
  const AxisTap rows[3] = {ty, ShiftTap(ty, kMaskReach, h), ShiftTap(ty, -kMaskReach, h)};
  LayerRowCache& cache = tInputRows;
  cache.Begin(drawId, color.data, color.width);
  const float* planes[9];
  for (size_t k = 0; k < 3; ++k)
    VerticalSample(cache, color, rows[k], static_cast<uint32_t>(cols.lo), static_cast<uint32_t>(cols.hi) + 1,
                   v + 3 * k, planes + 3 * k);
  MaskCrossWindow(planes, cols, span.count, row);
}

// The base layer along one output row, still at layer width: colour at p
// (cr, cg, cb), its luma (l0), and the luma difference between p + oy and
// p - oy (dy). Each has kLayerPad replicated entries on both sides.
struct LayerRows {
  float* cr;
  float* cg;
  float* cb;
  float* l0;
  float* dy;
};



// dy = lerp(p0, p1, fp) - lerp(m0, m1, fm)
BEAUTY_MULTIVERSION
void LerpDifference(const float* __restrict p0, const float* __restrict p1, float fp, const float* __restrict m0,
                    const float* __restrict m1, float fm, uint32_t n, float* __restrict out) {
  for (uint32_t x = 0; x < n; ++x)
    out[x] = (p0[x] * (1.0f - fp) + p1[x] * fp) - (m0[x] * (1.0f - fm) + m1[x] * fm);
}

// The luma of a bilinear sample is the bilinear sample of the luma, so the
// luma rows come from the cached luma planes.
void LayerVertical(const BeautyConstants& cb, const BeautyTexture& low, const BeautySpan& span, uint64_t drawId,
                   const LayerRows& rows) {
  uint32_t w = low.width;
  int32_t h = static_cast<int32_t>(low.height);
  double oy = static_cast<double>(cb.texel[3]) * low.height;
  LayerRowCache& cache = tLayerRows;
  cache.Begin(drawId, low.data, w);
  size_t st = cache.Stride();
  AxisTap t0 = MakeTap(SamplePos(span.y, span.targetHeight, 0.0f, 1.0f, low.height), h);
  AxisTap tp = MakeTap(SamplePos(span.y, span.targetHeight, 0.0f, 1.0f, low.height, oy), h);
  AxisTap tm = MakeTap(SamplePos(span.y, span.targetHeight, 0.0f, 1.0f, low.height, -oy), h);
  const float* a = cache.Row(low, t0.i0);
  const float* b = cache.Row(low, t0.i1);
  float* out[4] = {rows.cr, rows.cg, rows.cb, rows.l0};
  for (size_t k = 0; k < 4; ++k) LerpPlane(a + k * st, b + k * st, t0.f, w, out[k]);
  const float* p0 = cache.Row(low, tp.i0) + 3 * st;
  const float* p1 = cache.Row(low, tp.i1) + 3 * st;
  const float* m0 = cache.Row(low, tm.i0) + 3 * st;
  const float* m1 = cache.Row(low, tm.i1) + 3 * st;
  LerpDifference(p0, p1, tp.f, m0, m1, tm.f, w, rows.dy);
  float* all[5] = {rows.cr, rows.cg, rows.cb, rows.l0, rows.dy};
  for (float* p : all) {
    for (int32_t i = 1; i <= kLayerPad; ++i) {
      p[-i] = p[0];
      p[w - 1 + i] = p[w - 1];
    }
  }
}

BEAUTY_INLINE float EdgeFactor(float gx, float gy) {
  float a = Saturate(1.0f / (1.0f + (gx + gy) * kEdgeGain));
  return std::max(a, kEdgeFloor);
}

BEAUTY_INLINE V8f EdgeFactorV(V8f gx, V8f gy) {
  V8f a = Splat(1.0f) / (1.0f + (gx + gy) * kEdgeGain);
  return MaxV(MinV(a, Splat(1.0f)), Splat(kEdgeFloor));
}

BEAUTY_INLINE float EdgeFactorOfLuma(const float* l0, const float* dy, int32_t i, bool odd) {
  float gx = odd ? std::fabs((0.75f * l0[i + 1] + 0.25f * l0[i + 2]) - (0.75f * l0[i - 1] + 0.25f * l0[i]))
                 : std::fabs((0.25f * l0[i] + 0.75f * l0[i + 1]) - (0.25f * l0[i - 2] + 0.75f * l0[i - 1]));
  float gy = odd ? std::fabs(0.75f * dy[i] + 0.25f * dy[i + 1]) : std::fabs(0.25f * dy[i - 1] + 0.75f * dy[i]);
  return EdgeFactor(gx, gy);
}

// Layer exactly half the output width, whole rows: output x = 2i samples the
// layer at i - 0.25 (E), x = 2i + 1 at i + 0.25 (O). One layer texel to
// either side keeps the phase; half a texel right (one output texel) is the
// other phase.
BEAUTY_MULTIVERSION
void LayerHorizontalHalf(const LayerRows& rows, uint32_t lowW, bool sharpen, const CompRow& out) {
  const float* c[3] = {rows.cr, rows.cg, rows.cb};
  float* l[3] = {out.lr, out.lg, out.lb};
  float* sh[3] = {out.sr, out.sg, out.sb};
  const float* l0 = rows.l0;
  const float* dy = rows.dy;
  int32_t n = static_cast<int32_t>(lowW);
  const V8f q = Splat(0.25f), tq = Splat(0.75f);
  int32_t i = 0;
  for (; i + static_cast<int32_t>(kLanes) <= n; i += kLanes) {
    for (int k = 0; k < 3; ++k) {
      V8f m1 = LoadV(c[k] + i - 1), c0 = LoadV(c[k] + i), p1 = LoadV(c[k] + i + 1);
      StoreInterleaved(l[k] + 2 * i, q * m1 + tq * c0, tq * c0 + q * p1);
      if (sharpen) StoreInterleaved(sh[k] + 2 * i, tq * c0 + q * p1, q * c0 + tq * p1);
    }
    V8f lm2 = LoadV(l0 + i - 2), lm1 = LoadV(l0 + i - 1), lc = LoadV(l0 + i), lp1 = LoadV(l0 + i + 1),
        lp2 = LoadV(l0 + i + 2);
    V8f gxe = AbsV((q * lc + tq * lp1) - (q * lm2 + tq * lm1));
    V8f gxo = AbsV((tq * lp1 + q * lp2) - (tq * lm1 + q * lc));
    V8f dm1 = LoadV(dy + i - 1), dc = LoadV(dy + i), dp1 = LoadV(dy + i + 1);
    V8f gye = AbsV(q * dm1 + tq * dc), gyo = AbsV(tq * dc + q * dp1);
    StoreInterleaved(out.a + 2 * i, EdgeFactorV(gxe, gye), EdgeFactorV(gxo, gyo));
  }
  for (; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      const float* ck = c[k];
      l[k][2 * i] = 0.25f * ck[i - 1] + 0.75f * ck[i];
      l[k][2 * i + 1] = 0.75f * ck[i] + 0.25f * ck[i + 1];
      if (sharpen) {
        sh[k][2 * i] = 0.75f * ck[i] + 0.25f * ck[i + 1];
        sh[k][2 * i + 1] = 0.25f * ck[i] + 0.75f * ck[i + 1];
      }
    }
    out.a[2 * i] = EdgeFactorOfLuma(l0, dy, i, false);
    out.a[2 * i + 1] = EdgeFactorOfLuma(l0, dy, i, true);
  }
}

// The taps of LayerHorizontalGeneral for whole rows: at p, p + ox, p - ox
// and p + one output texel; kept per thread while the constants and sizes
// stay.
class LayerColumns {
 public:
  void Prepare(const BeautyConstants& cb, uint32_t targetWidth, uint32_t lowW) {
    if (ready_ && cb.texel[0] == texel0_ && cb.texel[2] == texel2_ && targetWidth == targetWidth_ &&
        lowW == lowW_)
      return;
    int32_t n = static_cast<int32_t>(lowW);
    double ox = static_cast<double>(cb.texel[2]) * lowW;
    double sx = static_cast<double>(cb.texel[0]) * lowW;
    std::vector<AxisTap> taps[4];
    for (std::vector<AxisTap>& t : taps) t.resize(targetWidth);
    for (uint32_t x = 0; x < targetWidth; ++x) {
      taps[0][x] = MakeTap(SamplePos(x, targetWidth, 0.0f, 1.0f, lowW), n);
      taps[1][x] = MakeTap(SamplePos(x, targetWidth, 0.0f, 1.0f, lowW, ox), n);
      taps[2][x] = MakeTap(SamplePos(x, targetWidth, 0.0f, 1.0f, lowW, -ox), n);
      taps[3][x] = MakeTap(SamplePos(x, targetWidth, 0.0f, 1.0f, lowW, sx), n);
    }
    TapSet* sets[4] = {&at, &plus, &minus, &sharp};
    for (int k = 0; k < 4; ++k) FillTapSet(taps[k], n, kLanes, sets[k]);
    ready_ = true;
    texel0_ = cb.texel[0];
    texel2_ = cb.texel[2];
    targetWidth_ = targetWidth;
    lowW_ = lowW;
  }

  TapSet at, plus, minus, sharp;

 private:
  bool ready_ = false;
  float texel0_ = 0, texel2_ = 0;
  uint32_t targetWidth_ = 0, lowW_ = 0;
};

thread_local LayerColumns tLayerColumns;

// The taps of LayerColumns as plain pointers.
struct LayerTaps {
  Taps at, plus, minus, sharp;
};

// LayerHorizontalGeneral for columns [from, to) with the prepared taps.
void LayerColumnsScalar(const LayerRows& rows, const LayerTaps& cols, uint32_t from, uint32_t to, bool sharpen,
                        const CompRow& out) {
  for (uint32_t i = from; i < to; ++i) {
    AxisTap t = TapOf(cols.at, i);
    out.lr[i] = Gather(rows.cr, t);
    out.lg[i] = Gather(rows.cg, t);
    out.lb[i] = Gather(rows.cb, t);
    float gx = std::fabs(Gather(rows.l0, TapOf(cols.plus, i)) - Gather(rows.l0, TapOf(cols.minus, i)));
    float gy = std::fabs(Gather(rows.dy, t));
    out.a[i] = EdgeFactor(gx, gy);
    if (sharpen) {
      AxisTap ts = TapOf(cols.sharp, i);
      out.sr[i] = Gather(rows.cr, ts);
      out.sg[i] = Gather(rows.cg, ts);
      out.sb[i] = Gather(rows.cb, ts);
    }
  }
}

// LayerHorizontalGeneral on whole rows, by groups of kLanes columns; the
// columns after the last whole group (widths such as 1366) and groups at
// clamped edges go column by column.
BEAUTY_MULTIVERSION
void LayerHorizontalWindow(const LayerRows& layer, const LayerColumns& columns, uint32_t n, bool sharpen,
                           const CompRow& row) {
  const LayerTaps cols{columns.at.View(), columns.plus.View(), columns.minus.View(), columns.sharp.View()};
  // Locals, as in MaskCrossWindow.
  const float *cr = layer.cr, *cg = layer.cg, *cb = layer.cb, *l0 = layer.l0, *dy = layer.dy;
  float *lr = row.lr, *lg = row.lg, *lb = row.lb, *a = row.a, *sr = row.sr, *sg = row.sg, *sb = row.sb;
  uint32_t x = 0;
  for (; x + kLanes <= n; x += kLanes) {
    uint32_t g = x / kLanes;
    if (!(cols.at.permutable[g] && cols.plus.permutable[g] && cols.minus.permutable[g] &&
          (!sharpen || cols.sharp.permutable[g]))) {
      LayerColumnsScalar(layer, cols, x, x + kLanes, sharpen, row);
      continue;
    }
    StoreV(lr + x, SampleGroup<kLanes>(cr, cols.at, x));
    StoreV(lg + x, SampleGroup<kLanes>(cg, cols.at, x));
    StoreV(lb + x, SampleGroup<kLanes>(cb, cols.at, x));
    V8f gx = AbsV(SampleGroup<kLanes>(l0, cols.plus, x) - SampleGroup<kLanes>(l0, cols.minus, x));
    V8f gy = AbsV(SampleGroup<kLanes>(dy, cols.at, x));
    StoreV(a + x, EdgeFactorV(gx, gy));
    if (sharpen) {
      StoreV(sr + x, SampleGroup<kLanes>(cr, cols.sharp, x));
      StoreV(sg + x, SampleGroup<kLanes>(cg, cols.sharp, x));
      StoreV(sb + x, SampleGroup<kLanes>(cb, cols.sharp, x));
    }
  }
  LayerColumnsScalar(layer, cols, x, n, sharpen, row);
}

// Any layer width and run: per-column taps at p, p +- ox and p + one output
// texel.
void LayerHorizontalGeneral(const BeautyConstants& cb, const LayerRows& rows, uint32_t lowW, const BeautySpan& span,
                            bool sharpen, const CompRow& out) {
  int32_t n = static_cast<int32_t>(lowW);
  double ox = static_cast<double>(cb.texel[2]) * lowW;
  double sx = static_cast<double>(cb.texel[0]) * lowW;
  for (uint32_t i = 0; i < span.count; ++i) {
    uint32_t x = span.x0 + i;
    AxisTap t = MakeTap(SamplePos(x, span.targetWidth, 0.0f, 1.0f, lowW), n);
    out.lr[i] = Gather(rows.cr, t);
    out.lg[i] = Gather(rows.cg, t);
    out.lb[i] = Gather(rows.cb, t);
    float gx = std::fabs(Gather(rows.l0, MakeTap(SamplePos(x, span.targetWidth, 0.0f, 1.0f, lowW, ox), n)) -
                         Gather(rows.l0, MakeTap(SamplePos(x, span.targetWidth, 0.0f, 1.0f, lowW, -ox), n)));
    float gy = std::fabs(Gather(rows.dy, t));
    out.a[i] = EdgeFactor(gx, gy);
    if (sharpen) {
      AxisTap ts = MakeTap(SamplePos(x, span.targetWidth, 0.0f, 1.0f, lowW, sx), n);
      out.sr[i] = Gather(rows.cr, ts);
      out.sg[i] = Gather(rows.cg, ts);
      out.sb[i] = Gather(rows.cb, ts);
    }
  }
}

// Steps 4-9 of the composite for one run; sharpening is a separate instance
// so that the common case (sharpen 0, whose term is exactly zero) does no
// square roots.
template <bool kSharpen, bool kTexels, bool kInputTexels>
BEAUTY_INLINE void CompositeRunT(const BeautyConstants& cb, const CompRow& row, uint32_t n, const RunOut& out) {
  float* __restrict outR = out.r;
  float* __restrict outG = out.g;
  float* __restrict outB = out.b;
  Texel32* __restrict texels = out.texels;
  const uint32_t shR = out.shiftR, shG = out.shiftG, shB = out.shiftB, alpha = out.alpha;
  const float smooth = cb.smooth, microGain = cb.micro, whiten = cb.whiten, ruddy = cb.tint[0], sharp = cb.tint[1];
  const float* __restrict ir = row.ir;
  const float* __restrict ig = row.ig;
  const float* __restrict ib = row.ib;
  const float* __restrict mm = row.m;
  const float* __restrict lr = row.lr;
  const float* __restrict lg = row.lg;
  const float* __restrict lb = row.lb;
  const float* __restrict aa = row.a;
  const float* __restrict sr = row.sr;
  const float* __restrict sg = row.sg;
  const float* __restrict sb = row.sb;
  const Texel32* __restrict input = reinterpret_cast<const Texel32*>(row.input);
  const Shifts inSh = row.inputShifts;
  for (uint32_t x = 0; x < n; ++x) {
    float cr, cg, cb;
    if (kInputTexels) {
      uint32_t v = input[x];
      cr = static_cast<float>(static_cast<int32_t>((v >> inSh.r) & 255u)) * kInv255;
      cg = static_cast<float>(static_cast<int32_t>((v >> inSh.g) & 255u)) * kInv255;
      cb = static_cast<float>(static_cast<int32_t>((v >> inSh.b) & 255u)) * kInv255;
    } else {
      cr = ir[x];
      cg = ig[x];
      cb = ib[x];
    }
    float m = mm[x];
    float hr = cr - lr[x], hg = cg - lg[x], hb = cb - lb[x];
    float w = smooth * m * aa[x];
    float r = cr - hr * w, g = cg - hg * w, b = cb - hb * w;
    float micro = microGain * m;
    r += hr * micro;
    g += hg * micro;
    b += hb * micro;
    float lum = Luma(r, g, b);
    float f = Saturate(1.0f - (lum - 0.72f) * (1.0f / 0.23f));
    float add = whiten * (1.0f - lum) * f * m;
    r += add;
    g += add;
    b += add;
    float tint = ruddy * m;
    r += tint * 0.9f;
    g -= tint * 0.2f;
    b -= tint * 0.4f;
    if (kSharpen) {
      float er = cr - sr[x], eg = cg - sg[x], eb = cb - sb[x];
      float edge = std::sqrt(er * er + eg * eg + eb * eb);
      float k = sharp * (1.0f - m) * Saturate(edge * kSharpenEdgeGain);
      r += hr * k;
      g += hg * k;
      b += hb * k;
    }
    if (kTexels) {
      texels[x] = (Unorm8(r) << shR) | (Unorm8(g) << shG) | (Unorm8(b) << shB) | alpha;
    } else {
      outR[x] = r;
      outG[x] = g;
      outB[x] = b;
    }
  }
}

template <bool kSharpen, bool kTexels>
BEAUTY_INLINE void CompositeRunInput(const BeautyConstants& cb, const CompRow& row, uint32_t n, const RunOut& out) {
  if (row.input)
    CompositeRunT<kSharpen, kTexels, true>(cb, row, n, out);
  else
    CompositeRunT<kSharpen, kTexels, false>(cb, row, n, out);
}

BEAUTY_MULTIVERSION
void CompositeRun(const BeautyConstants& cb, const CompRow& row, uint32_t n, bool sharpen, const RunOut& out) {
  if (out.texels) {
    if (sharpen)
      CompositeRunInput<true, true>(cb, row, n, out);
    else
      CompositeRunInput<false, true>(cb, row, n, out);
  } else {
    if (sharpen)
      CompositeRunInput<true, false>(cb, row, n, out);
    else
      CompositeRunInput<false, false>(cb, row, n, out);
  }
}

void CompSpan(const BeautyConstants& cb, const BeautyTexture& color, const BeautyTexture& low,
              const BeautySpan& span, uint64_t drawId, BeautyKernelPath path);

}  // namespace

float SkinMask(float r, float g, float b) { return SkinMaskInline(r, g, b); }

void BeautyDownSpan(const BeautyConstants& cb, const BeautyTexture& color, const BeautySpan& span,
                    BeautyKernelPath path) {
  bool box = path == BeautyKernelPath::kFastest && WholeWindow(cb) && WholeRow(span) &&
             color.width == 2 * span.targetWidth && color.height == 2 * span.targetHeight;
  if (box) {
    DownBox(color, span);
  } else if (path == BeautyKernelPath::kFastest && WholeRow(span)) {
    DownWindow(cb, color, span);
  } else {
    DownGeneral(cb, color, span);
    StoreTexels(span);
  }
}

void BeautyBlurHSpan(const BeautyConstants& cb, const BeautyTexture& low, const BeautySpan& span,
                     BeautyKernelPath path) {
  float step = cb.radius / 3.0f * cb.texel[2] * static_cast<float>(low.width);
  MergedKernel k;
  if (path == BeautyKernelPath::kFastest && MergedKernelFor(step, &k)) {
    BlurHMerged(k, low, span);
  } else {
    BlurDirect(step, false, low, span);
    StoreTexels(span);
  }
}

void BeautyBlurVSpan(const BeautyConstants& cb, const BeautyTexture& low, const BeautySpan& span,
                     BeautyKernelPath path, uint64_t drawId) {
  float step = cb.radius / 3.0f * cb.texel[3] * static_cast<float>(low.height);
  MergedKernel k;
  if (path == BeautyKernelPath::kFastest && MergedKernelFor(step, &k)) {
    BlurVMerged(k, low, span, drawId);
  } else {
    BlurDirect(step, true, low, span);
    StoreTexels(span);
  }
}

void BeautyCompSpan(const BeautyConstants& cb, const BeautyTexture& color, const BeautyTexture& low,
                    const BeautySpan& span, uint64_t drawId, BeautyKernelPath path) {
  CompSpan(cb, color, low, span, drawId, path);
}

namespace {

void CompSpan(const BeautyConstants& cb, const BeautyTexture& color, const BeautyTexture& low,
              const BeautySpan& span, uint64_t drawId, BeautyKernelPath path) {
  bool fast = path == BeautyKernelPath::kFastest && WholeRow(span);
  bool exactInput =
      fast && WholeWindow(cb) && color.width == span.targetWidth && color.height == span.targetHeight;
  bool sharpen = cb.tint[1] != 0.0f;
  size_t each = std::max({static_cast<size_t>(span.count), static_cast<size_t>(color.width),
                          static_cast<size_t>(low.width) + 2 * kLayerPad});
  Scratch& s = tScratch;
  // 11 composite rows, 5 layer rows, 9 general input rows, 6 temporaries.
  s.Begin(11 + 5 + 9 + 6, each);
  CompRow row{s.Take(), s.Take(), s.Take(), s.Take(), s.Take(), s.Take(),
              s.Take(), s.Take(), s.Take(), s.Take(), s.Take()};
  LayerRows layer{s.Take() + kLayerPad, s.Take() + kLayerPad, s.Take() + kLayerPad, s.Take() + kLayerPad,
                  s.Take() + kLayerPad};
  float* v[9];
  for (float*& p : v) p = s.Take();
  float* tmp = s.Take();

  if (exactInput) {
    MaskExact(color, span.y, drawId, row);
    row.input = RowOf(color, span.y);
    row.inputShifts = ShiftsOf(color);
  } else if (fast) {
    InputWindow(cb, color, span, drawId, row, v);
  } else {
    InputGeneral(cb, color, span, row, v, s.Taps(3 * static_cast<size_t>(span.count)), tmp);
  }
  LayerVertical(cb, low, span, drawId, layer);
  if (fast && 2 * low.width == span.targetWidth) {
    LayerHorizontalHalf(layer, low.width, sharpen, row);
  } else if (fast) {
    LayerColumns& cols = tLayerColumns;
    cols.Prepare(cb, span.targetWidth, low.width);
    LayerHorizontalWindow(layer, cols, span.count, sharpen, row);
  } else {
    LayerHorizontalGeneral(cb, layer, low.width, span, sharpen, row);
  }
  CompositeRun(cb, row, span.count, sharpen, RunOut(span));
}

}  // namespace
