// The per-user registry: a key/value store in files under
// $XDG_CONFIG_HOME/velora/registry (default ~/.config/velora/registry) that
// takes the place of per-user class registration. Keys are folders, each
// value is one file written atomically (temporary file + rename). Key paths
// use "\" between levels, like the registry paths they stand for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/com.h"

using LSTATUS = int32_t;
constexpr LSTATUS ERROR_SUCCESS = 0;
constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
constexpr LSTATUS ERROR_MORE_DATA = 234;
constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
constexpr LSTATUS ERROR_CANTWRITE = 1013;

constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;

struct RegKey {
  std::string path;  // relative to the store's root, levels joined by "\"
  bool writable;
};
using HKEY = RegKey*;
extern HKEY const HKEY_CLASSES_ROOT;

// The folder of the store for the current environment.
std::string RegistryDir();

// Creates every missing level; opens for writing.
LSTATUS RegCreateKeyEx(HKEY parent, const char* subKey, HKEY* out);
LSTATUS RegOpenKeyEx(HKEY parent, const char* subKey, DWORD access, HKEY* out);
LSTATUS RegCloseKey(HKEY key);
// name "" is the key's default value.
LSTATUS RegSetValueEx(HKEY key, const char* name, DWORD type, const void* data, DWORD bytes);
// Like the original: *bytes is the capacity on entry and the value's size on
// return; data may be null to ask for the size; ERROR_MORE_DATA when too small.
LSTATUS RegQueryValueEx(HKEY key, const char* name, DWORD* type, void* data, DWORD* bytes);
// A REG_SZ (or any) value as text without its terminating zero; maxBytes
// bounds what is read.
LSTATUS RegQueryString(HKEY key, const char* name, std::string* text, DWORD* type, size_t maxBytes);
// Subkey names in name order; ERROR_NO_MORE_ITEMS past the last.
LSTATUS RegEnumKeyEx(HKEY key, DWORD index, std::string* name);
// Removes the key with everything below it; a missing key is not an error.
LSTATUS RegDeleteTree(HKEY parent, const char* subKey);
