/*
 * ClassRegistryKey over the system registry: paths, value names and text arrive as UTF-8 and are
 * converted to UTF-16 with WideFromUtf8 before each call; one handle is owned at a time, and
 * setters do nothing before a successful Create.
 */
#include "platform/com/class_registry.h"

#include "platform/com/com.h"
#include "platform/text_windows.h"

ClassRegistryKey::~ClassRegistryKey() {
  if (key_) RegCloseKey(static_cast<HKEY>(key_));
}

bool ClassRegistryKey::Create(const std::string& path) {
  HKEY key = nullptr;
  // Opened with KEY_WRITE only; a failure keeps any handle opened earlier.
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, platform::WideFromUtf8(path).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  if (key_) RegCloseKey(static_cast<HKEY>(key_));
  key_ = key;
  return true;
}

void ClassRegistryKey::SetText(const std::string& name, const std::string& text) {
  if (!key_) return;
  const std::wstring value = platform::WideFromUtf8(text);
  // The size is in bytes and includes the wide terminating zero: "abc" takes (3 + 1) * 2 = 8
  // bytes.
  RegSetValueExW(static_cast<HKEY>(key_), platform::WideFromUtf8(name).c_str(), 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(value.c_str()), static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

void ClassRegistryKey::SetBinary(const std::string& name, const void* data, uint32_t bytes) {
  if (!key_) return;
  RegSetValueExW(static_cast<HKEY>(key_), platform::WideFromUtf8(name).c_str(), 0, REG_BINARY,
                 static_cast<const BYTE*>(data), bytes);
}

void DeleteClassRegistryTree(const std::string& path) {
  // The result is not checked, so a missing key gives the caller no error.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, platform::WideFromUtf8(path).c_str());
}
