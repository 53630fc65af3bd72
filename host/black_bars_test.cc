/*
 * Checks the bar detector's thresholds and the crop window's arithmetic on synthetic luma planes.
 * Plane builds a grey frame with optional row padding, and Bars paints limited-range black runs
 * into its rows. Each case compares the detector's result and outputs, including that the outputs
 * stay untouched when nothing is found.
 */
#include "host/black_bars.h"

#include <gtest/gtest.h>

#include <vector>

namespace host {

namespace {

// A grey luma plane with black runs at the edges of the three sampled rows.
struct Plane {
  uint32_t width, height;
  size_t stride;
  std::vector<uint8_t> bytes;

  // The stride is the width plus padding, so the detector is tested with a row pitch larger than
  // the width; all bytes start at 120, well above the black threshold.
  Plane(uint32_t w, uint32_t h, size_t padding = 0) : width(w), height(h), stride(w + padding), bytes(stride * h, 120) {}

  // Every row is painted, not only the three the detector samples.
  void Bars(int left, int right) {
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* row = &bytes[y * stride];
      for (int x = 0; x < left; ++x) row[x] = 16;
      for (int x = 0; x < right; ++x) row[width - 1 - x] = 16;
    }
  }
};

TEST(DetectSideBars, Thresholds) {
  struct Case {
    uint32_t w, h;
    int left, right;
    bool found;
    int expectLeft, expectRight;
  } cases[] = {
      {1920, 1080, 240, 240, true, 240, 240},
      {1920, 1080, 240, 300, true, 240, 300},  // difference 60 <= 64
      {1920, 1080, 240, 310, false, 0, 0},     // difference 70 > 64
      {1920, 1080, 70, 70, false, 0, 0},       // below 1920/25 = 76
      {1920, 1080, 76, 76, true, 76, 76},
      {1920, 1080, 700, 640, false, 0, 0},     // both runs stop at W/3 = 640; together above W/2
      {1920, 1080, 0, 0, false, 0, 0},
      {63, 64, 10, 10, false, 0, 0},           // too narrow to look at
      {64, 63, 10, 10, false, 0, 0},
      {64, 64, 10, 10, true, 10, 10},
  };
  for (const Case& c : cases) {
    // 32 bytes of padding make the stride differ from the width in every case.
    Plane p(c.w, c.h, 32);
    p.Bars(c.left, c.right);
    // The -1 sentinels show whether the detector wrote to its outputs.
    int left = -1, right = -1;
    EXPECT_EQ(DetectSideBars(p.bytes.data(), p.stride, c.w, c.h, &left, &right), c.found)
        << c.w << "x" << c.h << " bars " << c.left << "/" << c.right;
    if (c.found) {
      EXPECT_EQ(left, c.expectLeft);
      EXPECT_EQ(right, c.expectRight);
    } else {
      EXPECT_EQ(left, -1) << "outputs must stay untouched when nothing is found";
    }
  }
}

TEST(DetectSideBars, SmallestRunOfTheThreeRowsCounts) {
  Plane p(1920, 1080);
  p.Bars(240, 240);
  // Row 2H/3 is row 720 of 1080; brightening its left run makes that row's left run 0, so the
  // minimum falls below the 76 px bar minimum and detection fails.
  uint8_t* row = &p.bytes[(2 * 1080 / 3) * p.stride];
  for (int x = 0; x < 240; ++x) row[x] = 200;  // row 2H/3 is bright at the left
  int left = 0, right = 0;
  EXPECT_FALSE(DetectSideBars(p.bytes.data(), p.stride, 1920, 1080, &left, &right));
  // A null plane is rejected before any row is read.
  EXPECT_FALSE(DetectSideBars(nullptr, 1920, 1920, 1080, &left, &right));
}

TEST(CropForBars, CentredWindowWithFrameAspect) {
  CropWindow w = CropForBars(1920, 1080, 240, 240);
  EXPECT_FLOAT_EQ(w.left, 0.125f);
  EXPECT_FLOAT_EQ(w.top, 0.075f);
  EXPECT_FLOAT_EQ(w.right, 0.875f);
  EXPECT_FLOAT_EQ(w.bottom, 0.825f);

  CropWindow none = CropForBars(1920, 1080, 0, 0);
  EXPECT_FLOAT_EQ(none.left, 0.0f);
  EXPECT_FLOAT_EQ(none.top, 0.0f);
  EXPECT_FLOAT_EQ(none.right, 1.0f);
  EXPECT_FLOAT_EQ(none.bottom, 1.0f);

  CropWindow uneven = CropForBars(1920, 1080, 240, 300);  // content 1380 starts at 240
  // Content of 1380 is narrower than 1920, so the window stays 1380 wide with x0 = 240 and right
  // edge 240 + 1380 = 1620.
  EXPECT_FLOAT_EQ(uneven.left, 240.0f / 1920);
  EXPECT_FLOAT_EQ(uneven.right, 1620.0f / 1920);
}

}  // namespace

}  // namespace host
