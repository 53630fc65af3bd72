// Clocks of the program. NowSeconds is for frame timings; TickMs for the
// coarse timers (preview liveness, save delays) that must survive sleeps.
#pragma once

#include <cstdint>

double NowSeconds();
uint64_t TickMs();
void SleepMs(uint32_t ms);
