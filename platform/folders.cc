/*
 * Finds the per-user data folder and the running program's folder on POSIX systems. It tries
 * LOCALAPPDATA first, then XDG_DATA_HOME, then HOME/.local/share, and reads /proc/self/exe to
 * locate the program.
 */
#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

constexpr size_t kLocalAppDataMaxChars = 259;

bool UsableDir(const char* v) { return v && v[0] != '\0'; }

}  // namespace

std::string LocalAppDataDir() {
  const char* lad = std::getenv("LOCALAPPDATA");
  if (lad) {
    size_t n = std::strlen(lad);
    // Uses the same 1 to 259 character window as the Windows build, so an empty or overlong value
    // falls through to the next source.
    if (n >= 1 && n <= kLocalAppDataMaxChars) return lad;
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (UsableDir(xdg)) return xdg;
  const char* home = std::getenv("HOME");
  if (UsableDir(home)) {
    // Each level is made separately because MakeDir creates only one folder. Failures are ignored
    // and the path is returned anyway.
    std::string share = std::string(home) + "/.local";
    MakeDir(share);
    share += "/share";
    MakeDir(share);
    return share;
  }
  return ".";
}

std::string ExeDir() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminating NUL, so the string is built from the returned length n.
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  // A program in the root folder gets "/" instead of an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool MakeDir(const std::string& path) {
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

}  // namespace platform
