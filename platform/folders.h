// Where the program finds itself and keeps its per-user files.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

// The local application data folder: LOCALAPPDATA when it has 1 to 259
// characters, else $XDG_DATA_HOME, else $HOME/.local/share, else ".".
std::string LocalAppDataDir();

// The data folder's place below LocalAppDataDir().
inline constexpr char kAppDataSubfolder[] = "/Velora";

// The per-user data folder of every Velora program: LocalAppDataDir() +
// kAppDataSubfolder, created on every call so that a folder removed while running
// comes back. Log, params.ini, crash reports, compiled shaders and the
// camera filter's debug log all live below it.
std::string AppDataDir();

// The folder of the running program, without a trailing "/".
std::string ExeDir();

// Creates one folder level; an existing folder is fine. Failures are ignored
// by callers that only need "best effort", so the result is just informative.
bool MakeDir(const std::string& path);

// fopen for a UTF-8 path (Windows opens it through the wide-character call).
std::FILE* OpenFile(const std::string& path, const char* mode);

}  // namespace platform
