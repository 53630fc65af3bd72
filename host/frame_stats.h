// Per-frame timings of the frame loop and the producer report printed at the
// end of a run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

constexpr size_t kMaxTimingSamples = 60000;   // bounds memory on long runs
constexpr size_t kWarmUpFrames = 30;          // left out of the steady state

class FrameStats {
 public:
  FrameStats();

  // A finished frame that took ms milliseconds.
  void AddFrame(double ms);
  // A frame that counts as delivered but was not timed (troubleshooting mode).
  void CountUntimedFrame() { ++frames_; }

  uint64_t frames() const { return frames_; }
  double average() const;
  double maximum() const { return max_; }
  const std::vector<double>& samples() const { return samples_; }
  std::vector<double> SteadyStateSamples() const;

  // The console report, lines ending in "\n", beginning with a blank line.
  std::string Report(double elapsedSeconds) const;
  // The one-line log summary.
  std::string LogSummary() const;

 private:
  uint64_t frames_ = 0;
  std::vector<double> samples_;
  double sum_ = 0.0;
  double max_ = 0.0;
};

}  // namespace host
