// glowlens: the camera filter library that capturing applications load.
// It exports the four COM entry points and nothing else (glowlens.map on
// Linux, glowlens.def on Windows).
#include <string>

#include "filter/server.h"
#include "platform/module_path.h"

extern "C" {

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) { return filter::GetFilterClassObject(clsid, riid, ppv); }

HRESULT DllCanUnloadNow() { return filter::CanUnloadServer(); }

HRESULT DllRegisterServer() {
  const std::string path = platform::ThisModulePath();
  if (path.empty()) return SELFREG_E_CLASS;
  return filter::RegisterFilterServer(path);
}

HRESULT DllUnregisterServer() { return filter::UnregisterFilterServer(); }

}  // extern "C"
