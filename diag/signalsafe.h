// Helpers for code that may run inside a signal handler (the crash path):
// no allocation, no stdio, no locks. Text is built in fixed buffers and the
// local time comes from an offset taken before any crash could happen,
// because localtime_r may take the time-zone lock the crashed thread holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace diag {

struct CivilTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// The local time through localtime_r; for ordinary code.
CivilTime LocalTimeNow();

// Remembers the current distance of local time from UTC for
// LocalTimeNowSignalSafe. A daylight-saving change after this call shifts
// the crash-path time by that hour.
void CacheLocalTimeOffset();

// The local time from the wall clock plus the cached offset.
CivilTime LocalTimeNowSignalSafe();

// A text builder over a fixed buffer; what does not fit is dropped and the
// text stays terminated.
class SafeText {
 public:
  SafeText(char* buffer, size_t capacity);

  SafeText& Add(const char* text);
  SafeText& Add(const char* text, size_t length);
  SafeText& AddChar(char c);
  // Decimal, left-padded with zeros to width digits.
  SafeText& Dec(uint64_t value, int width = 0);
  SafeText& SignedDec(int64_t value);
  // Upper-case hexadecimal, left-padded with zeros to width digits.
  SafeText& Hex(uint64_t value, int width = 0);
  // A pointer as the Windows runtime's "%p" prints it: 16 upper-case
  // hexadecimal digits, so null is 0000000000000000.
  SafeText& Pointer(const void* p);

  const char* c_str() const { return buffer_; }
  size_t size() const { return length_; }
  bool truncated() const { return truncated_; }

 private:
  char* buffer_;
  size_t capacity_;
  size_t length_ = 0;
  bool truncated_ = false;
};

// Writes the whole buffer, retrying short writes and interruptions.
bool WriteAll(int fd, const void* data, size_t length);

}  // namespace diag
