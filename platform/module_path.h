// The file of the module (program or library) this code is linked into.
#pragma once

#include <string>

namespace platform {

// The full, resolved path; empty when it cannot be found.
std::string ThisModulePath();

}  // namespace platform
