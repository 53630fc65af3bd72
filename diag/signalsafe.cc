/*
 * Gives the crash path what it needs without allocation or library formatting. The local time
 * comes from the wall clock plus a UTC offset that CacheLocalTimeOffset stored earlier, so until
 * that call runs the signal-safe time is UTC. SafeText appends bytes and hand-converted digits
 * into a caller's buffer, and WriteAll finishes partial writes. LocalTimeNow is the ordinary
 * localtime_r path.
 */
#include "diag/signalsafe.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace diag {

namespace {

// Atomic so the crash path reads the offset without a lock; in this file only CacheLocalTimeOffset
// stores it.
std::atomic<long> g_utcOffsetSeconds{0};

constexpr int64_t kSecondsPerDay = 86400;

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's
// days-to-civil algorithm).
void CivilFromDays(int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  // mp counts months from March: 0–9 are March–December, and 10 and 11 are January and February.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February fall in the next calendar year of a March-based year, hence the added
  // one.
  year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

CivilTime LocalTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  localtime_r(&ts.tv_sec, &local);
  CivilTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

void CacheLocalTimeOffset() {
  tzset();
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // tm_gmtoff is seconds east of UTC, so it is added to UTC seconds later.
  g_utcOffsetSeconds.store(local.tm_gmtoff);
}

CivilTime LocalTimeNowSignalSafe() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t seconds = static_cast<int64_t>(ts.tv_sec) + g_utcOffsetSeconds.load();
  int64_t days = seconds / kSecondsPerDay;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For
  // example, seconds = -1 gives days 0 and inDay -1, which becomes day -1 at 86399.
  int64_t inDay = seconds % kSecondsPerDay;
  if (inDay < 0) {
    inDay += kSecondsPerDay;
    --days;
  }
  CivilTime t;
  CivilFromDays(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(inDay / 3600);
  t.minute = static_cast<int>(inDay / 60 % 60);
  t.second = static_cast<int>(inDay % 60);
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

SafeText::SafeText(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
  if (capacity_ > 0) buffer_[0] = '\0';
}

SafeText& SafeText::Add(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // Stops one byte short of capacity so the terminator always fits; a capacity of 0 writes
    // nothing at all.
    if (length_ + 1 >= capacity_) {
      truncated_ = true;
      break;
    }
    buffer_[length_++] = text[i];
  }
  if (capacity_ > 0) buffer_[length_] = '\0';
  return *this;
}

SafeText& SafeText::Add(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return Add(text, n);
}

SafeText& SafeText::AddChar(char c) { return Add(&c, 1); }

SafeText& SafeText::Dec(uint64_t value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
  while (n > 0) AddChar(digits[--n]);
  return *this;
}

SafeText& SafeText::SignedDec(int64_t value) {
  if (value < 0) {
    AddChar('-');
    // Negating in unsigned arithmetic keeps INT64_MIN from overflowing.
    return Dec(0 - static_cast<uint64_t>(value));
  }
  return Dec(static_cast<uint64_t>(value));
}

SafeText& SafeText::Hex(uint64_t value, int width) {
  static const char kDigits[] = "0123456789ABCDEF";
  char digits[24];
  int n = 0;
  do {
    digits[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
  while (n > 0) AddChar(digits[--n]);
  return *this;
}

SafeText& SafeText::Pointer(const void* p) { return Hex(reinterpret_cast<uintptr_t>(p), 16); }

bool WriteAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-byte write would loop forever, so it counts as failure; this branch sets no errno.
    if (n == 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace diag
