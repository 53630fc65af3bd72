#include "platform/numparse.h"

#include <cctype>
#include <climits>
#include <clocale>
#include <cstdlib>

namespace platform {

int ParseIntLikeAtoi(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) return static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

double ParseDoubleLikeAtof(const char* text) {
  if (!text) return 0.0;
  // strtod follows the C locale here: the program never calls setlocale for
  // numbers, so "." is always the decimal point.
  return std::strtod(text, nullptr);
}

}  // namespace platform
