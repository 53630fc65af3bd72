// regsvr32 [/u] [/s] <server.so>: loads an in-process server and calls its
// DllRegisterServer, or DllUnregisterServer with /u. /s prints nothing.
// Exit codes follow the original tool: 0 done, 1 bad arguments, 3 the file
// cannot be loaded, 4 the entry point is missing, 5 the call failed.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com/com.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitLoad = 3;
constexpr int kExitEntry = 4;
constexpr int kExitCall = 5;

bool gSilent = false;

int Report(int code, const char* format, const std::string& a, const std::string& b = {}) {
  if (!gSilent) {
    std::fprintf(code == kExitOk ? stdout : stderr, format, a.c_str(), b.c_str());
    std::fputc('\n', code == kExitOk ? stdout : stderr);
  }
  return code;
}

bool IsSwitch(const char* arg, char letter) {
  return (arg[0] == '/' || arg[0] == '-') && (arg[1] == letter || arg[1] == (letter - 'a' + 'A')) && arg[2] == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (IsSwitch(argv[i], 'u')) unregister = true;
    else if (IsSwitch(argv[i], 's')) gSilent = true;
    else if (!file) file = argv[i];
    else return Report(kExitUsage, "Unexpected argument: %s%s", argv[i]);
  }
  if (!file) return Report(kExitUsage, "Usage: regsvr32 [/u] [/s] <server.so>%s%s", "");

  // An absolute path makes dlopen load exactly this file (a bare name would
  // be searched for) and is what the server records as its own location.
  char resolved[PATH_MAX];
  if (!realpath(file, resolved)) return Report(kExitLoad, "LoadLibrary(\"%s\") failed: %s", file, "no such file");
  void* module = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
  if (!module) return Report(kExitLoad, "LoadLibrary(\"%s\") failed: %s", resolved, dlerror());

  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  using EntryFn = HRESULT (*)();
  auto fn = reinterpret_cast<EntryFn>(dlsym(module, entry));
  if (!fn) return Report(kExitEntry, "The entry point %s was not found in %s.", entry, resolved);
  HRESULT hr = fn();
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return Report(kExitCall, ("The call to " + std::string(entry) + " in %s failed with error code %s.").c_str(),
                  resolved, code);
  }
  return Report(kExitOk, (std::string(entry) + " in %s succeeded.%s").c_str(), resolved);
}
