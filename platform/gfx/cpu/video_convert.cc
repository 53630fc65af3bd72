/*
 * Scalar row conversions between 4-byte RGB and NV12 or YUY2, driven by the coefficients in a
 * ColorConversion. The YUV-to-RGB entry points pick the AVX2 rows when the processor has AVX2, and
 * otherwise run the *From loops from column 0; the AVX2 rows call the same loops for their
 * leftover columns. RgbRowsToNv12 gives every pixel its own luma byte and each 2x2 block one Cb,
 * Cr pair computed from the block's mean colour.
 */
#include "platform/gfx/cpu/video_convert.h"

namespace gfx::cpu {

namespace {

inline uint8_t ToByte(float v) {
  // NaN fails v > 0 and becomes 0; after the clamp, adding 0.5 and truncating rounds halves up, so
  // 127.5 gives 128.
  v = v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f;
  return static_cast<uint8_t>(v + 0.5f);
}

inline void StoreRgb(const ColorConversion& c, float y, float cb, float cr, RgbLayout l,
                     uint8_t* px) {
  // Cb and Cr are centred on 128 before weighting, and the additions below keep this grouping,
  // which the AVX2 rows repeat.
  float ys = (y - c.yOffset) * c.ya;
  cb -= 128.0f;
  cr -= 128.0f;
  px[l.r] = ToByte((ys + c.crR * cr) + c.rgbOffset);
  px[l.g] = ToByte(((ys + c.cbG * cb) + c.crG * cr) + c.rgbOffset);
  px[l.b] = ToByte((ys + c.cbB * cb) + c.rgbOffset);
  px[l.a] = 255;
}

bool HasAvx2() {
  // The CPU check runs once, on the first call; later calls read the cached flag.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace

void Nv12RowToRgbFrom(const ColorConversion& c, const uint8_t* luma, const uint8_t* chroma,
                      uint32_t x0, uint32_t width, RgbLayout layout, uint8_t* out) {
  // Chroma holds one Cb, Cr pair per two columns, so x & ~1u is the pair's start: x = 5 reads
  // chroma[4] and chroma[5].
  for (uint32_t x = x0; x < width; ++x)
    StoreRgb(c, luma[x], chroma[x & ~1u], chroma[(x & ~1u) + 1], layout, out + 4 * x);
}

void Yuy2RowToRgbFrom(const ColorConversion& c, const uint8_t* yuy2, uint32_t x0, uint32_t width,
                      RgbLayout layout, uint8_t* out) {
  for (uint32_t x = x0; x < width; ++x) {
    // Each pair of pixels is four bytes Y0 Cb Y1 Cr: x = 5 reads Y at byte 10 and Cb, Cr at bytes
    // 9 and 11.
    const uint8_t* pair = yuy2 + 2 * (x & ~1u);
    StoreRgb(c, yuy2[2 * x], pair[1], pair[3], layout, out + 4 * x);
  }
}

void Nv12RowToRgb(const ColorConversion& c, const uint8_t* luma, const uint8_t* chroma,
                  uint32_t width, RgbLayout layout, uint8_t* out) {
  if (HasAvx2()) Nv12RowToRgbAvx2(c, luma, chroma, width, layout, out);
  else Nv12RowToRgbFrom(c, luma, chroma, 0, width, layout, out);
}

void Yuy2RowToRgb(const ColorConversion& c, const uint8_t* yuy2, uint32_t width, RgbLayout layout,
                  uint8_t* out) {
  if (HasAvx2()) Yuy2RowToRgbAvx2(c, yuy2, width, layout, out);
  else Yuy2RowToRgbFrom(c, yuy2, 0, width, layout, out);
}

void RgbRowsToNv12(const ColorConversion& c, const uint8_t* row0, const uint8_t* row1,
                   uint32_t width, RgbLayout l, uint8_t* luma0, uint8_t* luma1,
                   uint8_t* chroma) {
  auto value = [&](const uint8_t* px, uint8_t off) { return (px[off] - c.rgbOffset) / c.rgbScale; };
  auto luma = [&](const uint8_t* px) {
    float y = c.kr * value(px, l.r) + c.kg * value(px, l.g) + c.kb * value(px, l.b);
    return ToByte(c.yOffset + c.yScale * y);
  };
  for (uint32_t x = 0; x < width; ++x) {
    luma0[x] = luma(row0 + 4 * x);
    luma1[x] = luma(row1 + 4 * x);
  }
  for (uint32_t x = 0; x < width; x += 2) {
    // With an odd width the last block has one column, so that column counts twice in each row and
    // the mean still divides by four.
    uint32_t x1 = x + 1 < width ? x + 1 : x;
    const uint8_t* p[4] = {row0 + 4 * x, row0 + 4 * x1, row1 + 4 * x, row1 + 4 * x1};
    float r = 0, g = 0, b = 0;
    for (const uint8_t* q : p) {
      r += value(q, l.r);
      g += value(q, l.g);
      b += value(q, l.b);
    }
    r *= 0.25f;
    g *= 0.25f;
    b *= 0.25f;
    float y = c.kr * r + c.kg * g + c.kb * b;
    float cb = (b - y) / (2.0f * (1.0f - c.kb));
    float cr = (r - y) / (2.0f * (1.0f - c.kr));
    chroma[x] = ToByte(128.0f + c.cScale * cb);
    chroma[x + 1] = ToByte(128.0f + c.cScale * cr);
  }
}

}  // namespace gfx::cpu
