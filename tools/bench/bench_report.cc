/*
 * Builds the synthetic 1920x1080 BGRA bench frame and turns a list of frame times into the report
 * text and its exit code. FillBenchFrame gives each pixel three gradients, blue and red down the
 * rows and green across the columns, plus one diagonal noise value shared by the three channels.
 * MakeBenchReport takes the mean and the percentiles from diag::Percentile and formats four lines,
 * and its verdict rests on p99 alone.
 */
#include "tools/bench/bench_report.h"

#include <algorithm>
#include <cstdio>

#include "diag/percentile.h"

namespace bench {

namespace {

// The noise: ((5x + 11y) mod 16) - 8, the same in the three channels.
int Noise(uint32_t x, uint32_t y) { return static_cast<int>((5 * x + 11 * y) % 16) - 8; }

// The quotient is taken in float and truncated toward zero before the noise is added, and only
// then clamped. For example, green at x=1919 gives 1919*30/1920 = 29.98, plus 150 is 179.98,
// truncated to 179, and with noise 0 the channel is 179.
uint8_t Channel(uint32_t numerator, uint32_t span, int base, int noise) {
  int v = static_cast<int>(static_cast<float>(numerator) / static_cast<float>(span) + static_cast<float>(base));
  return static_cast<uint8_t>(std::clamp(v + noise, 0, 255));
}

}  // namespace

void FillBenchFrame(std::vector<uint8_t>* bgra) {
  bgra->assign(static_cast<size_t>(kBenchPitch) * kBenchHeight, 0);
  for (uint32_t y = 0; y < kBenchHeight; ++y) {
    uint8_t* row = bgra->data() + static_cast<size_t>(y) * kBenchPitch;
    for (uint32_t x = 0; x < kBenchWidth; ++x) {
      int n = Noise(x, y);
      uint8_t* px = row + 4 * x;
      px[0] = Channel(y * 40, kBenchHeight, 120, n);
      px[1] = Channel(x * 30, kBenchWidth, 150, n);
      px[2] = Channel(y * 20, kBenchHeight, 190, n);
      px[3] = 255;
    }
  }
}

BenchReport MakeBenchReport(const std::vector<double>& frameMs) {
  double sum = 0;
  for (double ms : frameMs) sum += ms;
  // The list must hold at least one time, or this divides by zero; beauty_bench stops before
  // calling here when it has measured nothing.
  double avg = sum / static_cast<double>(frameMs.size());
  double p50 = diag::Percentile(frameMs, 0.5), p95 = diag::Percentile(frameMs, 0.95);
  double p99 = diag::Percentile(frameMs, 0.99), max = diag::Percentile(frameMs, 1.0);
  char buf[512];
  std::string text;
  std::snprintf(buf, sizeof buf, "\n===== 1920×1080 美颜→NV12→读回，%zu 帧 =====\n", frameMs.size());
  text += buf;
  std::snprintf(buf, sizeof buf, "avg %.2f ms   p50 %.2f   p95 %.2f   p99 %.2f   max %.2f ms\n", avg, p50, p95, p99,
                max);
  text += buf;
  std::snprintf(buf, sizeof buf, "换算吞吐 %.1f fps（按 avg）/ %.1f fps（按 p99）\n", 1000.0 / avg, 1000.0 / p99);
  text += buf;
  // The budget check includes its limit, so a p99 of exactly 16.6 ms passes with exit code 0, and
  // anything above it returns 2. The comfort check uses the same inclusive rule at 8.3 ms.
  bool withinBudget = p99 <= kBenchBudgetMs;
  std::snprintf(buf, sizeof buf, "判据：p99 ≤ 16.6ms（60fps 预算）→ %s；p99 ≤ 8.3ms（有富余）→ %s\n",
                withinBudget ? "PASS" : "FAIL", p99 <= kBenchComfortMs ? "PASS" : "无富余");
  text += buf;
  return {text, withinBudget ? 0 : 2};
}

}  // namespace bench
