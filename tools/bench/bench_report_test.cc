/*
 * Checks the bench frame at four pixels against values worked out by hand, and checks the report's
 * exact text and verdict. A run of 1..600 ms in shuffled order fixes every figure in the text.
 * Lists of ten equal times then put p99 on either side of both limits and exactly on the budget.
 */
#include "tools/bench/bench_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace bench {

namespace {

TEST(BenchFrame, SyntheticPattern) {
  std::vector<uint8_t> f;
  FillBenchFrame(&f);
  // The buffer is 1920*4*1080 = 8294400 bytes.
  ASSERT_EQ(f.size(), 8294400u);
  struct Case {
    uint32_t x, y;
    uint8_t b, g, r;
  } cases[] = {
      {0, 0, 112, 142, 182},      // noise -8
      {1, 0, 117, 147, 187},      // noise -3
      {0, 1, 123, 153, 193},      // noise 3
      {1919, 1079, 159, 179, 209},  // the ends of the gradients, noise 0
  };
  for (const Case& c : cases) {
    // The noise at (0,0) is 0 mod 16 minus 8, which is -8, so blue is 120-8 = 112. At (1919,1079)
    // the sum 5*1919+11*1079 = 21464 is 8 mod 16, so the noise is 0, and blue is 1079*40/1080 =
    // 39.96, truncated to 39, plus 120, which is 159.
    const uint8_t* px = &f[(static_cast<size_t>(c.y) * kBenchWidth + c.x) * 4];
    EXPECT_EQ(px[0], c.b) << c.x << "," << c.y;
    EXPECT_EQ(px[1], c.g) << c.x << "," << c.y;
    EXPECT_EQ(px[2], c.r) << c.x << "," << c.y;
    EXPECT_EQ(px[3], 255);
  }
}

TEST(BenchReport, LinesPercentilesAndVerdicts) {
  // 600 frames of 1..600 ms in random order: p50 301, p95 570, p99 594.
  std::vector<double> ms;
  for (int i = 1; i <= 600; ++i) ms.push_back(i);
  std::shuffle(ms.begin(), ms.end(), std::mt19937(1));
  BenchReport r = MakeBenchReport(ms);
  EXPECT_EQ(r.text,
            "\n===== 1920×1080 美颜→NV12→读回，600 帧 =====\n"
            "avg 300.50 ms   p50 301.00   p95 570.00   p99 594.00   max 600.00 ms\n"
            "换算吞吐 3.3 fps（按 avg）/ 1.7 fps（按 p99）\n"
            "判据：p99 ≤ 16.6ms（60fps 预算）→ FAIL；p99 ≤ 8.3ms（有富余）→ 无富余\n");
  EXPECT_EQ(r.exitCode, 2);

  struct Case {
    double p99;
    const char* verdict;
    int exitCode;
  } cases[] = {
      {9.0, "→ PASS；p99 ≤ 8.3ms（有富余）→ 无富余\n", 0},
      {17.0, "→ FAIL；p99 ≤ 8.3ms（有富余）→ 无富余\n", 2},
      {8.0, "→ PASS；p99 ≤ 8.3ms（有富余）→ PASS\n", 0},
      {16.6, "→ PASS；p99 ≤ 8.3ms（有富余）→ 无富余\n", 0},
  };
  // Every percentile of ten equal times is that time, so p99 equals c.p99. The 9.0 case is within
  // the budget but outside the comfort limit, and the 16.6 case tests the inclusive limit of the
  // budget check.
  for (const Case& c : cases) {
    BenchReport v = MakeBenchReport(std::vector<double>(10, c.p99));
    EXPECT_NE(v.text.find(c.verdict), std::string::npos) << c.p99 << "\n" << v.text;
    EXPECT_EQ(v.exitCode, c.exitCode) << c.p99;
  }
}

}  // namespace

}  // namespace bench
