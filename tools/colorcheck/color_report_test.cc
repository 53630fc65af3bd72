/*
 * Pins down the verdict and summary rules with chosen sets of 24 differences. Each case runs
 * through Summarise and then Passes, showing that both limits and the above-three count are
 * strict, and that the 90th percentile picks the sorted value at index 21.
 */
#include "tools/colorcheck/color_report.h"

#include <gtest/gtest.h>

#include <vector>

namespace colorcheck {

namespace {

// n copies of v followed by tail; the nested calls build mixed sets such as 12 values of 2.75 then
// 12 of 3.25.
std::vector<double> Repeat(int n, double v, std::vector<double> tail = {}) {
  std::vector<double> d(n, v);
  d.insert(d.end(), tail.begin(), tail.end());
  return d;
}

TEST(ColorCheckVerdict, BothLimitsAreStrict) {
  struct Case {
    const char* what;
    std::vector<double> deltas;
    bool pass;
  } cases[] = {
      // mean 2.99 (23 x 2.860..., then 5.99): passes
      {"just below both", Repeat(23, (2.99 * 24 - 5.99) / 23, {5.99}), true},
      // values in quarters add up exactly: mean 3.00, largest 3.25
      {"mean at the limit", Repeat(12, 2.75, Repeat(12, 3.25)), false},
      {"largest at the limit", Repeat(23, 1.0, {6.0}), false},
  };
  for (const Case& c : cases) {
    Summary s = Summarise(c.deltas);
    EXPECT_EQ(Passes(s), c.pass) << c.what << ": mean " << s.mean << " largest " << s.largest;
  }
  // 12 * 2.75 + 12 * 3.25 = 33 + 39 = 72 and 72 / 24 = 3.0 with no rounding, so the failing case
  // really sits on the limit.
  EXPECT_EQ(Summarise(Repeat(12, 2.75, Repeat(12, 3.25))).mean, 3.0);
}

TEST(ColorCheckVerdict, CountAboveThreeIsStrictAndP90IsTheTwentySecondValue) {
  std::vector<double> d;
  // Values 0, 0.25, ..., 5.75; index 12 already holds 3.0.
  for (int i = 0; i < kPatchCount; ++i) d.push_back(i * 0.25);  // 0 .. 5.75
  d[12] = 3.0;  // exactly 3 is not counted
  Summary s = Summarise(d);
  int expected = 0;
  for (double v : d) expected += v > 3.0;
  EXPECT_EQ(s.above, expected);
  // Indices 13 to 23 hold 3.25 to 5.75, which is 11 values.
  EXPECT_EQ(s.above, 11);  // 3.25 .. 5.75
  EXPECT_EQ(s.p90, 5.25);  // sorted index 21
}

}  // namespace

}  // namespace colorcheck
