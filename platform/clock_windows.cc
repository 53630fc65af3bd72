/*
 * Windows versions of the same calls: the performance counter divided by its frequency,
 * GetTickCount64, Sleep, and the fields of GetLocalTime.
 */
#include <windows.h>

#include "platform/clock.h"

namespace platform {

double NowSeconds() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  // The quotient is seconds since an arbitrary start, so only differences between calls mean
  // anything.
  return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

uint64_t TickMs() { return GetTickCount64(); }

void SleepMs(uint32_t ms) { Sleep(ms); }

LocalClockTime LocalClockNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return {t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

}  // namespace platform
