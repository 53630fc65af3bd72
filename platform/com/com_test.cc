// Both headers in one file: the result codes have one definition.
#include "platform/hresult.h"
#include "platform/com/com.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "platform/com/registry.h"

namespace {

// Used for the text round trip and as a class id that stays unregistered until the last test
// writes a path for it.
constexpr GUID kFilterClsid = {0x7F3A9C10, 0x2B44, 0x4E8A, {0x9D, 0x31, 0x5C, 0x0E, 0x6A, 0x1F, 0x8B, 0x22}};

TEST(GuidText, BracedUpperCaseThirtyEightCharacters) {
  char buf[39];
  EXPECT_EQ(StringFromGUID2(kFilterClsid, buf, 39), 39);
  EXPECT_STREQ(buf, "{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B22}");
  // 38 characters plus the NUL need 39, so a 38-character buffer yields 0.
  EXPECT_EQ(StringFromGUID2(kFilterClsid, buf, 38), 0);
  EXPECT_EQ(GuidToString(IID_IClassFactory), "{00000001-0000-0000-C000-000000000046}");
}

TEST(GuidText, ParsesEitherCaseAndRefusesMalformed) {
  GUID g{};
  // Lower-case input parses to the same value as the upper-case constant.
  EXPECT_TRUE(GuidFromString("{7f3a9c10-2b44-4e8a-9d31-5c0e6a1f8b22}", &g));
  EXPECT_TRUE(g == kFilterClsid);
  // Rejected in turn: empty, no braces, one digit short, a non-hex letter, and '+' where a dash
  // must be.
  for (const char* bad : {"", "7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B22", "{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B2}",
                          "{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8BZ2}", "{7F3A9C10+2B44-4E8A-9D31-5C0E6A1F8B22}"})
    EXPECT_FALSE(GuidFromString(bad, &g)) << bad;
}

TEST(Apartment, NestingAndModeChange) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  // The mismatched model does not raise the depth, so two CoUninitialize calls bring the thread
  // back to zero and a new model is then accepted.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  CoUninitialize();
}

TEST(TaskMemory, AllocatesAndFrees) {
  void* p = CoTaskMemAlloc(100);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 100);
  CoTaskMemFree(p);
  // Freeing null is accepted because it goes straight to free.
  CoTaskMemFree(nullptr);
}

// Starts with one reference and deletes itself when Release reaches zero, so the test can check
// the final count.
class Counted final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  ULONG refs = 1;
};

// QueryInterface adds the caller's reference on success and then the construction reference is
// dropped: success leaves exactly one reference, failure deletes the object.
HRESULT CreateCounted(REFIID riid, void** ppv) {
  Counted* c = new Counted;
  HRESULT hr = c->QueryInterface(riid, ppv);
  c->Release();
  return hr;
}

TEST(CoCreateInstance, BuiltinClassesAndUnregisteredOnes) {
  // The store is pointed at a fresh absolute temporary folder, so the test starts with no
  // registrations and leaves the user's store alone.
  char dir[] = "/tmp/velora_com_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("XDG_CONFIG_HOME", dir, 1);
  constexpr CLSID kBuiltin = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  CoRegisterBuiltinClass(kBuiltin, CreateCounted);

  IUnknown* unk = nullptr;
  EXPECT_EQ(CoCreateInstance(kBuiltin, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk)),
            S_OK);
  ASSERT_NE(unk, nullptr);
  EXPECT_EQ(unk->Release(), 0u);
  // p is made non-null first so the test can see that a failure clears *ppv.
  void* p = &unk;
  EXPECT_EQ(CoCreateInstance(kBuiltin, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_EQ(CoCreateInstance(kBuiltin, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
  p = &unk;
  // Nothing is registered for this id in the fresh store, so creation fails before any library is
  // loaded.
  EXPECT_EQ(CoCreateInstance(kFilterClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);

  // A registered library that is not there: the system's CO_E_DLLNOTFOUND.
  HKEY key = nullptr;
  const std::string server = "CLSID\\" + GuidToString(kFilterClsid) + "\\InprocServer32";
  // Registers the path of a file that does not exist, so dlopen fails.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, server.c_str(), &key), ERROR_SUCCESS);
  const std::string missing = std::string(dir) + "/missing.so";
  RegSetValueEx(key, "", REG_SZ, missing.c_str(), static_cast<DWORD>(missing.size() + 1));
  RegCloseKey(key);
  p = &unk;
  // The raw code is compared as an unsigned number.
  EXPECT_EQ(static_cast<uint32_t>(CoCreateInstance(kFilterClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p)),
            0x800401F8u);
  EXPECT_EQ(p, nullptr);
  // Removes the CLSID tree written above before restoring the environment.
  RegDeleteTree(HKEY_CLASSES_ROOT, "CLSID");
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
