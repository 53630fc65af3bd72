/*
 * Checks Percentile against hand-worked ranks on descending input, on empty and one-element lists,
 * and checks that the caller's list keeps its order.
 */
#include "diag/percentile.h"

#include <gtest/gtest.h>

#include <vector>

namespace diag {

namespace {

std::vector<double> OneToN(int n) {
  std::vector<double> v;
  for (int i = n; i >= 1; --i) v.push_back(i);  // unsorted on purpose
  return v;
}

TEST(Percentile, NearestRankWithHalvesRoundedUp) {
  std::vector<double> hundred = OneToN(100);
  // For 100 samples and q = 0.5: 99 × 0.5 + 0.5 = 50.0, so index 50, value 51.
  struct { double q; double expected; } cases[] = {
      {0.5, 51}, {0.95, 95}, {0.99, 99}, {1.0, 100}, {0.0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Percentile(hundred, c.q), c.expected) << c.q;
  EXPECT_EQ(hundred.front(), 100) << "the caller's list must not be reordered";
}

TEST(Percentile, EmptyIsZeroAndSingleIsItself) {
  EXPECT_EQ(Percentile({}, 0.5), 0.0);
  EXPECT_EQ(Percentile({7.25}, 0.99), 7.25);
}

TEST(Percentile, EvenCountMedianIsUpperMiddle) {
  EXPECT_EQ(Percentile({4, 1, 3, 2}, 0.5), 3);
}

TEST(Percentile, NinetiethOfTwentyFourIsIndex21) {
  std::vector<double> v = OneToN(24);
  // 23 × 0.9 + 0.5 = 21.2 truncates to index 21, whose value is 22.
  EXPECT_EQ(Percentile(v, 0.9), 22);
}

}  // namespace

}  // namespace diag
