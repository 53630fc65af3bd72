#include "platform/com/com.h"

namespace {
constexpr int kGuidChars = 38;
}

std::string GuidToString(const GUID& guid) {
  WCHAR wide[kGuidChars + 1];
  if (StringFromGUID2(guid, wide, kGuidChars + 1) == 0) return {};
  // The braced form is plain ASCII.
  return std::string(wide, wide + kGuidChars);
}
