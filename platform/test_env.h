// What tests need of the process environment on every platform: setting
// variables, a fresh folder of their own, the process id.
#pragma once

#include <string>

namespace platform {

void SetTestEnv(const char* name, const char* value);
void UnsetTestEnv(const char* name);
// A new, empty folder under the temporary folder, named from prefix; empty on failure.
std::string MakeTestFolder(const char* prefix);
unsigned long TestProcessId();

}  // namespace platform
