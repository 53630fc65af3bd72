#include <windows.h>

#include "platform/module_path.h"
#include "platform/text_windows.h"

namespace platform {

namespace {

constexpr DWORD kMaxPathChars = 260;

// The library's own handle, stored by its entry point; null in a program,
// where the program's file is the module.
HMODULE gThisModule = nullptr;

}  // namespace

// The entry point of a library built from this code: it keeps the handle by
// which the library finds its own file. It leaves the per-thread calls on:
// the library links its C and thread runtime statically, and that runtime
// frees its per-thread data in them (the system also ignores the request for
// a library with thread-local storage, which this one has).
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) gThisModule = module;
  return TRUE;
}

std::string ThisModulePath() {
  wchar_t path[kMaxPathChars];
  const DWORD n = GetModuleFileNameW(gThisModule, path, kMaxPathChars);
  if (n == 0 || n >= kMaxPathChars) return {};
  return Utf8FromWide(std::wstring(path, n));
}

}  // namespace platform
