#include "gpu/beauty_kernels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr float kWhole[4] = {0, 0, 1, 1};

struct Image {
  Image(uint32_t w, uint32_t h, bool bgra) : bytes(static_cast<size_t>(w) * h * 4 + 64) {
    px = {bytes.data(), w, h, static_cast<size_t>(w) * 4, bgra};
  }
  uint8_t* At(uint32_t x, uint32_t y) { return px.data + y * px.pitch + 4 * x; }
  std::vector<uint8_t> bytes;
  BeautyPixels px;
};

// A skin-toned picture with a hard edge and some texture, so that every term
// of the composite (mask on and off, edges, detail) takes part.
Image TestPicture(uint32_t w, uint32_t h, bool bgra, unsigned seed) {
  Image img(w, h, bgra);
  std::srand(seed);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      int n = std::rand() % 17 - 8;
      bool skin = x < w * 2 / 3;
      int r = (skin ? 195 : 60) + n, g = (skin ? 150 : 90) + n + static_cast<int>(y % 7), b = (skin ? 130 : 160) + n;
      uint8_t* p = img.At(x, y);
      p[bgra ? 2 : 0] = static_cast<uint8_t>(r);
      p[1] = static_cast<uint8_t>(g);
      p[bgra ? 0 : 2] = static_cast<uint8_t>(b);
      p[3] = 255;
    }
  }
  return img;
}

int MaxDifference(Image& a, Image& b) {
  int worst = 0;
  for (uint32_t y = 0; y < a.px.height; ++y)
    for (uint32_t x = 0; x < a.px.width; ++x)
      for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(a.At(x, y)[c] - b.At(x, y)[c]));
  return worst;
}

TEST(SkinMask, ColoursOfTheFilter) {
  struct Case {
    int r, g, b;
    float mask;
    float tolerance;
  } cases[] = {
      {194, 150, 130, 1.0f, 0.0f},  // typical skin, box 1
      {240, 220, 210, 1.0f, 0.0f},  // bright skin, y 0.877, below the highlight fade
      {255, 255, 255, 0.0f, 0.0f},  // white
      {20, 12, 10, 0.0f, 0.0f},     // too dark, y 0.053
      {40, 25, 20, 0.96f, 0.005f},  // partly in the shadow fade
      {128, 128, 128, 0.0f, 0.0f},  // greys sit between the boxes
      {0, 0, 0, 0.0f, 0.0f},
      {200, 200, 200, 0.0f, 0.0f},
      {60, 90, 160, 0.0f, 0.0f},    // blue
  };
  for (const Case& c : cases)
    EXPECT_NEAR(SkinMask(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f), c.mask, c.tolerance)
        << c.r << "," << c.g << "," << c.b;
}

// Each pass: the fast code against the general code, over sizes where the
// fast code applies and some where it must step aside.
TEST(BeautyKernels, FastPathsMatchGeneralCode) {
  struct Size {
    uint32_t w, h;
  } sizes[] = {{64, 48}, {66, 34}, {65, 35}, {17, 16}};
  const float crops[][4] = {{0, 0, 1, 1}, {0.125f, 0.075f, 0.875f, 0.825f}};
  for (Size sz : sizes) {
    for (const auto& crop : crops) {
      for (float smooth : {0.0f, 45.0f, 100.0f}) {
        SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " crop " << crop[0] << " smooth " << smooth);
        BeautyConstants cb = MakeBeautyConstants({smooth, 30, 20, 40}, crop, sz.w, sz.h);
        Image input = TestPicture(sz.w, sz.h, true, sz.w);
        uint32_t lw = sz.w / 2, lh = sz.h / 2;
        Image downF(lw, lh, false), downG(lw, lh, false);
        BeautyDownRows(cb, input.px, downF.px, 0, lh, BeautyKernelPath::kFastest);
        BeautyDownRows(cb, input.px, downG.px, 0, lh, BeautyKernelPath::kGeneral);
        EXPECT_LE(MaxDifference(downF, downG), 1) << "down";
        Image hF(lw, lh, false), hG(lw, lh, false);
        BeautyBlurHRows(cb, downG.px, hF.px, 0, lh, BeautyKernelPath::kFastest);
        BeautyBlurHRows(cb, downG.px, hG.px, 0, lh, BeautyKernelPath::kGeneral);
        EXPECT_LE(MaxDifference(hF, hG), 1) << "blur h";
        Image vF(lw, lh, false), vG(lw, lh, false);
        BeautyBlurVRows(cb, hG.px, vF.px, 0, lh, BeautyKernelPath::kFastest);
        BeautyBlurVRows(cb, hG.px, vG.px, 0, lh, BeautyKernelPath::kGeneral);
        EXPECT_LE(MaxDifference(vF, vG), 1) << "blur v";
        Image compF(sz.w, sz.h, true), compG(sz.w, sz.h, true);
        BeautyCompRows(cb, input.px, vG.px, compF.px, 0, sz.h, BeautyKernelPath::kFastest);
        BeautyCompRows(cb, input.px, vG.px, compG.px, 0, sz.h, BeautyKernelPath::kGeneral);
        EXPECT_LE(MaxDifference(compF, compG), 1) << "comp";
      }
    }
  }
}

// Row bands, as the device's threads run them, give the same picture as one
// call over all rows.
TEST(BeautyKernels, RowBandsMatchOneCall) {
  BeautyConstants cb = MakeBeautyConstants({60, 30, 20, 30}, kWhole, 64, 48);
  Image input = TestPicture(64, 48, true, 7);
  Image low(32, 24, false);
  BeautyDownRows(cb, input.px, low.px, 0, 24);
  Image whole(64, 48, true), bands(64, 48, true);
  BeautyCompRows(cb, input.px, low.px, whole.px, 0, 48);
  for (uint32_t y : {0u, 1u, 5u, 20u, 47u}) {
    uint32_t end = y == 47 ? 48 : (y == 20 ? 47 : (y == 5 ? 20 : (y == 1 ? 5 : 1)));
    BeautyCompRows(cb, input.px, low.px, bands.px, y, end);
  }
  EXPECT_EQ(MaxDifference(whole, bands), 0);
}

TEST(BeautyKernels, AllStrengthsZeroCopyTheInput) {
  BeautyConstants cb = MakeBeautyConstants({0, 0, 0, 0}, kWhole, 40, 30);
  Image input = TestPicture(40, 30, true, 3);
  Image low(20, 15, false), blurred(20, 15, false), out(40, 30, true);
  BeautyDownRows(cb, input.px, low.px, 0, 15);
  BeautyBlurHRows(cb, low.px, blurred.px, 0, 15);
  EXPECT_EQ(MaxDifference(low, blurred), 0) << "radius 0 copies the layer";
  BeautyCompRows(cb, input.px, blurred.px, out.px, 0, 30);
  EXPECT_EQ(MaxDifference(input, out), 0);
}

TEST(BeautyKernels, HugeRadiusStillBlursWithClampedTaps) {
  BeautyConstants cb = MakeBeautyConstants({2000, 0, 0, 0}, kWhole, 64, 48);
  Image input = TestPicture(64, 48, false, 5);
  Image h(64, 48, false), ref(64, 48, false);
  BeautyBlurHRows(cb, input.px, h.px, 0, 48);
  BeautyBlurHRows(cb, input.px, ref.px, 0, 48, BeautyKernelPath::kGeneral);
  EXPECT_EQ(MaxDifference(h, ref), 0);
}

}  // namespace
