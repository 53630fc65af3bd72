/*
 * Finds the same folders on Windows through the wide-character API. Utf8FromWide and WideFromUtf8
 * convert at every boundary, so callers see only UTF-8 strings.
 */
#include <shlobj.h>
#include <windows.h>

#include <cstdlib>

#include "platform/folders.h"
#include "platform/text_windows.h"

namespace platform {

namespace {

constexpr size_t kLocalAppDataMaxChars = 259;
constexpr DWORD kMaxPathChars = 260;

}  // namespace

// LOCALAPPDATA when it has 1 to 259 characters, else the known folder, else ".".
std::string LocalAppDataDir() {
  const wchar_t* lad = _wgetenv(L"LOCALAPPDATA");
  if (lad) {
    const size_t n = wcslen(lad);
    if (n >= 1 && n <= kLocalAppDataMaxChars) return Utf8FromWide(lad);
  }
  PWSTR known = nullptr;
  std::string dir = ".";
  // dir stays "." unless the known-folder lookup succeeds.
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known))) dir = Utf8FromWide(known);
  // Freed whether or not the call succeeded. known starts as null, which CoTaskMemFree accepts.
  CoTaskMemFree(known);
  return dir;
}

std::string ExeDir() {
  wchar_t path[kMaxPathChars];
  const DWORD n = GetModuleFileNameW(nullptr, path, kMaxPathChars);
  // A result equal to the buffer size means the path was cut short, so "." is returned instead of
  // a partial folder.
  if (n == 0 || n >= kMaxPathChars) return ".";
  std::wstring p(path, n);
  // Both separators count, so a path that uses forward slashes also splits.
  const size_t sep = p.find_last_of(L"\\/");
  return sep == std::wstring::npos ? "." : Utf8FromWide(p.substr(0, sep));
}

bool MakeDir(const std::string& path) {
  return CreateDirectoryW(WideFromUtf8(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  return _wfopen(WideFromUtf8(path).c_str(), WideFromUtf8(mode).c_str());
}

}  // namespace platform
