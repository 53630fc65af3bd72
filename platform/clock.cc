/*
 * POSIX versions of the clock calls: a monotonic clock in seconds for frame timings, a boot-time
 * clock in milliseconds that keeps counting through suspend, a plain sleep, and the wall clock
 * split into local time-of-day fields.
 */
#include "platform/clock.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace platform {

double NowSeconds() {
  timespec ts{};
  // CLOCK_MONOTONIC is not moved by wall-clock changes, so differences between two readings stay
  // valid.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint64_t TickMs() {
  // CLOCK_BOOTTIME keeps counting during suspend, like the system tick.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  // Whole seconds become milliseconds and the nanoseconds are truncated: 5 s and 250000000 ns give
  // 5250.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

LocalClockTime LocalClockNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  localtime_r(&ts.tv_sec, &local);
  return {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)};
}

}  // namespace platform
