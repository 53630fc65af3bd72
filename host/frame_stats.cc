/*
 * Collects per-frame times and formats them as report lines. AddFrame counts every frame in the
 * total, sum and maximum, but keeps individual samples only up to kMaxTimingSamples, so
 * percentiles describe at most that many early frames. The steady-state set drops the first
 * kWarmUpFrames samples.
 */
#include "host/frame_stats.h"

#include <cstdio>

#include "diag/percentile.h"

namespace host {

namespace {

// Lines longer than 255 characters are cut off by snprintf.
std::string Format(const char* format, auto... args) {
  char line[256];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

// Percentile 1.0 is the largest kept sample. It can be below max_ once samples stop being kept.
std::string PercentileLine(const char* label, const std::vector<double>& s) {
  return Format("%s  n=%zu  p50 %.2f  p95 %.2f  p99 %.2f  max %.2f ms\n", label, s.size(), diag::Percentile(s, 0.5),
                diag::Percentile(s, 0.95), diag::Percentile(s, 0.99), diag::Percentile(s, 1.0));
}

}  // namespace

FrameStats::FrameStats() { samples_.reserve(kMaxTimingSamples); }

void FrameStats::AddFrame(double ms) {
  ++frames_;
  sum_ += ms;
  if (ms > max_) max_ = ms;
  if (samples_.size() < kMaxTimingSamples) samples_.push_back(ms);
}

// With zero frames the average is 0 rather than a division by zero.
double FrameStats::average() const { return frames_ ? sum_ / static_cast<double>(frames_) : 0.0; }

std::vector<double> FrameStats::SteadyStateSamples() const {
  // When there are too few samples, the steady set falls back to all of them, warm-up frames
  // included.
  if (samples_.size() <= kWarmUpFrames) return samples_;
  return std::vector<double>(samples_.begin() + kWarmUpFrames, samples_.end());
}

std::string FrameStats::Report(double elapsedSeconds) const {
  // For example, 300 frames over 10 s gives 30.0 fps. A non-positive elapsed time reports 0.
  const double fps = elapsedSeconds > 0.0 ? static_cast<double>(frames_) / elapsedSeconds : 0.0;
  std::string out = "\n===== 生产端 =====\n";
  out += Format("投递帧   %llu 帧（%.1f fps）\n", static_cast<unsigned long long>(frames_), fps);
  out += Format("读回+打包 avg %.2f ms / max %.2f ms\n", average(), max_);
  out += PercentileLine("全部帧", samples_);
  out += PercentileLine("稳态帧", SteadyStateSamples());
  return out;
}

std::string FrameStats::LogSummary() const {
  std::vector<double> steady = SteadyStateSamples();
  return Format("结束：帧 %llu，avg %.2f，稳态 p50 %.2f p95 %.2f p99 %.2f max %.2f",
                static_cast<unsigned long long>(frames_), average(), diag::Percentile(steady, 0.5),
                diag::Percentile(steady, 0.95), diag::Percentile(steady, 0.99), diag::Percentile(steady, 1.0));
}

}  // namespace host
