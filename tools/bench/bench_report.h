// The pieces of beauty_bench that do not need a device: the synthetic frame
// and the report with its verdict.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr uint32_t kBenchWidth = 1920;
constexpr uint32_t kBenchHeight = 1080;
constexpr uint32_t kBenchPitch = kBenchWidth * 4;
// Frames measured when no duration is given, and the warm-up before them.
constexpr size_t kBenchFrames = 600;
constexpr int kBenchWarmupFrames = 30;
// The 60 fps budget, and the p99 that leaves headroom.
constexpr double kBenchBudgetMs = 16.6;
constexpr double kBenchComfortMs = 8.3;

// The skin-toned gradient under a diagonal noise pattern, BGRA, rows of
// kBenchPitch bytes.
void FillBenchFrame(std::vector<uint8_t>* bgra);

// The report for a list of frame times in milliseconds (at least one): its
// four lines, and the exit code (0 when p99 is within the budget, else 2).
struct BenchReport {
  std::string text;
  int exitCode;
};
BenchReport MakeBenchReport(const std::vector<double>& frameMs);

}  // namespace bench
