/*
 * Tests the server entry points against a private class registry in a scratch folder. SetUp and
 * TearDown both require CanUnloadServer to be S_OK, so each test must release every object and
 * lock it takes. The cases cover the class object's answer for each class and interface pair,
 * live-object counts through CreateInstance successes and failures, and the exact registry values
 * written and removed. They also check that registration stops at a key that cannot be created.
 */
#include "filter/server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "filter/module.h"
#include "platform/com/test_registry.h"
#include "platform/dshow/dshow.h"
#include "platform/test_env.h"

namespace filter {

namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::MakeTestFolder("velora_server");
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(BeginPrivateClassRegistry(dir_));
    platform::SetTestEnv("LOCALAPPDATA", dir_.c_str());
    // An object or lock left over from an earlier test would fail here, before this test runs.
    ASSERT_EQ(CanUnloadServer(), S_OK);
  }
  void TearDown() override {
    EXPECT_EQ(CanUnloadServer(), S_OK);
    EndPrivateClassRegistry();
    platform::UnsetTestEnv("LOCALAPPDATA");
    std::filesystem::remove_all(dir_);
  }
  // This is the static factory, so callers never release it; its counts do nothing anyway.
  IClassFactory* Factory() {
    IClassFactory* f = nullptr;
    EXPECT_EQ(GetFilterClassObject(CLSID_VeloraCamera, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    return f;
  }
  std::string dir_;
};

TEST_F(ServerTest, ClassObjectResults) {
  // Any class id other than the served one will do here.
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
    // p starts non-null, pointing at itself, so the next check shows whether a failing call
    // cleared it.
    void* p = &p;
    EXPECT_EQ(GetFilterClassObject(*c.clsid, *c.iid, &p), c.hr);
    EXPECT_EQ(p != nullptr, c.object);
  }
  EXPECT_EQ(GetFilterClassObject(CLSID_VeloraCamera, IID_IClassFactory, nullptr), E_POINTER);

  IClassFactory* f = Factory();
  // The static factory answers the fixed counts 2 and 1 whatever was called before.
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
    // Both after a success released to zero and after an E_NOINTERFACE, nothing stays alive, so
    // the factory's own reference is always dropped.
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
  // The filter, its pin and the enumerator make three.
  EXPECT_EQ(gLiveObjects.load(), 3);
  filter->Release();
  // After the filter goes, the pin and the enumerator still count, so unloading is refused.
  EXPECT_EQ(CanUnloadServer(), S_FALSE);
  // A pin that outlives its filter no longer names it.
  PIN_INFO info{};
  EXPECT_EQ(pin->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(info.pFilter, nullptr);
  pin->Release();
  pins->Release();
  EXPECT_EQ(CanUnloadServer(), S_OK);

  // A lock alone keeps the server loaded with no object alive.
  f->LockServer(TRUE);
  EXPECT_EQ(CanUnloadServer(), S_FALSE);
  f->LockServer(FALSE);
  EXPECT_EQ(CanUnloadServer(), S_OK);
}

// Returns a marker for a missing key, a missing value or a non-text value, so a failed comparison
// shows which step went wrong.
std::string ReadText(const std::string& key, const char* name) {
  if (!ClassRegistryKeyExists(key)) return "<no key>";
  ClassRegistryValue value;
  if (!ReadClassRegistryValue(key, name, &value)) return "<no value>";
  return value.isText ? value.text : "<not REG_SZ>";
}

TEST_F(ServerTest, RegistrationWritesTheKeysAndUnregisteringTwiceIsFine) {
  const std::string cls = "CLSID\\{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B22}";
  const std::string inst = "CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B22}";
  // The path is stored only as text, so it need not exist.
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
  // The key and value name are printed with a failure to show which row went wrong.
  for (const Value& v : values) EXPECT_EQ(ReadText(v.key, v.name), v.text) << v.key << " " << v.name;

  // Strings are stored with their terminating zero.
  ClassRegistryValue value;
  ASSERT_TRUE(ReadClassRegistryValue(inst, "FriendlyName", &value));
  // For example, "Velora" is 6 characters plus the terminator, so 7 times kClassRegistryCharBytes.
  EXPECT_EQ(value.bytes.size(), (std::strlen("Velora") + 1) * kClassRegistryCharBytes);
  ASSERT_TRUE(ReadClassRegistryValue(inst, "FilterData", &value));
  EXPECT_FALSE(value.isText);
  // FilterData is binary. It must equal the in-memory GUID bytes that RegisterFilterServer copies
  // from the class id.
  const std::vector<uint8_t> expected = {0x10, 0x9C, 0x3A, 0x7F, 0x44, 0x2B, 0x8A, 0x4E,
                                         0x9D, 0x31, 0x5C, 0x0E, 0x6A, 0x1F, 0x8B, 0x22};
  EXPECT_EQ(value.bytes, expected);

  EXPECT_EQ(UnregisterFilterServer(), S_OK);
  EXPECT_EQ(ReadText(cls, ""), "<no key>");
  EXPECT_EQ(ReadText(inst, ""), "<no key>");
  // Unregistering again with nothing left still answers S_OK.
  EXPECT_EQ(UnregisterFilterServer(), S_OK);
}

TEST_F(ServerTest, RegistrationStopsAtAKeyThatCannotBeCreated) {
  // Blocking keys below the category makes the instance key, the last one, fail. The class key and
  // InprocServer32 written before it are not rolled back.
  ASSERT_TRUE(BlockClassRegistryKeysBelow("CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}"));
  EXPECT_EQ(RegisterFilterServer("/x/glowlens.so"), SELFREG_E_CLASS);
  EXPECT_EQ(ReadText("CLSID\\{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B22}\\InprocServer32", ""), "/x/glowlens.so");
}

}  // namespace

}  // namespace filter
