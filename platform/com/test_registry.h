// What tests need of the class registry on every platform: a private
// HKEY_CLASSES_ROOT for the test process, reading values back, and a key
// below which no key can be created. Key paths and texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Points HKEY_CLASSES_ROOT of this process at a new, empty store until
// EndPrivateClassRegistry: our store's files in folder on Linux; on Windows
// a key of the current user mapped over the root (folder is not used).
bool BeginPrivateClassRegistry(const std::string& folder);
void EndPrivateClassRegistry();

struct ClassRegistryValue {
  bool isText = false;         // REG_SZ
  std::string text;            // a text value, without its terminating zero
  std::vector<uint8_t> bytes;  // the stored bytes (texts with their terminating zero)
};

bool ClassRegistryKeyExists(const std::string& path);
// False when the key or the value does not exist.
bool ReadClassRegistryValue(const std::string& path, const std::string& name, ClassRegistryValue* value);
// Bytes of one stored text character: UTF-8 in our store, UTF-16 on Windows.
extern const size_t kClassRegistryCharBytes;

// Makes creating any key below path fail (a file in its place in our
// store; on Windows a volatile key, below which only volatile keys may be).
bool BlockClassRegistryKeysBelow(const std::string& path);
