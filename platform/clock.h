// Clocks of the program. NowSeconds is for frame timings; TickMs for the
// coarse timers (preview liveness, save delays) that must survive sleeps.
#pragma once

#include <cstdint>

namespace platform {

double NowSeconds();
uint64_t TickMs();
void SleepMs(uint32_t ms);

// Wall-clock time of day in the local time zone, for time-stamped log lines.
struct LocalClockTime {
  int hour, minute, second, millisecond;
};
LocalClockTime LocalClockNow();

}  // namespace platform
