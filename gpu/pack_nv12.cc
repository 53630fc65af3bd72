// Compiled with -ffp-contract=off: a fused multiply-add would round
// differently from the formula and break byte equality between kernels.
#include "gpu/bgra_to_nv12.h"
#include "gpu/pack_nv12_rows.h"

namespace {

inline uint8_t Quantise(float v) {
  v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
  return static_cast<uint8_t>(static_cast<int>(v + 0.5f));
}

inline uint8_t Luma(const uint8_t* px) {
  float b = px[0], g = px[1], r = px[2];
  return Quantise(((g * 0.7152f + r * 0.2126f) + b * 0.0722f) * 219.0f / 255.0f + 16.0f);
}

using PackFn = void (*)(const uint8_t*, uint32_t, uint32_t, uint32_t, uint8_t*);

PackFn ChooseKernel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return PackNv12Avx2;
  return PackNv12CpuScalar;
}

}  // namespace

void PackLumaRowScalar(const uint8_t* row, uint32_t x0, uint32_t w, uint8_t* luma) {
  for (uint32_t x = x0; x < w; ++x) luma[x] = Luma(row + 4 * x);
}

void PackChromaRowScalar(const uint8_t* row0, const uint8_t* row1, uint32_t x0, uint32_t w,
                         uint8_t* chroma) {
  for (uint32_t x = x0; x < w; x += 2) {
    uint32_t x1 = x + 1 < w ? x + 1 : x;
    const uint8_t* p00 = row0 + 4 * x;
    const uint8_t* p01 = row0 + 4 * x1;
    const uint8_t* p10 = row1 + 4 * x;
    const uint8_t* p11 = row1 + 4 * x1;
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

void PackNv12CpuScalar(const uint8_t* src, uint32_t pitch, uint32_t w, uint32_t h, uint8_t* dst) {
  for (uint32_t y = 0; y < h; ++y)
    PackLumaRowScalar(src + static_cast<size_t>(y) * pitch, 0, w, dst + static_cast<size_t>(y) * w);
  uint8_t* chroma = dst + static_cast<size_t>(w) * h;
  for (uint32_t y = 0; y < h; y += 2) {
    uint32_t y1 = y + 1 < h ? y + 1 : y;
    PackChromaRowScalar(src + static_cast<size_t>(y) * pitch, src + static_cast<size_t>(y1) * pitch,
                        0, w, chroma + static_cast<size_t>(y / 2) * w);
  }
}

void PackNv12Cpu(const uint8_t* src, uint32_t pitch, uint32_t w, uint32_t h, uint8_t* dst) {
  static const PackFn kernel = ChooseKernel();
  kernel(src, pitch, w, h, dst);
}
