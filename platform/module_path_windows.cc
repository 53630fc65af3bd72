#include "platform/module_path.h"

#include <windows.h>

#include "platform/text_windows.h"

namespace platform {

namespace {
constexpr DWORD kMaxPathChars = 260;
}

std::string ThisModulePath() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&ThisModulePath), &module))
    return {};
  wchar_t path[kMaxPathChars];
  const DWORD n = GetModuleFileNameW(module, path, kMaxPathChars);
  if (n == 0 || n >= kMaxPathChars) return {};
  return Utf8FromWide(std::wstring(path, n));
}

}  // namespace platform
