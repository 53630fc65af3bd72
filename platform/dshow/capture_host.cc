/*
 * Reads the video input device category from the class registry. Each instance subkey with a text
 * FriendlyName and a parseable CLSID becomes a device. Filters are created by CLSID through
 * CoCreateInstance.
 */
#include "platform/dshow/capture_host.h"

#include "platform/com/registry.h"

namespace {

// The cap passed to RegQueryString; a longer text fails the read, so the entry is skipped.
constexpr size_t kMaxRegistryText = 1038;

bool ReadText(HKEY key, const char* name, std::string* text) {
  DWORD type = 0;
  // A value of any other type counts as unreadable even when the query succeeds.
  return RegQueryString(key, name, text, &type, kMaxRegistryText) == ERROR_SUCCESS && type == REG_SZ;
}

}  // namespace

std::vector<VideoInputDevice> EnumerateVideoInputDevices() {
  std::vector<VideoInputDevice> devices;
  std::string category = "CLSID\\" + GuidToString(CLSID_VideoInputDeviceCategory) + "\\Instance";
  HKEY instances = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, category.c_str(), KEY_READ, &instances) != ERROR_SUCCESS) return devices;
  std::string name;
  // Enumeration stops at the first index that fails, normally ERROR_NO_MORE_ITEMS past the last
  // subkey.
  for (DWORD i = 0; RegEnumKeyEx(instances, i, &name) == ERROR_SUCCESS; ++i) {
    HKEY entry = nullptr;
    // A subkey that cannot be opened is skipped without ending the loop.
    if (RegOpenKeyEx(instances, name.c_str(), KEY_READ, &entry) != ERROR_SUCCESS) continue;
    VideoInputDevice device{};
    std::string clsidText;
    if (ReadText(entry, "FriendlyName", &device.friendlyName) && ReadText(entry, "CLSID", &clsidText) &&
        GuidFromString(clsidText, &device.clsid))
      devices.push_back(device);
    RegCloseKey(entry);
  }
  RegCloseKey(instances);
  return devices;
}

HRESULT CreateFilterByClsid(const CLSID& clsid, IBaseFilter** filter) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(filter));
}
