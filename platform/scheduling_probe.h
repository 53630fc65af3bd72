// Whether the machine let a test's threads run. A thread of the probe wakes
// every millisecond and counts the times it woke more than one frame
// interval late: a thread delivering frames that is held back that long
// loses a frame, whatever it does. Rate checks mean something only when the
// probe saw (almost) no such hold-up.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

class SchedulingProbe {
 public:
  explicit SchedulingProbe(std::chrono::microseconds frameInterval);
  ~SchedulingProbe();
  SchedulingProbe(const SchedulingProbe&) = delete;
  SchedulingProbe& operator=(const SchedulingProbe&) = delete;

  // Hold-ups of at least one frame interval so far, each counted in the
  // frame intervals it lasted.
  int HeldBackFrames() const { return heldBackFrames_.load(); }

 private:
  const std::chrono::microseconds frameInterval_;
  std::atomic<bool> stop_{false};
  std::atomic<int> heldBackFrames_{0};
  std::thread thread_;
};
