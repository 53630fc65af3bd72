/*
 * Implements the calls of com.h for non-Windows hosts: GUID text conversion, per-thread apartment
 * counting, task memory over malloc and free, and object creation. CoCreateInstance first looks in
 * the list of in-process classes filled by CoRegisterBuiltinClass and guarded by one mutex.
 * Failing that, it reads the class's InprocServer32 default value from the file-backed store,
 * loads that library and asks its DllGetClassObject for a class factory.
 */
#include "platform/com/com.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/com/registry.h"

namespace {

// Length of the braced form: one brace, 32 hex digits, four dashes and the closing brace.
constexpr int kGuidChars = 38;
// Bound on the stored server path, passed to RegQueryString so an oversized value is refused
// rather than read.
constexpr size_t kRegisteredPathMaxBytes = 4096;

// Nesting count and the model fixed by the first CoInitializeEx; thread_local gives each thread
// its own.
struct Apartment {
  int depth = 0;
  DWORD model = 0;
};
thread_local Apartment tApartment;

struct BuiltinClass {
  CLSID clsid;
  BuiltinCreator create;
};

// Function-local statics are built on first use, so a registration made from another file's static
// initializer still finds them constructed.
std::mutex& ClassesMutex() {
  static std::mutex m;
  return m;
}

std::vector<BuiltinClass>& BuiltinClasses() {
  static std::vector<BuiltinClass> classes;
  return classes;
}

// The creator is returned by value and run after the lock is released, so a creator that itself
// registers or creates classes does not deadlock.
BuiltinCreator FindBuiltin(const CLSID& clsid) {
  std::lock_guard<std::mutex> lock(ClassesMutex());
  for (const BuiltinClass& c : BuiltinClasses())
    if (c.clsid == clsid) return c.create;
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accumulates nibbles, most significant first: "2B44" gives 0x2B44. Callers must keep pos + digits
// inside s; GuidFromString checks the length before calling.
bool ReadHex(const std::string& s, size_t pos, size_t digits, uint32_t* out) {
  uint32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    int h = HexValue(s[pos + i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  *out = v;
  return true;
}

// Only a non-empty REG_SZ default value counts; any other type or an empty path reports the class
// as unregistered.
bool ReadRegisteredServerPath(const CLSID& clsid, std::string* path) {
  std::string sub = "CLSID\\" + GuidToString(clsid) + "\\InprocServer32";
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, sub.c_str(), KEY_READ, &key) != ERROR_SUCCESS) return false;
  std::string value;
  DWORD type = 0;
  bool ok = RegQueryString(key, "", &value, &type, kRegisteredPathMaxBytes) == ERROR_SUCCESS && type == REG_SZ &&
            !value.empty();
  RegCloseKey(key);
  if (ok) *path = value;
  return ok;
}

}  // namespace

// Zero is raised to one byte so a successful request does not return the null that malloc(0) may
// give.
void* CoTaskMemAlloc(size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void CoTaskMemFree(void* p) { std::free(p); }

int StringFromGUID2(const GUID& g, char* buffer, int capacity) {
  if (!buffer || capacity < kGuidChars + 1) return 0;
  std::snprintf(buffer, static_cast<size_t>(capacity), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                g.Data4[6], g.Data4[7]);
  return kGuidChars + 1;
}

std::string GuidToString(const GUID& guid) {
  char buf[kGuidChars + 1];
  StringFromGUID2(guid, buf, sizeof buf);
  return buf;
}

// Length and the five fixed punctuation positions are checked before any hex is read.
bool GuidFromString(const std::string& s, GUID* out) {
  if (s.size() != kGuidChars || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' || s[19] != '-' ||
      s[24] != '-')
    return false;
  GUID g{};
  uint32_t v = 0;
  if (!ReadHex(s, 1, 8, &g.Data1)) return false;
  if (!ReadHex(s, 10, 4, &v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(s, 15, 4, &v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  // The first two Data4 bytes form the fourth group (offsets 20 to 23); the other six follow the
  // last dash (25 to 36).
  const size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(s, bytePos[i], 2, &v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *out = g;
  return true;
}

HRESULT CoInitializeEx(void*, DWORD model) {
  // A nested call must use the same model; a mismatch returns RPC_E_CHANGED_MODE without raising
  // the depth, so it needs no matching CoUninitialize.
  if (tApartment.depth > 0) {
    if (tApartment.model != model) return RPC_E_CHANGED_MODE;
    ++tApartment.depth;
    return S_FALSE;
  }
  tApartment.depth = 1;
  tApartment.model = model;
  return S_OK;
}

void CoUninitialize() {
  // Calls at depth zero are ignored; the stored model is overwritten by the next first call.
  if (tApartment.depth > 0) --tApartment.depth;
}

// Registering a CLSID again replaces its creator instead of adding a second entry.
void CoRegisterBuiltinClass(const CLSID& clsid, BuiltinCreator create) {
  std::lock_guard<std::mutex> lock(ClassesMutex());
  for (BuiltinClass& c : BuiltinClasses()) {
    if (c.clsid == clsid) {
      c.create = create;
      return;
    }
  }
  BuiltinClasses().push_back({clsid, create});
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // With *ppv already cleared, each early failure below leaves it null; aggregation is refused
  // outright.
  if (outer) return CLASS_E_NOAGGREGATION;
  if (BuiltinCreator create = FindBuiltin(clsid)) return create(riid, ppv);

  std::string path;
  if (!ReadRegisteredServerPath(clsid, &path)) return REGDB_E_CLASSNOTREG;
  // RTLD_LOCAL keeps each server's symbols to itself; the handle is kept for
  // the life of the process because objects of the server may outlive us.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return CO_E_DLLNOTFOUND;
  using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
  auto getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(module, "DllGetClassObject"));
  if (!getClassObject) return CO_E_ERRORINDLL;
  IClassFactory* factory = nullptr;
  // The library is asked only for IClassFactory; the requested interface goes to CreateInstance.
  HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (!factory) return E_UNEXPECTED;
  hr = factory->CreateInstance(nullptr, riid, ppv);
  // The factory is released whether or not CreateInstance succeeded; only its result is returned.
  factory->Release();
  return hr;
}
