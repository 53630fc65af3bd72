#include "platform/gfx/cpu/video_convert.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace gfx::cpu {
namespace {

bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

// The AVX2 rows give the scalar rows' bytes for every colour definition the
// processor takes (both matrices; studio, full and undefined YUV range; full
// and limited RGB), both byte orders, widths that end in every part of a
// vector, random codes and the extremes; nothing is written past the row.
TEST(VideoConvertRows, Avx2RowsGiveTheScalarBytes) {
  if (!HasAvx2()) GTEST_SKIP() << "the processor has no AVX2";
  std::vector<uint32_t> widths;
  for (uint32_t w = 1; w <= 40; ++w) widths.push_back(w);
  widths.push_back(1919);
  widths.push_back(1920);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  constexpr size_t kGuard = 64;
  for (uint32_t matrix : {0u, 1u}) {
    for (uint32_t nominal : {0u, 1u, 2u}) {
      for (uint32_t rgbRange : {0u, 1u}) {
        VideoProcessorColorSpace yuv, rgb;
        yuv.yCbCrMatrix = matrix;
        yuv.nominalRange = nominal;
        rgb.rgbRange = rgbRange;
        ColorConversion c = MakeConversion(yuv, rgb);
        for (Format format : {FORMAT_B8G8R8A8_UNORM, FORMAT_R8G8B8A8_UNORM}) {
          RgbLayout layout = LayoutOf(format);
          for (uint32_t w : widths) {
            SCOPED_TRACE(testing::Message() << "matrix " << matrix << " nominal " << nominal << " rgb range "
                                            << rgbRange << " format " << format << " width " << w);
            uint32_t even = (w + 1) & ~1u;
            std::vector<uint8_t> luma(w), chroma(even), yuy2(2 * even);
            for (uint8_t& v : luma) v = static_cast<uint8_t>(byte(rng));
            for (uint8_t& v : chroma) v = static_cast<uint8_t>(byte(rng));
            for (uint8_t& v : yuy2) v = static_cast<uint8_t>(byte(rng));
            // The extremes, where clamping decides.
            luma[0] = 0;
            luma[w - 1] = 255;
            chroma[0] = 255;
            yuy2[1] = 0;
            std::vector<uint8_t> scalar(4 * w + kGuard, 0xCD), vector(4 * w + kGuard, 0xCD);
            Nv12RowToRgbFrom(c, luma.data(), chroma.data(), 0, w, layout, scalar.data());
            Nv12RowToRgbAvx2(c, luma.data(), chroma.data(), w, layout, vector.data());
            EXPECT_EQ(scalar, vector) << "NV12";
            std::fill(scalar.begin(), scalar.end(), 0xCD);
            std::fill(vector.begin(), vector.end(), 0xCD);
            Yuy2RowToRgbFrom(c, yuy2.data(), 0, w, layout, scalar.data());
            Yuy2RowToRgbAvx2(c, yuy2.data(), w, layout, vector.data());
            EXPECT_EQ(scalar, vector) << "YUY2";
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace gfx::cpu
