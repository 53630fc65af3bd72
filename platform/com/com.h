// A minimal COM of our own: the types, result codes and calls that the camera
// filter and its hosts use. Interfaces are abstract classes whose virtual
// functions follow the documented slot orders, so objects built in one module
// can be called through their vtables from another.
#pragma once

#if defined(_WIN32)
#include "platform/com/com_windows.h"
#else

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hresult.h"

// Text parameters and structure fields are UTF-16 where the system's are,
// so structures have the system's sizes: WCHAR is wchar_t on Windows and
// char16_t here, and WIDE("...") makes a literal of the matching type.
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
#define WIDE_LITERAL(s) u##s
#define WIDE(s) WIDE_LITERAL(s)

using ULONG = uint32_t;
using DWORD = uint32_t;
using BOOL = int32_t;
using BYTE = uint8_t;
using LONG = int32_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHr(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHr(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154);
constexpr HRESULT SELFREG_E_CLASS = MakeHr(0x80040201);
constexpr HRESULT CO_E_DLLNOTFOUND = MakeHr(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = MakeHr(0x800401F9);
constexpr HRESULT RPC_E_CHANGED_MODE = MakeHr(0x80010106);

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// No virtual destructor: it would take a vtable slot. Objects delete
// themselves as their own class in Release.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

void* CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(void* p);

// Writes the braced, upper-case form (38 characters and a NUL) and returns 39,
// or 0 when the buffer holds fewer than 39 characters.
int StringFromGUID2(const GUID& guid, char* buffer, int capacity);
std::string GuidToString(const GUID& guid);
// Reads the braced form (either letter case); false for anything else.
bool GuidFromString(const std::string& text, GUID* out);

// Per-thread apartment bookkeeping: S_OK for the first call on a thread,
// S_FALSE for a nested one, RPC_E_CHANGED_MODE for another model.
HRESULT CoInitializeEx(void* reserved, DWORD model);
void CoUninitialize();

// Built-in classes first (CLSID_MemoryAllocator), then the class's
// InprocServer32 path in the registry, loaded with dlopen. Loaded servers stay
// loaded for the life of the process.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);

// A class built into this layer: CoCreateInstance consults these before the registry.
using BuiltinCreator = HRESULT (*)(REFIID riid, void** ppv);
void CoRegisterBuiltinClass(const CLSID& clsid, BuiltinCreator create);

#endif  // _WIN32
