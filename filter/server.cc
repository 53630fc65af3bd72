/*
 * Serves one class object for CLSID_VeloraCamera, reports whether the module may unload, and
 * writes or removes its registry entries. The factory is a single static object whose AddRef and
 * Release count nothing. Its CreateInstance builds a filter, hands out the requested interface and
 * drops its own reference. CanUnloadServer reads gLiveObjects and gServerLocks, the counts shared
 * with the rest of the module. Registration writes the class key, then its InprocServer32 subkey,
 * then the instance key under the video input device category; unregistering deletes both trees.
 */
#include "filter/server.h"

#include <cstring>

#include "filter/module.h"
#include "filter/vcam_filter.h"
#include "platform/com/class_registry.h"
#include "platform/dshow/dshow.h"

namespace filter {

namespace {

class CClassFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Static for the life of the module: nothing is counted or freed.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    CVcamFilter* filter = CVcamFilter::Create();
    if (!filter) {
      *ppv = nullptr;
      return E_OUTOFMEMORY;
    }
    // The caller's reference comes from QueryInterface. The Release below gives up the creation
    // reference, so a failed query leaves the filter with no holder.
    HRESULT hr = filter->QueryInterface(riid, ppv);
    filter->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    // Unbalanced lock and unlock calls leave gServerLocks non-zero, and CanUnloadServer then never
    // answers S_OK.
    if (lock) ++gServerLocks;
    else --gServerLocks;
    return S_OK;
  }
};

CClassFactory gFactory;

std::string ClassKey() { return "CLSID\\" + GuidToString(CLSID_VeloraCamera); }

std::string InstanceKey() {
  return "CLSID\\" + GuidToString(CLSID_VideoInputDeviceCategory) + "\\Instance\\" + GuidToString(CLSID_VeloraCamera);
}

}  // namespace

HRESULT GetFilterClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // Any other class id is refused, and the out pointer is cleared.
  if (!(clsid == CLSID_VeloraCamera)) {
    *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return gFactory.QueryInterface(riid, ppv);
}

// Unloading needs both no live objects and no server locks; either one alone gives S_FALSE.
HRESULT CanUnloadServer() { return gLiveObjects.load() == 0 && gServerLocks.load() == 0 ? S_OK : S_FALSE; }

HRESULT RegisterFilterServer(const std::string& dllPath) {
  const std::string clsidText = GuidToString(CLSID_VeloraCamera);
  {
    ClassRegistryKey key;
    // Each key is checked in order, and the first one that cannot be created ends registration.
    // Keys already written stay in place.
    if (!key.Create(ClassKey())) return SELFREG_E_CLASS;
    key.SetText("", kFilterFriendlyName);
  }
  {
    ClassRegistryKey key;
    if (!key.Create(ClassKey() + "\\InprocServer32")) return SELFREG_E_CLASS;
    key.SetText("", dllPath);
    key.SetText("ThreadingModel", "Both");
  }
  // The instance key under the video input device category carries the class id text twice: as its
  // default value and as "CLSID".
  ClassRegistryKey key;
  if (!key.Create(InstanceKey())) return SELFREG_E_CLASS;
  key.SetText("", clsidText);
  key.SetText("FriendlyName", kFilterFriendlyName);
  key.SetText("CLSID", clsidText);
  // The class id in binary GUID layout, nothing else.
  uint8_t filterData[sizeof(GUID)];
  std::memcpy(filterData, &CLSID_VeloraCamera, sizeof filterData);
  key.SetBinary("FilterData", filterData, sizeof filterData);
  return S_OK;
}

HRESULT UnregisterFilterServer() {
  // Results are ignored, so unregistering succeeds even when the keys are already gone.
  DeleteClassRegistryTree(InstanceKey());
  DeleteClassRegistryTree(ClassKey());
  return S_OK;
}

}  // namespace filter
