/*
 * Keeps registry keys as folders below RegistryDir, and each value as a file whose first line
 * names its type, REG_SZ or REG_BINARY, followed by the raw bytes. An HKEY is a heap RegKey
 * holding the key's path relative to the store and whether it may be written; RegCreateKeyEx and
 * RegOpenKeyEx allocate one and RegCloseKey deletes it, but never the static root. Each sub-key
 * path passes SplitLevels before it is joined and turned into a folder, so no level can step
 * outside the store. Reads go through LoadValue and ParseValue; writes replace the file through
 * WriteFileAtomically.
 */
#include "platform/com/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/files.h"

namespace {

// Folders are created for the owner only.
constexpr mode_t kDirMode = 0700;
constexpr size_t kMaxValueBytes = 1u << 20;
constexpr char kValuePrefix[] = "v_";
constexpr char kTempPrefix[] = ".tmp.";
constexpr char kTypeSz[] = "REG_SZ\n";
constexpr char kTypeBinary[] = "REG_BINARY\n";
// Largest file a value can need: the biggest payload plus the longer type line, with a byte to
// spare from sizeof counting the NUL.
constexpr size_t kMaxValueFileBytes = kMaxValueBytes + sizeof kTypeBinary;

// The root has an empty path, so its folder is RegistryDir itself, and is read-only, so values
// cannot be set on it directly.
RegKey gClassesRoot{"", false};

std::string ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The base-directory rules ignore a relative value.
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  // Without HOME, or with it empty, the store lives under ./.config relative to the working
  // directory.
  return std::string(home && home[0] ? home : ".") + "/.config";
}

// One level of a key path: no separators and nothing that walks the tree.
bool ValidLevel(const std::string& level) {
  // Levels beginning with ".tmp." are refused as well, and RegEnumKeyEx skips such names.
  return !level.empty() && level != "." && level != ".." && level.find('/') == std::string::npos &&
         level.find('\0') == std::string::npos && level.compare(0, 5, kTempPrefix) != 0;
}

// Doubled and trailing separators give empty levels, which are skipped; an empty string yields no
// levels and names the parent itself; a null pointer is refused.
bool SplitLevels(const char* subKey, std::vector<std::string>* levels) {
  if (!subKey) return false;
  std::string s(subKey);
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\\', start);
    if (end == std::string::npos) end = s.size();
    std::string level = s.substr(start, end - start);
    if (!level.empty()) {
      if (!ValidLevel(level)) return false;
      levels->push_back(level);
    }
    start = end + 1;
  }
  return true;
}

std::string Join(const std::string& parent, const std::vector<std::string>& levels) {
  std::string path = parent;
  // The root's empty path gets no leading separator: "" joined with {CLSID, X} is "CLSID\X".
  for (const std::string& l : levels) path += (path.empty() ? "" : "\\") + l;
  return path;
}

// Maps "CLSID\X" to RegistryDir() + "/CLSID/X"; an empty path maps to RegistryDir() itself.
std::string FolderOf(const std::string& keyPath) {
  std::string folder = RegistryDir();
  size_t start = 0;
  while (start < keyPath.size()) {
    size_t end = keyPath.find('\\', start);
    if (end == std::string::npos) end = keyPath.size();
    folder += "/" + keyPath.substr(start, end - start);
    start = end + 1;
  }
  return folder;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink where a key's folder should be is not taken as a
  // key.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates each prefix in turn, starting after the leading '/'; existing prefixes are accepted, and
// the final IsDir catches a last level that already exists as something other than a folder.
bool MakeDirs(const std::string& path) {
  std::string partial;
  size_t start = 1;
  while (true) {
    size_t end = path.find('/', start);
    partial = path.substr(0, end);
    if (mkdir(partial.c_str(), kDirMode) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return IsDir(path);
}

// Value names may hold any character; the file name keeps only safe ones.
std::string ValueFileName(const char* name) {
  static const char kHex[] = "0123456789ABCDEF";
  // Name "" becomes "v_", the default value; bytes other than letters, digits and "-_." become
  // %XX, so "a b" becomes "v_a%20b".
  std::string out = kValuePrefix;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name ? name : ""); *p; ++p) {
    if (std::isalnum(*p) || *p == '-' || *p == '_' || *p == '.') {
      out += static_cast<char>(*p);
    } else {
      out += '%';
      out += kHex[*p >> 4];
      out += kHex[*p & 15];
    }
  }
  return out;
}

bool ParseValue(const std::string& file, DWORD* type, std::string* data) {
  // The type line is matched without its NUL; a file starting any other way is rejected.
  if (file.compare(0, sizeof kTypeSz - 1, kTypeSz) == 0) {
    *type = REG_SZ;
    *data = file.substr(sizeof kTypeSz - 1);
    return true;
  }
  if (file.compare(0, sizeof kTypeBinary - 1, kTypeBinary) == 0) {
    *type = REG_BINARY;
    *data = file.substr(sizeof kTypeBinary - 1);
    return true;
  }
  return false;
}

// A missing file and an unreadable or malformed one are both reported as ERROR_FILE_NOT_FOUND.
LSTATUS LoadValue(HKEY key, const char* name, DWORD* type, std::string* data) {
  if (!key) return ERROR_INVALID_PARAMETER;
  std::string file;
  if (!platform::ReadWholeFile(FolderOf(key->path) + "/" + ValueFileName(name), kMaxValueFileBytes, &file))
    return ERROR_FILE_NOT_FOUND;
  if (!ParseValue(file, type, data)) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

}  // namespace

HKEY const HKEY_CLASSES_ROOT = &gClassesRoot;

std::string RegistryDir() { return ConfigHome() + "/velora/registry"; }

LSTATUS RegCreateKeyEx(HKEY parent, const char* subKey, HKEY* out) {
  if (!parent || !out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::vector<std::string> levels;
  if (!SplitLevels(subKey, &levels)) return ERROR_INVALID_PARAMETER;
  std::string path = Join(parent->path, levels);
  // *out was cleared first, so a failure leaves it null; a folder that cannot be made is reported
  // as ERROR_ACCESS_DENIED.
  if (!MakeDirs(FolderOf(path))) return ERROR_ACCESS_DENIED;
  *out = new RegKey{path, true};
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyEx(HKEY parent, const char* subKey, DWORD access, HKEY* out) {
  if (!parent || !out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::vector<std::string> levels;
  if (!SplitLevels(subKey, &levels)) return ERROR_INVALID_PARAMETER;
  std::string path = Join(parent->path, levels);
  // Opening never creates; the handle is writable only when every KEY_WRITE bit is requested, so
  // KEY_READ gives a read-only one.
  if (!IsDir(FolderOf(path))) return ERROR_FILE_NOT_FOUND;
  *out = new RegKey{path, (access & KEY_WRITE) == KEY_WRITE};
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  // The shared root is refused so it is never deleted.
  if (!key || key == HKEY_CLASSES_ROOT) return ERROR_INVALID_PARAMETER;
  delete key;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueEx(HKEY key, const char* name, DWORD type, const void* data, DWORD bytes) {
  // Zero bytes with null data is allowed and stores only the type line.
  if (!key || (bytes > 0 && !data) || bytes > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
  if (type != REG_SZ && type != REG_BINARY) return ERROR_INVALID_PARAMETER;
  if (!key->writable) return ERROR_ACCESS_DENIED;
  std::string file = type == REG_SZ ? kTypeSz : kTypeBinary;
  file.append(static_cast<const char*>(data), bytes);
  std::string folder = FolderOf(key->path);
  // The key's folder is checked again because it may have been removed since the key was opened.
  if (!IsDir(folder)) return ERROR_FILE_NOT_FOUND;
  return platform::WriteFileAtomically(folder + "/" + ValueFileName(name), file) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LSTATUS RegQueryValueEx(HKEY key, const char* name, DWORD* type, void* data, DWORD* bytes) {
  if (data && !bytes) return ERROR_INVALID_PARAMETER;
  DWORD t = 0;
  std::string value;
  LSTATUS st = LoadValue(key, name, &t, &value);
  if (st != ERROR_SUCCESS) return st;
  if (type) *type = t;
  if (!bytes) return ERROR_SUCCESS;
  // The size is reported even when the buffer is too small: capacity 4 for a 10-byte value gives
  // *bytes 10 and ERROR_MORE_DATA with nothing copied.
  DWORD capacity = *bytes;
  *bytes = static_cast<DWORD>(value.size());
  if (!data) return ERROR_SUCCESS;
  if (value.size() > capacity) return ERROR_MORE_DATA;
  std::memcpy(data, value.data(), value.size());
  return ERROR_SUCCESS;
}

LSTATUS RegQueryString(HKEY key, const char* name, std::string* text, DWORD* type, size_t maxBytes) {
  if (!text) return ERROR_INVALID_PARAMETER;
  DWORD t = 0;
  std::string value;
  LSTATUS st = LoadValue(key, name, &t, &value);
  if (st != ERROR_SUCCESS) return st;
  if (type) *type = t;
  // maxBytes is compared with the stored size, terminating zero included; any type passes,
  // REG_BINARY too.
  if (value.size() > maxBytes) return ERROR_MORE_DATA;
  // Stored strings carry their terminating zero; the text ends at the first one.
  size_t nul = value.find('\0');
  *text = nul == std::string::npos ? value : value.substr(0, nul);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyEx(HKEY key, DWORD index, std::string* name) {
  if (!key || !name) return ERROR_INVALID_PARAMETER;
  std::error_code ec;
  std::vector<std::string> names;
  // The folder is read and sorted on every call, so an index keeps its meaning only while no
  // subkey is added or removed between calls.
  for (const auto& entry : std::filesystem::directory_iterator(FolderOf(key->path), ec)) {
    std::string n = entry.path().filename().string();
    if (entry.is_directory(ec) && !entry.is_symlink(ec) && ValidLevel(n)) names.push_back(n);
  }
  if (ec) return ERROR_FILE_NOT_FOUND;
  std::sort(names.begin(), names.end());
  if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
  *name = names[index];
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteTree(HKEY parent, const char* subKey) {
  if (!parent) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> levels;
  // An empty path is refused, so this cannot remove everything below the root; a missing key gives
  // ERROR_FILE_NOT_FOUND.
  if (!SplitLevels(subKey, &levels) || levels.empty()) return ERROR_INVALID_PARAMETER;
  std::error_code ec;
  std::string folder = FolderOf(Join(parent->path, levels));
  if (!IsDir(folder)) return ERROR_FILE_NOT_FOUND;
  std::filesystem::remove_all(folder, ec);
  return ec ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}
