// Tests of the diagnostics compare texts with varying digits (times, dates,
// addresses) against a shape: '#' is a decimal digit, 'X' an upper-case
// hexadecimal digit, '?' any character, everything else itself.
#pragma once

#include <string>

namespace diag {

inline bool HasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool digit = c >= '0' && c <= '9';
    switch (shape[i]) {
      case '#':
        if (!digit) return false;
        break;
      case 'X':
        if (!digit && !(c >= 'A' && c <= 'F')) return false;
        break;
      case '?':
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

}  // namespace diag
