/*
 * Windows versions of the test environment calls, using the C runtime's environment and numbered
 * folders under the system temporary folder.
 */
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/test_env.h"

namespace platform {

void SetTestEnv(const char* name, const char* value) { _putenv_s(name, value); }

// An empty value removes the variable from the C runtime's environment.
void UnsetTestEnv(const char* name) { _putenv_s(name, ""); }

std::string MakeTestFolder(const char* prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return {};
  // Tries names of the form prefix_pid_n for n from 0 to 999. create_directory returns false for a
  // name that already exists, so the first name that is free wins.
  for (unsigned n = 0; n < 1000; ++n) {
    const std::filesystem::path folder =
        base / (std::string(prefix) + "_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(n));
    // generic_string gives forward slashes.
    if (std::filesystem::create_directory(folder, error)) return folder.generic_string();
  }
  return {};
}

unsigned long TestProcessId() { return GetCurrentProcessId(); }

}  // namespace platform
