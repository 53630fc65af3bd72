#include "filter/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "filter/module.h"
#include "platform/com/registry.h"
#include "platform/dshow/dshow.h"

namespace filter {

namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/velora_server_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("XDG_CONFIG_HOME", dir, 1);
    setenv("LOCALAPPDATA", dir, 1);
    ASSERT_EQ(CanUnloadServer(), S_OK);
  }
  void TearDown() override {
    EXPECT_EQ(CanUnloadServer(), S_OK);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("LOCALAPPDATA");
    std::filesystem::remove_all(dir_);
  }
  IClassFactory* Factory() {
    IClassFactory* f = nullptr;
    EXPECT_EQ(GetFilterClassObject(CLSID_VeloraCamera, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    return f;
  }
  std::string dir_;
};

TEST_F(ServerTest, ClassObjectResults) {
  constexpr CLSID kOther = {0x12345678, 0, 0, {0}};
  struct Case {
    const CLSID* clsid;
    const IID* iid;
    HRESULT hr;
    bool object;
  } cases[] = {
      {&CLSID_VeloraCamera, &IID_IUnknown, S_OK, true},
      {&CLSID_VeloraCamera, &IID_IClassFactory, S_OK, true},
      {&CLSID_VeloraCamera, &IID_IPin, E_NOINTERFACE, false},
      {&kOther, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE, false},
  };
  for (const Case& c : cases) {
    void* p = &p;
    EXPECT_EQ(GetFilterClassObject(*c.clsid, *c.iid, &p), c.hr);
    EXPECT_EQ(p != nullptr, c.object);
  }
  EXPECT_EQ(GetFilterClassObject(CLSID_VeloraCamera, IID_IClassFactory, nullptr), E_POINTER);

  IClassFactory* f = Factory();
  EXPECT_EQ(f->AddRef(), 2u);
  EXPECT_EQ(f->Release(), 1u);
  void* p = &p;
  EXPECT_EQ(f->QueryInterface(IID_IBaseFilter, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(f->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(ServerTest, CreateInstanceCountsLiveObjectsThroughFailures) {
  IClassFactory* f = Factory();
  struct Case {
    const IID* iid;
    HRESULT hr;
  } cases[] = {{&IID_IUnknown, S_OK},     {&IID_IBaseFilter, S_OK}, {&IID_IPersist, S_OK},
               {&IID_IMediaFilter, S_OK}, {&IID_IPin, E_NOINTERFACE}, {&IID_IEnumPins, E_NOINTERFACE}};
  for (const Case& c : cases) {
    IUnknown* obj = nullptr;
    EXPECT_EQ(f->CreateInstance(nullptr, *c.iid, reinterpret_cast<void**>(&obj)), c.hr);
    if (c.hr == S_OK) {
      ASSERT_NE(obj, nullptr);
      EXPECT_EQ(CanUnloadServer(), S_FALSE);
      EXPECT_EQ(gLiveObjects.load(), 2);  // filter and pin
      EXPECT_EQ(obj->Release(), 0u);
    } else {
      EXPECT_EQ(obj, nullptr);
    }
    EXPECT_EQ(gLiveObjects.load(), 0);
  }
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IBaseFilter, nullptr), E_POINTER);

  // Pins and enumerators keep the server loaded after the filter is gone.
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
  IEnumPins* pins = nullptr;
  ASSERT_EQ(filter->EnumPins(&pins), S_OK);
  IPin* pin = nullptr;
  ASSERT_EQ(filter->FindPin(WIDE("Output"), &pin), S_OK);
  EXPECT_EQ(gLiveObjects.load(), 3);
  filter->Release();
  EXPECT_EQ(CanUnloadServer(), S_FALSE);
  // A pin that outlives its filter no longer names it.
  PIN_INFO info{};
  EXPECT_EQ(pin->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(info.pFilter, nullptr);
  pin->Release();
  pins->Release();
  EXPECT_EQ(CanUnloadServer(), S_OK);

  f->LockServer(TRUE);
  EXPECT_EQ(CanUnloadServer(), S_FALSE);
  f->LockServer(FALSE);
  EXPECT_EQ(CanUnloadServer(), S_OK);
}

std::string ReadText(const std::string& sub, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, sub.c_str(), KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  std::string text;
  DWORD type = 0;
  LSTATUS st = RegQueryString(key, name, &text, &type, 1038);
  RegCloseKey(key);
  if (st != ERROR_SUCCESS) return "<no value>";
  return type == REG_SZ ? text : "<not REG_SZ>";
}

TEST_F(ServerTest, RegistrationWritesTheKeysAndUnregisteringTwiceIsFine) {
  const std::string cls = "CLSID\\{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B22}";
  const std::string inst = "CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B22}";
  ASSERT_EQ(RegisterFilterServer("/opt/velora/glowlens.so"), S_OK);
  struct Value {
    std::string key;
    const char* name;
    const char* text;
  } values[] = {
      {cls, "", "Velora"},
      {cls + "\\InprocServer32", "", "/opt/velora/glowlens.so"},
      {cls + "\\InprocServer32", "ThreadingModel", "Both"},
      {inst, "", "{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B22}"},
      {inst, "FriendlyName", "Velora"},
      {inst, "CLSID", "{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B22}"},
  };
  for (const Value& v : values) EXPECT_EQ(ReadText(v.key, v.name), v.text) << v.key << " " << v.name;

  // Strings are stored with their terminating zero.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, inst.c_str(), KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0, bytes = 0;
  ASSERT_EQ(RegQueryValueEx(key, "FriendlyName", &type, nullptr, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, 7u);
  uint8_t data[32] = {};
  bytes = sizeof data;
  ASSERT_EQ(RegQueryValueEx(key, "FilterData", &type, data, &bytes), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  const uint8_t expected[16] = {0x10, 0x9C, 0x3A, 0x7F, 0x44, 0x2B, 0x8A, 0x4E,
                                0x9D, 0x31, 0x5C, 0x0E, 0x6A, 0x1F, 0x8B, 0x22};
  ASSERT_EQ(bytes, 16u);
  EXPECT_EQ(std::memcmp(data, expected, 16), 0);

  EXPECT_EQ(UnregisterFilterServer(), S_OK);
  EXPECT_EQ(ReadText(cls, ""), "<no key>");
  EXPECT_EQ(ReadText(inst, ""), "<no key>");
  EXPECT_EQ(UnregisterFilterServer(), S_OK);
}

TEST_F(ServerTest, RegistrationStopsAtAKeyThatCannotBeCreated) {
  // A file where the category's folder must go makes that key fail.
  std::filesystem::create_directories(RegistryDir() + "/CLSID");
  FILE* f = std::fopen((RegistryDir() + "/CLSID/{860BB310-5D01-11D0-BD3B-00A0C911CE86}").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(RegisterFilterServer("/x/glowlens.so"), SELFREG_E_CLASS);
  EXPECT_EQ(ReadText("CLSID\\{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B22}\\InprocServer32", ""), "/x/glowlens.so");
}

}  // namespace

}  // namespace filter
