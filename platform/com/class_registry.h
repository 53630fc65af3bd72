// Writing and removing a COM class registration under HKEY_CLASSES_ROOT: the
// system registry on Windows, the per-user store (registry.h) elsewhere.
// Key paths and texts are UTF-8, levels separated by "\\".
#pragma once

#include <cstdint>
#include <string>

class ClassRegistryKey {
 public:
  ClassRegistryKey() = default;
  ~ClassRegistryKey();
  ClassRegistryKey(const ClassRegistryKey&) = delete;
  ClassRegistryKey& operator=(const ClassRegistryKey&) = delete;

  // Creates the key (and missing levels) or opens it, for writing.
  bool Create(const std::string& path);
  // REG_SZ with its terminating zero; name "" is the key's default value.
  // Like the registration always did, a failed write is not reported.
  void SetText(const std::string& name, const std::string& text);
  void SetBinary(const std::string& name, const void* data, uint32_t bytes);

 private:
  void* key_ = nullptr;
};

// Removes the key with everything below it; a missing key is not an error.
void DeleteClassRegistryTree(const std::string& path);
