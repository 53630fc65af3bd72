// Readers for the BEAUTY_* and GLOWLENS_* environment switches. Each reader
// keeps the exact rule of its switch, because users set them by hand and
// "BEAUTY_NOSHM=0" must keep meaning "off".
#pragma once

#include <string>

namespace platform {

// Set when the value has 1 to 7 characters and begins with "1". The original
// program read these into an 8-byte buffer, so a longer value counts as unset.
bool EnvSwitchOn(const char* name);

// Set when the variable exists at all, whatever its value (also "" or "0").
bool EnvExists(const char* name);

// Whole number read like the C runtime's atoi from a value of at most 15
// characters; 0 when the variable is absent or longer.
int EnvInt(const char* name);

// The value when it is non-empty and at most 519 characters, else "".
std::string EnvText(const char* name);

}  // namespace platform
