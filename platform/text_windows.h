// UTF-8 <-> UTF-16 for the Windows seams: the shared code keeps paths and
// texts in UTF-8, the system's calls take wide strings.
#pragma once

#include <string>

namespace platform {

std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);

}  // namespace platform
