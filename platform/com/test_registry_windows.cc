/*
 * Implements the Windows side of the test registry helpers. A per-process key under
 * HKEY_CURRENT_USER is created and mapped over HKEY_CLASSES_ROOT with RegOverridePredefKey, so
 * class-root reads and writes made by this process go there. gPrivateRoot records whether an
 * override is active. Begin first ends any earlier override, and End removes the mapping before it
 * deletes the key tree. Paths and value names are converted from UTF-8 to UTF-16 for the wide API.
 */
#include <windows.h>

#include <string>

#include "platform/com/test_registry.h"
#include "platform/text_windows.h"

namespace {

constexpr DWORD kMaxValueBytes = 4096;
constexpr wchar_t kPrivateRootsKey[] = L"Software\\Velora tests";

// The process id keeps test processes that run at the same time from sharing one root.
std::wstring PrivateRootName() { return std::wstring(kPrivateRootsKey) + L"\\" + std::to_wstring(GetCurrentProcessId()); }

HKEY gPrivateRoot = nullptr;

}  // namespace

const size_t kClassRegistryCharBytes = sizeof(wchar_t);

bool BeginPrivateClassRegistry(const std::string&) {
  // Calling Begin twice without End first drops the earlier private root.
  EndPrivateClassRegistry();
  if (RegCreateKeyExW(HKEY_CURRENT_USER, PrivateRootName().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &gPrivateRoot, nullptr) != ERROR_SUCCESS)
    return false;
  return RegOverridePredefKey(HKEY_CLASSES_ROOT, gPrivateRoot) == ERROR_SUCCESS;
}

void EndPrivateClassRegistry() {
  if (!gPrivateRoot) return;
  // The override is removed before the handle is closed, so HKEY_CLASSES_ROOT is never mapped to a
  // closed key.
  RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
  RegCloseKey(gPrivateRoot);
  gPrivateRoot = nullptr;
  RegDeleteTreeW(HKEY_CURRENT_USER, PrivateRootName().c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, kPrivateRootsKey);  // only when no other test process uses it
}

bool ClassRegistryKeyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, platform::WideFromUtf8(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool ReadClassRegistryValue(const std::string& path, const std::string& name, ClassRegistryValue* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, platform::WideFromUtf8(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD bytes = kMaxValueBytes;
  value->bytes.resize(bytes);
  const bool read =
      RegQueryValueExW(key, platform::WideFromUtf8(name).c_str(), nullptr, &type, value->bytes.data(), &bytes) == ERROR_SUCCESS;
  RegCloseKey(key);
  if (!read) return false;
  value->bytes.resize(bytes);
  value->isText = type == REG_SZ;
  value->text.clear();
  // At least one wide character is required so that dropping the terminating zero cannot go
  // negative; for example, 10 bytes are 5 wide characters, of which 4 are kept.
  if (value->isText && bytes >= sizeof(wchar_t)) {
    std::wstring wide(reinterpret_cast<const wchar_t*>(value->bytes.data()), bytes / sizeof(wchar_t) - 1);
    value->text = platform::Utf8FromWide(wide);
  }
  return true;
}

// Only the key itself is volatile: the levels above it stay ordinary keys.
bool BlockClassRegistryKeysBelow(const std::string& path) {
  const std::wstring wide = platform::WideFromUtf8(path);
  // Splits off the last segment: for "A\\B\\C", "A\\B" is created as an ordinary key and only "C"
  // is created volatile.
  const size_t split = wide.rfind(L'\\');
  // With no backslash in the path, the key is created directly under the root.
  HKEY parent = HKEY_CLASSES_ROOT;
  if (split != std::wstring::npos &&
      RegCreateKeyExW(HKEY_CLASSES_ROOT, wide.substr(0, split).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &parent,
                      nullptr) != ERROR_SUCCESS)
    return false;
  HKEY key = nullptr;
  const LSTATUS created =
      RegCreateKeyExW(parent, wide.substr(split == std::wstring::npos ? 0 : split + 1).c_str(), 0, nullptr,
                      REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
  // The predefined root handle is not closed; only a parent opened above is.
  if (parent != HKEY_CLASSES_ROOT) RegCloseKey(parent);
  if (created != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}
