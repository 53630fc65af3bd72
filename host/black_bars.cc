/*
 * Finds dark vertical bars at the left and right of a luma plane and turns them into a normalised
 * crop window. DetectSideBars measures, in three sample rows, how far dark pixels reach in from
 * each edge and keeps the smallest reach per side. It accepts the pair only if both bars are wide
 * enough, similar in width and together at most half the frame. CropForBars then sizes a window
 * over the content that keeps the frame's aspect ratio.
 */
#include "host/black_bars.h"

#include <algorithm>
#include <cstdlib>

namespace host {

namespace {

// A margin above limited-range black, so noisy bar pixels still count as black.
constexpr uint8_t kBlackBelow = 24;  // limited-range black is 16
constexpr uint32_t kMinFrameSide = 64;
constexpr double kTopShareOfVerticalCut = 0.3;

struct Runs {
  uint32_t left, right;
};

Runs BlackRuns(const uint8_t* row, uint32_t width) {
  // Each run stops at a third of the width, so a 1920-wide row caps each side at 640.
  const uint32_t limit = width / 3;
  Runs r{0, 0};
  while (r.left < limit && row[r.left] < kBlackBelow) ++r.left;
  while (r.right < limit && row[width - 1 - r.right] < kBlackBelow) ++r.right;
  return r;
}

}  // namespace

bool DetectSideBars(const uint8_t* luma, size_t rowStride, uint32_t width, uint32_t height, int* left, int* right) {
  if (!luma || width < kMinFrameSide || height < kMinFrameSide) return false;
  const uint32_t rows[3] = {height / 3, height / 2, 2 * height / 3};
  uint32_t minLeft = width, minRight = width;
  for (uint32_t y : rows) {
    Runs r = BlackRuns(luma + static_cast<size_t>(y) * rowStride, width);
    minLeft = std::min(minLeft, r.left);
    minRight = std::min(minRight, r.right);
  }
  // For 1920 wide, bars must be at least 76 px and differ by at most 64 px. For a 64-wide frame
  // the bar minimum is 2 and the difference floor of 4 applies.
  const uint32_t minBar = width / 25;
  const int maxDifference = std::max<int>(4, static_cast<int>(width / 30));
  const bool found = minLeft >= minBar && minRight >= minBar &&
                     std::abs(static_cast<int>(minLeft) - static_cast<int>(minRight)) <= maxDifference &&
                     minLeft + minRight <= width / 2;
  if (!found) return false;
  *left = static_cast<int>(minLeft);
  *right = static_cast<int>(minRight);
  return true;
}

CropWindow CropForBars(uint32_t width, uint32_t height, int left, int right) {
  const double W = width, H = height;
  const double content = W - left - right;
  // Example 1920x1080 with 240/240: content 1440, window 1440x810, x0 240, y0 (1080-810)*0.3 = 81,
  // giving 0.125, 0.075, 0.875, 0.825.
  double ww = content, wh = content * H / W;
  // True only when content exceeds W, that is with negative bar widths; the whole frame is then
  // used.
  if (content / H > W / H) {
    ww = W;
    wh = H;
  }
  const double x0 = (content - ww) * 0.5 + left;
  const double y0 = (H - wh) * kTopShareOfVerticalCut;
  return CropWindow{static_cast<float>(x0 / W), static_cast<float>(y0 / H), static_cast<float>((x0 + ww) / W),
                    static_cast<float>((y0 + wh) / H)};
}

}  // namespace host
