// The GPU components' last-failure texts: at most 255 characters (the
// original buffers held 256 wide characters with the terminator); a longer
// message is cut at a character boundary.
#pragma once

#include <string>

namespace gpu {

constexpr size_t kErrorTextMaxChars = 255;

void SetErrorText(std::string* text, const std::string& message);

}  // namespace gpu
