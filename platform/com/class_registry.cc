/*
 * ClassRegistryKey over the file-backed store: it owns at most one open handle, closed by the
 * destructor or replaced by a later successful Create, and its setters do nothing until a Create
 * has succeeded.
 */
#include "platform/com/class_registry.h"

#include "platform/com/registry.h"

ClassRegistryKey::~ClassRegistryKey() {
  if (key_) RegCloseKey(static_cast<HKEY>(key_));
}

bool ClassRegistryKey::Create(const std::string& path) {
  HKEY key = nullptr;
  // On failure the key opened earlier, if any, stays open and in use.
  if (RegCreateKeyEx(HKEY_CLASSES_ROOT, path.c_str(), &key) != ERROR_SUCCESS) return false;
  if (key_) RegCloseKey(static_cast<HKEY>(key_));
  key_ = key;
  return true;
}

void ClassRegistryKey::SetText(const std::string& name, const std::string& text) {
  if (!key_) return;
  // The size includes the terminating zero, which RegQueryString later cuts at.
  RegSetValueEx(static_cast<HKEY>(key_), name.c_str(), REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

void ClassRegistryKey::SetBinary(const std::string& name, const void* data, uint32_t bytes) {
  if (!key_) return;
  RegSetValueEx(static_cast<HKEY>(key_), name.c_str(), REG_BINARY, data, bytes);
}

void DeleteClassRegistryTree(const std::string& path) { RegDeleteTree(HKEY_CLASSES_ROOT, path.c_str()); }
