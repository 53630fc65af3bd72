// glowlens.so: the camera filter library that capturing applications load.
// It exports the four COM entry points and nothing else (glowlens.map).
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "filter/server.h"

namespace {

// The loader does the entry point's work; the module is known by an address
// inside it, from which dladdr finds the file it was loaded from.
std::string ModulePath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ModulePath), &info) || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  return realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
}

}  // namespace

extern "C" {

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) { return GetFilterClassObject(clsid, riid, ppv); }

HRESULT DllCanUnloadNow() { return CanUnloadServer(); }

HRESULT DllRegisterServer() {
  const std::string path = ModulePath();
  if (path.empty()) return SELFREG_E_CLASS;
  return RegisterFilterServer(path);
}

HRESULT DllUnregisterServer() { return UnregisterFilterServer(); }

}  // extern "C"
