/*
 * Implements the Linux side of the test registry helpers. A private HKEY_CLASSES_ROOT is simply
 * XDG_CONFIG_HOME pointed at the caller's folder, and reads go through the registry emulation.
 * Blocking a key puts an ordinary file where that key's directory would be. End only unsets the
 * variable and leaves the folder's files in place.
 */
#include "platform/com/test_registry.h"

#include <cstdio>
#include <filesystem>

#include "platform/com/registry.h"
#include "platform/test_env.h"

namespace {

constexpr size_t kMaxValueBytes = 4096;

// Maps a backslash-separated key path onto the store's directory tree, one level per segment;
// "A\\B" becomes RegistryDir()/A/B.
std::filesystem::path FileOfKey(const std::string& path) {
  std::filesystem::path file = RegistryDir();
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    file /= path.substr(start, end - start);
    start = end + 1;
  }
  return file;
}

}  // namespace

// The store keeps texts as UTF-8, one byte per stored character unit.
const size_t kClassRegistryCharBytes = 1;

bool BeginPrivateClassRegistry(const std::string& folder) {
  platform::SetTestEnv("XDG_CONFIG_HOME", folder.c_str());
  return true;
}

void EndPrivateClassRegistry() { platform::UnsetTestEnv("XDG_CONFIG_HOME"); }

bool ClassRegistryKeyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool ReadClassRegistryValue(const std::string& path, const std::string& name, ClassRegistryValue* value) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  // bytes is the buffer capacity going in and the stored size coming out, so a value larger than
  // 4096 bytes fails the query and the read returns false.
  DWORD bytes = kMaxValueBytes;
  value->bytes.resize(bytes);
  const bool read = RegQueryValueEx(key, name.c_str(), &type, value->bytes.data(), &bytes) == ERROR_SUCCESS;
  RegCloseKey(key);
  if (!read) return false;
  value->bytes.resize(bytes);
  value->isText = type == REG_SZ;
  value->text.clear();
  // Leaves out the terminating zero that bytes counts.
  if (value->isText && bytes > 0) value->text.assign(value->bytes.begin(), value->bytes.end() - 1);
  return true;
}

bool BlockClassRegistryKeysBelow(const std::string& path) {
  const std::filesystem::path file = FileOfKey(path);
  std::error_code error;
  // Errors are ignored here; a parent that could not be created shows up as fopen failing.
  std::filesystem::create_directories(file.parent_path(), error);
  // A file, not a directory, sits at the key's place, so any key below it has no directory to live
  // in.
  FILE* f = std::fopen(file.c_str(), "w");
  if (!f) return false;
  std::fclose(f);
  return true;
}
