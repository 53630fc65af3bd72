/*
 * Tests two parts of the capture layer: device enumeration over the registry's video-input
 * category, and the capture input pin's connection and sample rules. The first test points
 * XDG_CONFIG_HOME at a fresh temporary folder and expects no devices before writing any. It then
 * removes that folder at the end.
 */
#include "platform/dshow/capture_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/com/registry.h"

namespace {

void SetText(HKEY key, const char* name, const std::string& text) {
  // The byte count includes the terminating NUL, so "Cam A" is stored as 6 bytes.
  RegSetValueEx(key, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

TEST(CaptureHost, EnumeratesCompleteCategoryEntries) {
  char dir[] = "/tmp/velora_dshow_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("XDG_CONFIG_HOME", dir, 1);
  EXPECT_TRUE(EnumerateVideoInputDevices().empty());

  // The braced key is the text form of CLSID_VideoInputDeviceCategory; each device is one subkey
  // under Instance.
  std::string base = "CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, (base + "{A}").c_str(), &key), ERROR_SUCCESS);
  SetText(key, "FriendlyName", "Cam A");
  SetText(key, "CLSID", "{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B22}");
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, (base + "{B}").c_str(), &key), ERROR_SUCCESS);
  // Entry {B} has a FriendlyName but no CLSID value, so enumeration must skip it and return only
  // Cam A.
  SetText(key, "FriendlyName", "No class");
  RegCloseKey(key);

  std::vector<VideoInputDevice> devices = EnumerateVideoInputDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].friendlyName, "Cam A");
  EXPECT_EQ(GuidToString(devices[0].clsid), "{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B22}");
  IBaseFilter* filter = nullptr;
  // The device's CLSID is listed in the category but never registered as a class, so creating the
  // filter fails.
  EXPECT_EQ(CreateFilterByClsid(devices[0].clsid, &filter), REGDB_E_CLASSNOTREG);
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

TEST(CaptureInputPin, ConnectionRules) {
  int received = 0;
  CaptureInputPin* pin = CaptureInputPin::Create([&](IMediaSample*) {
    ++received;
    return S_OK;
  });
  // The peer only plays the connecting pin, so it needs no handler.
  CaptureInputPin* peer = CaptureInputPin::Create(nullptr);
  VIDEOINFOHEADER vih{};
  AM_MEDIA_TYPE mt{MEDIATYPE_Video, MEDIASUBTYPE_NV12, TRUE, FALSE, 0, FORMAT_VideoInfo, nullptr, sizeof vih,
                   reinterpret_cast<BYTE*>(&vih)};
  AM_MEDIA_TYPE noFormat = mt;
  noFormat.pbFormat = nullptr;
  // A null format block is refused even though cbFormat is right.
  EXPECT_EQ(pin->ReceiveConnection(peer, &noFormat), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(pin->ReceiveConnection(peer, &mt), S_OK);
  EXPECT_EQ(pin->ReceiveConnection(peer, &mt), VFW_E_ALREADY_CONNECTED);
  AM_MEDIA_TYPE copy{};
  EXPECT_EQ(pin->ConnectionMediaType(&copy), S_OK);
  EXPECT_TRUE(copy.subtype == MEDIASUBTYPE_NV12);
  // ConnectionMediaType gives the caller its own format block, which FreeMediaType then frees.
  EXPECT_NE(copy.pbFormat, mt.pbFormat);
  FreeMediaType(copy);
  IMemInputPin* input = nullptr;
  ASSERT_EQ(pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input)), S_OK);
  IMediaSample* fake = reinterpret_cast<IMediaSample*>(&vih);  // the handler does not touch it
  EXPECT_EQ(input->Receive(fake), S_OK);
  EXPECT_EQ(received, 1);
  input->Release();
  EXPECT_EQ(pin->Disconnect(), S_OK);
  EXPECT_EQ(pin->Disconnect(), S_FALSE);
  // The pin's count went 1, then 2 through QueryInterface, then back to 1, and now 0. The peer's
  // went to 2 on ReceiveConnection, back to 1 on Disconnect, and now 0.
  EXPECT_EQ(pin->Release(), 0u);
  EXPECT_EQ(peer->Release(), 0u);
}

}  // namespace
