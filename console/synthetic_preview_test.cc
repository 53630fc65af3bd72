/*
 * Checks DrawSyntheticFrame's luma bands, bars and gradient at boundary pixels, and checks that
 * its chroma wave is the same in every chroma row. Y indexes luma by pixel; U and V index the
 * chroma plane by pair and by chroma row, where each chroma row is 960 bytes.
 */
#include "console/synthetic_preview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace console {

namespace {

class SyntheticFrame : public ::testing::Test {
 protected:
  std::vector<uint8_t> frame = std::vector<uint8_t>(kPreviewPictureWidth * kPreviewPictureHeight * 3 / 2);
  uint8_t Y(int x, int y) const { return frame[y * kPreviewPictureWidth + x]; }
  uint8_t U(int pair, int row) const { return frame[kPreviewPictureWidth * kPreviewPictureHeight + row * kPreviewPictureWidth + 2 * pair]; }
  uint8_t V(int pair, int row) const { return frame[kPreviewPictureWidth * kPreviewPictureHeight + row * kPreviewPictureWidth + 2 * pair + 1]; }
};

TEST_F(SyntheticFrame, BandsBarsAndGradient) {
  DrawSyntheticFrame(frame.data(), 0, 0);
  EXPECT_EQ(Y(500, 0), 240);
  EXPECT_EQ(Y(500, 37), 240);
  EXPECT_EQ(Y(500, 503), 240);
  EXPECT_EQ(Y(500, 539), 240);
  EXPECT_EQ(Y(0, 100), 240);    // bar at x 0..13
  EXPECT_EQ(Y(13, 100), 240);
  EXPECT_EQ(Y(260, 100), 240);  // next bar
  // Row 38 is the first row below the top band, row 502 is the last row above the bottom band, and
  // x 14 is the first pixel past bar 0.
  EXPECT_EQ(Y(14, 38), 170 * 14 / 960 + 40 * 38 / 540 + 24);
  EXPECT_EQ(Y(959, 502), 170 * 959 / 960 + 40 * 502 / 540 + 24);
  EXPECT_EQ(Y(100, 270), 170 * 100 / 960 + 40 * 270 / 540 + 24);
}

TEST_F(SyntheticFrame, BarsMoveLeftWithThePhase) {
  DrawSyntheticFrame(frame.data(), 0, 7);
  // (7 + x) mod 260 < 14: x 0..6 and 253..266
  EXPECT_EQ(Y(6, 100), 240);
  EXPECT_NE(Y(7, 100), 240);
  EXPECT_EQ(Y(253, 100), 240);
  EXPECT_EQ(Y(266, 100), 240);
  EXPECT_NE(Y(267, 100), 240);
}

TEST_F(SyntheticFrame, ChromaWaveIsTheSameInEveryRow) {
  DrawSyntheticFrame(frame.data(), 4, 0);
  for (int pair : {0, 87, 479}) {
    // The expected V repeats the drawing's own expression, so its truncation toward zero is
    // matched exactly.
    int v = static_cast<int>(std::sin((4 + pair) * 0.018) * 55 + 128);
    for (int row : {0, 134, 269}) {
      EXPECT_EQ(U(pair, row), 128);
      EXPECT_EQ(V(pair, row), v) << pair << " " << row;
    }
  }
}

}  // namespace

}  // namespace console
