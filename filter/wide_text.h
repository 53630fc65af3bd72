// The filter's names are WCHAR strings, as the system's text parameters and
// structure fields are.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "platform/com/com.h"

namespace filter {

inline bool WideEqual(const WCHAR* a, const WCHAR* b) { return std::basic_string_view<WCHAR>(a) == b; }

// Copies src into a field of `capacity` characters, cut to fit, always terminated.
inline void CopyWideTruncated(WCHAR* dst, size_t capacity, const WCHAR* src) {
  const std::basic_string_view<WCHAR> text(src);
  const size_t n = text.size() < capacity ? text.size() : capacity - 1;
  text.copy(dst, n);
  dst[n] = 0;
}

// The pin's name and id.
inline constexpr WCHAR kPinName[] = WIDE("Output");

}  // namespace filter
