// The in-process server: class factory, unload rule and self-registration.
// The library's exported entry points forward here.
#pragma once

#include <string>

#include "platform/com/com.h"

namespace filter {

HRESULT GetFilterClassObject(REFCLSID clsid, REFIID riid, void** ppv);
HRESULT CanUnloadServer();
// Writes the category entry and the class keys naming dllPath.
HRESULT RegisterFilterServer(const std::string& dllPath);
HRESULT UnregisterFilterServer();

}  // namespace filter
