/*
 * Counts late wake-ups on a thread of its own. thread_ is declared last, so every other member is
 * set before the thread starts, and the destructor stops the thread and joins it.
 */
#include "platform/scheduling_probe.h"

namespace {
constexpr auto kTick = std::chrono::milliseconds(1);
}

SchedulingProbe::SchedulingProbe(std::chrono::microseconds frameInterval)
    : frameInterval_(frameInterval), thread_([this] {
        auto last = std::chrono::steady_clock::now();
        while (!stop_) {
          std::this_thread::sleep_for(kTick);
          const auto now = std::chrono::steady_clock::now();
          // Adds whole frame intervals elapsed: with a 33 ms interval, a wake 70 ms after the last
          // adds 2, and a normal 1 ms wake adds 0.
          heldBackFrames_ += static_cast<int>((now - last) / frameInterval_);
          last = now;
        }
      }) {}

SchedulingProbe::~SchedulingProbe() {
  stop_ = true;
  thread_.join();
}
