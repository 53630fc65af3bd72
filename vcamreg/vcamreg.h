// Whether the camera filter next to the program is registered, and, when it
// is not, asking the user once and registering it with our regsvr32.
#pragma once

#include <string>

namespace vcamreg {

// True when the filter is registered at the end: already from the library
// next to this program, or by the registration started here. Prints and logs
// what happened otherwise. May block for the prompt (30 s) and regsvr32 (20 s).
bool EnsureVcamRegistered();

// True when the filter's class key exists; the stored path is not compared.
bool IsVcamRegistered();

// The library next to the program.
std::string VcamLibraryPath();

constexpr int kPromptTimeoutMs = 30000;
constexpr int kRegistrationWaitMs = 20000;

}  // namespace vcamreg
