/*
 * Drives the camera filter through its COM interfaces as a capture graph would. Each test gets the
 * filter from its class factory, finds the Output pin and the pin's IAMStreamConfig face, and then
 * checks return codes, the clearing of out-parameters, enumerator positions, format negotiation
 * and connection to a test input pin. TearDown releases every interface and requires that the
 * filter's last Release returns 0 and that the module then reports it can unload. The connect
 * tests also read the debug log.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "filter/media_type.h"
#include "filter/module.h"
#include "filter/server.h"
#include "filter/vcam_log.h"
#include "filter/wide_text.h"
#include "platform/dshow/capture_pin.h"
#include "platform/test_env.h"

namespace filter {

namespace {

class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::MakeTestFolder("velora_pin");
    ASSERT_FALSE(dir_.empty());
    platform::SetTestEnv("LOCALAPPDATA", dir_.c_str());
    // The frame-bus name carries the process id, so test processes running at the same time use
    // different names.
    platform::SetTestEnv("BEAUTY_TEST_FRAMEBUS", ("/VeloraPinTest." + std::to_string(platform::TestProcessId())).c_str());
    IClassFactory* f = nullptr;
    ASSERT_EQ(GetFilterClassObject(CLSID_VeloraCamera, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter_)), S_OK);
    ASSERT_EQ(filter_->FindPin(WIDE("Output"), &pin_), S_OK);
    ASSERT_EQ(pin_->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config_)), S_OK);
  }
  void TearDown() override {
    config_->Release();
    pin_->Release();
    // A count of 0 here shows no test kept a filter reference. CanUnloadServer is checked only
    // after that release.
    EXPECT_EQ(filter_->Release(), 0u);
    EXPECT_EQ(CanUnloadServer(), S_OK);
    platform::UnsetTestEnv("LOCALAPPDATA");
    platform::UnsetTestEnv("BEAUTY_TEST_FRAMEBUS");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  IBaseFilter* filter_ = nullptr;
  IPin* pin_ = nullptr;
  IAMStreamConfig* config_ = nullptr;
};

// Assumes pbFormat holds a VIDEOINFOHEADER, as it does for every type checked here.
const VIDEOINFOHEADER* Vih(const AM_MEDIA_TYPE* mt) { return reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat); }

TEST_F(PinTest, FilterBasics) {
  CLSID clsid{};
  EXPECT_EQ(filter_->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(clsid == CLSID_VeloraCamera);
  // Seeded with a non-null value so the test sees FindPin clear it on failure; the lowercase name
  // shows the lookup is case-sensitive.
  IPin* other = &*pin_;
  EXPECT_EQ(filter_->FindPin(WIDE("output"), &other), VFW_E_NOT_FOUND);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(filter_->FindPin(nullptr, &other), E_POINTER);
  // Aiming the pointer at itself gives a non-null value that GetSyncSource must overwrite with
  // null.
  IReferenceClock* clock = reinterpret_cast<IReferenceClock*>(&clock);
  EXPECT_EQ(filter_->GetSyncSource(&clock), S_FALSE);
  EXPECT_EQ(clock, nullptr);
  FILTER_INFO info{};
  EXPECT_EQ(filter_->QueryFilterInfo(&info), S_OK);
  EXPECT_TRUE(WideEqual(info.achName, WIDE("Velora")));
  EXPECT_EQ(info.pGraph, nullptr);
  LPWSTR vendor = reinterpret_cast<LPWSTR>(&vendor);
  EXPECT_EQ(filter_->QueryVendorInfo(&vendor), E_NOTIMPL);
  EXPECT_EQ(vendor, nullptr);
  FILTER_STATE state{};
  // A live source cannot cue data while paused.
  struct Step {
    bool pause;
    HRESULT hr;
    FILTER_STATE state;
  } steps[] = {{true, VFW_S_CANT_CUE, State_Paused}, {false, S_OK, State_Stopped}};
  for (const Step& step : steps) {
    EXPECT_EQ(step.pause ? filter_->Pause() : filter_->Stop(), step.hr);
    EXPECT_EQ(filter_->GetState(0, &state), step.hr);
    EXPECT_EQ(state, step.state);
  }
  IUnknown* unk = nullptr;
  // The filter does not expose IPin, and a refused QueryInterface must null the out-pointer.
  EXPECT_EQ(filter_->QueryInterface(IID_IPin, reinterpret_cast<void**>(&unk)), E_NOINTERFACE);
  EXPECT_EQ(unk, nullptr);
}

TEST_F(PinTest, EnumeratorNextSkipClone) {
  struct Step {
    char op;  // 'n' Next, 's' Skip, 'r' Reset
    ULONG count;
    HRESULT hr;
    ULONG fetched;
  };
  // Each script runs on a fresh enumerator over the single pin. Next returns S_FALSE when it
  // fetches fewer than asked, and Next(0) returns S_OK without advancing. Skip past the end
  // returns S_FALSE and leaves the position there until Reset. Two skips of 0x7FFFFFFF add up to
  // 0xFFFFFFFE and must still read as past the end.
  const std::vector<std::vector<Step>> scripts = {
      {{'n', 1, S_OK, 1}, {'n', 1, S_FALSE, 0}},
      {{'n', 2, S_FALSE, 1}},
      {{'n', 0, S_OK, 0}, {'n', 1, S_OK, 1}},
      {{'s', 1, S_OK, 0}, {'n', 1, S_FALSE, 0}, {'r', 0, S_OK, 0}, {'n', 1, S_OK, 1}},
      {{'s', 2, S_FALSE, 0}},
      // Counts beyond LONG's range stay past the end and never wrap back to it.
      {{'s', 0xFFFFFFFF, S_FALSE, 0}, {'n', 1, S_FALSE, 0}, {'r', 0, S_OK, 0}, {'n', 1, S_OK, 1}},
      {{'s', 0x7FFFFFFF, S_FALSE, 0}, {'s', 0x7FFFFFFF, S_FALSE, 0}, {'n', 1, S_FALSE, 0}},
  };
  for (size_t i = 0; i < scripts.size(); ++i) {
    IEnumPins* e = nullptr;
    ASSERT_EQ(filter_->EnumPins(&e), S_OK);
    for (const Step& s : scripts[i]) {
      IPin* got[2] = {nullptr, nullptr};
      // Seeded with 99 so a Next that leaves fetched unwritten is caught.
      ULONG fetched = 99;
      HRESULT hr = s.op == 'n' ? e->Next(s.count, got, &fetched) : s.op == 's' ? e->Skip(s.count) : e->Reset();
      EXPECT_EQ(hr, s.hr) << "script " << i << " op " << s.op << s.count;
      if (s.op == 'n') {
        EXPECT_EQ(fetched, s.fetched);
        if (s.fetched) {
          EXPECT_EQ(got[0], pin_);
          got[0]->Release();
        }
      }
    }
    EXPECT_EQ(e->Release(), 0u);
  }
  IEnumPins* e = nullptr;
  ASSERT_EQ(filter_->EnumPins(&e), S_OK);
  EXPECT_EQ(e->Next(1, nullptr, nullptr), E_POINTER);
  IEnumPins* clone = nullptr;
  // Clone copies the position: after Skip(1) the clone is already at the end, and its Next (with a
  // null fetched pointer, allowed for a count of one) returns S_FALSE.
  e->Skip(1);
  ASSERT_EQ(e->Clone(&clone), S_OK);
  IPin* got = nullptr;
  EXPECT_EQ(clone->Next(1, &got, nullptr), S_FALSE);
  clone->Release();
  e->Release();
}

TEST_F(PinTest, PinInfoAndSimpleAnswers) {
  PIN_INFO info{};
  EXPECT_EQ(pin_->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(info.pFilter, filter_);
  EXPECT_EQ(info.dir, PINDIR_OUTPUT);
  EXPECT_TRUE(WideEqual(info.achName, WIDE("Output")));
  // QueryPinInfo adds a reference to the filter, which the caller releases.
  info.pFilter->Release();
  LPWSTR id = nullptr;
  EXPECT_EQ(pin_->QueryId(&id), S_OK);
  EXPECT_TRUE(WideEqual(id, WIDE("Output")));
  // QueryId returns a CoTaskMemAlloc'ed string that the caller frees.
  CoTaskMemFree(id);
  EXPECT_EQ(pin_->EnumMediaTypes(nullptr), E_POINTER);
  // An output pin refuses ReceiveConnection with E_UNEXPECTED, even for a null type.
  EXPECT_EQ(pin_->ReceiveConnection(pin_, nullptr), E_UNEXPECTED);
  ULONG n = 5;
  IPin* arr[1] = {pin_};
  EXPECT_EQ(pin_->QueryInternalConnections(arr, &n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(arr[0], nullptr);
  // Both faces are one object.
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  pin_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  config_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();
}

TEST_F(PinTest, StreamCapsAndFormats) {
  int count = 0, size = 0;
  EXPECT_EQ(config_->GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(count, 2);
  // 128 is the size of the VIDEO_STREAM_CONFIG_CAPS record that the caller supplies for each
  // capability.
  EXPECT_EQ(size, 128);
  struct Cap {
    int index;
    LONG w, h;
  } caps[] = {{0, 1920, 1080}, {1, 1280, 720}};
  for (const Cap& c : caps) {
    AM_MEDIA_TYPE* mt = nullptr;
    VIDEO_STREAM_CONFIG_CAPS scc{};
    ASSERT_EQ(config_->GetStreamCaps(c.index, &mt, reinterpret_cast<BYTE*>(&scc)), S_OK);
    EXPECT_EQ(Vih(mt)->bmiHeader.biWidth, c.w);
    EXPECT_EQ(Vih(mt)->bmiHeader.biHeight, c.h);
    EXPECT_EQ(Vih(mt)->AvgTimePerFrame, 333333);
    EXPECT_EQ(mt->lSampleSize, static_cast<ULONG>(c.w * c.h * 3 / 2));
    EXPECT_TRUE(scc.guid == FORMAT_VideoInfo);
    EXPECT_EQ(scc.InputSize.cx, c.w);
    EXPECT_EQ(scc.MaxOutputSize.cy, c.h);
    EXPECT_EQ(scc.OutputGranularityX, 1);
    EXPECT_EQ(scc.CropAlignX, 0);
    EXPECT_EQ(scc.MinFrameInterval, 333333);
    EXPECT_EQ(scc.MaxFrameInterval, 2000000);
    // Bit rates follow from the frame bytes at 5 and 30 frames per second, e.g. 1920 × 1080 × 3 /
    // 2 × 8 × 30 = 746496000.
    EXPECT_EQ(scc.MinBitsPerSecond, c.w * c.h * 3 / 2 * 8 * 5);
    EXPECT_EQ(scc.MaxBitsPerSecond, c.w * c.h * 3 / 2 * 8 * 30);
    DeleteMediaType(mt);
  }
  AM_MEDIA_TYPE* mt = nullptr;
  BYTE buf[128];
  // Indices outside 0..1 are invalid arguments; a null media-type slot is a pointer error.
  EXPECT_EQ(config_->GetStreamCaps(2, &mt, buf), E_INVALIDARG);
  EXPECT_EQ(config_->GetStreamCaps(-1, &mt, buf), E_INVALIDARG);
  EXPECT_EQ(config_->GetStreamCaps(0, nullptr, buf), E_POINTER);

  AM_MEDIA_TYPE* nv12_640 = CreateNv12MediaType(640, 480, 30, 1);
  AM_MEDIA_TYPE* nv12_720 = CreateNv12MediaType(1280, 720, 30, 1);
  // These shallow copies share nv12_720's format block, so only the created types are passed to
  // DeleteMediaType.
  AM_MEDIA_TYPE rgb = *nv12_720;
  rgb.subtype = MEDIASUBTYPE_RGB24;
  AM_MEDIA_TYPE noFormat = *nv12_720;
  noFormat.pbFormat = nullptr;
  AM_MEDIA_TYPE* topDown = CreateNv12MediaType(1280, 720, 30, 1);
  reinterpret_cast<VIDEOINFOHEADER*>(topDown->pbFormat)->bmiHeader.biHeight = -720;
  AM_MEDIA_TYPE* noHeight = CreateNv12MediaType(1920, 0, 30, 1);
  // QueryAccept judges only the type, so it accepts 640×480, top-down and zero-height NV12.
  // SetFormat also refuses those three with VFW_E_INVALIDMEDIATYPE. A wrong subtype or a missing
  // format block gets VFW_E_TYPE_NOT_ACCEPTED from SetFormat and S_FALSE from QueryAccept. Null is
  // E_POINTER for SetFormat but S_FALSE for QueryAccept.
  struct Case {
    AM_MEDIA_TYPE* mt;
    HRESULT setFormat;
    HRESULT accept;
  } cases[] = {{nullptr, E_POINTER, S_FALSE},
               {&rgb, VFW_E_TYPE_NOT_ACCEPTED, S_FALSE},
               {&noFormat, VFW_E_TYPE_NOT_ACCEPTED, S_FALSE},
               {nv12_640, VFW_E_INVALIDMEDIATYPE, S_OK},
               {nv12_720, S_OK, S_OK},
               // Refused after a good one: the pin keeps 1280x720.
               {topDown, VFW_E_INVALIDMEDIATYPE, S_OK},
               {noHeight, VFW_E_INVALIDMEDIATYPE, S_OK}};
  for (const Case& c : cases) {
    EXPECT_EQ(config_->SetFormat(c.mt), c.setFormat);
    EXPECT_EQ(pin_->QueryAccept(c.mt), c.accept);
  }
  DeleteMediaType(topDown);
  DeleteMediaType(noHeight);
  ASSERT_EQ(config_->GetFormat(&mt), S_OK);
  EXPECT_EQ(Vih(mt)->bmiHeader.biWidth, 1280);
  EXPECT_EQ(Vih(mt)->bmiHeader.biHeight, 720);
  DeleteMediaType(mt);
  DeleteMediaType(nv12_640);
  DeleteMediaType(nv12_720);
}

// Drops a trailing carriage return so lines written with CRLF endings compare equal to plain text.
std::vector<std::string> LogLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST_F(PinTest, ConnectRulesAndConnectionType) {
  CaptureInputPin* input = CaptureInputPin::Create(nullptr);
  AM_MEDIA_TYPE mt{};
  IPin* peer = &*pin_;
  // Seeded non-null to show ConnectedTo clears peer when the pin is unconnected.
  EXPECT_EQ(pin_->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(peer, nullptr);
  EXPECT_EQ(pin_->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(pin_->Connect(nullptr, nullptr), E_POINTER);
  AM_MEDIA_TYPE* rgb = CreateNv12MediaType(1280, 720, 30, 1);
  rgb->subtype = MEDIASUBTYPE_RGB24;
  // A non-NV12 subtype is refused by the output pin itself.
  EXPECT_EQ(pin_->Connect(input, rgb), VFW_E_TYPE_NOT_ACCEPTED);
  DeleteMediaType(rgb);
  // Top-down and empty frames are refused before the peer is asked.
  AM_MEDIA_TYPE* topDown = CreateNv12MediaType(1920, 1080, 30, 1);
  reinterpret_cast<VIDEOINFOHEADER*>(topDown->pbFormat)->bmiHeader.biHeight = -1080;
  AM_MEDIA_TYPE* empty = CreateNv12MediaType(0, 0, 30, 1);
  for (AM_MEDIA_TYPE* bad : {topDown, empty}) {
    EXPECT_EQ(pin_->Connect(input, bad), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(input->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  }
  DeleteMediaType(topDown);
  DeleteMediaType(empty);

  // 1280×720 chosen first; Connect without a type offers it.
  AM_MEDIA_TYPE* small = CreateNv12MediaType(1280, 720, 30, 1);
  ASSERT_EQ(config_->SetFormat(small), S_OK);
  DeleteMediaType(small);
  ASSERT_EQ(pin_->Connect(input, nullptr), S_OK);
  EXPECT_EQ(pin_->Connect(input, nullptr), VFW_E_ALREADY_CONNECTED);
  ALLOCATOR_PROPERTIES props{};
  ASSERT_NE(input->Allocator(), nullptr);
  input->Allocator()->GetProperties(&props);
  // Three buffers, each holding one 1280×720 NV12 frame: 1280 × 720 × 3 / 2 = 1382400 bytes.
  EXPECT_EQ(props.cBuffers, 3);
  EXPECT_EQ(props.cbBuffer, 1382400);
  ASSERT_EQ(pin_->ConnectionMediaType(&mt), S_OK);
  AM_MEDIA_TYPE theirs{};
  ASSERT_EQ(input->ConnectionMediaType(&theirs), S_OK);
  EXPECT_EQ(Vih(&mt)->bmiHeader.biWidth, 1280);
  EXPECT_EQ(Vih(&theirs)->bmiHeader.biHeight, 720);
  // 88 bytes is sizeof(VIDEOINFOHEADER), so the connection type carries exactly that header.
  EXPECT_EQ(mt.cbFormat, 88u);
  // These records belong to the test; FreeMediaType releases their format blocks but not the
  // records.
  FreeMediaType(mt);
  FreeMediaType(theirs);
  ASSERT_EQ(pin_->ConnectedTo(&peer), S_OK);
  EXPECT_EQ(peer, static_cast<IPin*>(input));
  peer->Release();
  ASSERT_EQ(filter_->Run(0), S_OK);
  EXPECT_EQ(filter_->Stop(), S_OK);
  EXPECT_EQ(pin_->Disconnect(), S_OK);
  // The peer is told of the disconnect once; a second Disconnect after the link is gone still
  // returns S_OK.
  EXPECT_EQ(input->DisconnectCount(), 1);
  EXPECT_EQ(pin_->Disconnect(), S_OK);
  EXPECT_EQ(pin_->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(input->Release(), 0u);

  std::vector<std::string> lines = LogLines(VcamDebugLogPath());
  std::vector<std::string> stamped;
  for (const std::string& l : lines) {
    int h, m, sec, ms, used = 0;
    // %n must report 13 characters consumed and the third character must be a colon, so only lines
    // that open with an HH:MM:SS.mmm stamp and one space keep the text after it.
    if (std::sscanf(l.c_str(), "%2d:%2d:%2d.%3d %n", &h, &m, &sec, &ms, &used) == 4 && used == 13 && l[2] == ':')
      stamped.push_back(l.substr(13));
  }
  // This test's time-stamped entries must be exactly these three, in this order.
  EXPECT_EQ(stamped, (std::vector<std::string>{"filter created", "Connect: pin connected", "StartStreaming"}));
}

TEST_F(PinTest, RefusedConnectionIsLogged) {
  CaptureInputPin* input = CaptureInputPin::Create(nullptr);
  CaptureInputPin* other = CaptureInputPin::Create(nullptr);
  AM_MEDIA_TYPE* mt = CreateNv12MediaType(1920, 1080, 30, 1);
  // Linking input to other first makes the later Connect fail at input's ReceiveConnection, and
  // the pin reports that as VFW_E_ALREADY_CONNECTED.
  ASSERT_EQ(input->ReceiveConnection(other, mt), S_OK);  // already taken
  EXPECT_EQ(pin_->Connect(input, nullptr), VFW_E_ALREADY_CONNECTED);
  DeleteMediaType(mt);
  input->Disconnect();
  input->Release();
  other->Release();
  std::vector<std::string> lines = LogLines(VcamDebugLogPath());
  ASSERT_FALSE(lines.empty());
  // Searched by substring, so any prefix on the last log line does not matter.
  EXPECT_NE(lines.back().find("Connect: ReceiveConnection failed"), std::string::npos);
}

// The two formats of GetStreamCaps, in order, as the media types a graph
// can try when it connects.
TEST_F(PinTest, MediaTypeEnumeratorListsTheStreamCaps) {
  IEnumMediaTypes* e = nullptr;
  ASSERT_EQ(pin_->EnumMediaTypes(&e), S_OK);
  AM_MEDIA_TYPE* got[3] = {};
  ULONG fetched = 0;
  // Asking for three when two exist returns S_FALSE with fetched set to 2.
  EXPECT_EQ(e->Next(3, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  for (int i = 0; i < 2; ++i) {
    AM_MEDIA_TYPE* cap = nullptr;
    BYTE caps[128];
    ASSERT_EQ(config_->GetStreamCaps(i, &cap, caps), S_OK);
    EXPECT_EQ(got[i]->cbFormat, cap->cbFormat);
    // The fixed fields up to pbFormat are compared byte for byte, then the format blocks by
    // content, because the two pointers differ.
    EXPECT_EQ(std::memcmp(got[i], cap, offsetof(AM_MEDIA_TYPE, pbFormat)), 0) << i;
    EXPECT_EQ(std::memcmp(got[i]->pbFormat, cap->pbFormat, cap->cbFormat), 0) << i;
    EXPECT_EQ(pin_->QueryAccept(got[i]), S_OK);
    DeleteMediaType(cap);
    DeleteMediaType(got[i]);
  }
  // Skip past the end reports S_FALSE; Reset then returns to the first type.
  EXPECT_EQ(e->Skip(0xFFFFFFFF), S_FALSE);
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(1), S_OK);
  IEnumMediaTypes* clone = nullptr;
  ASSERT_EQ(e->Clone(&clone), S_OK);
  // The clone starts where e stood after Skip(1), so it yields the 1280×720 type.
  EXPECT_EQ(clone->Next(1, got, nullptr), S_OK);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(got[0]->pbFormat)->bmiHeader.biWidth, 1280);
  DeleteMediaType(got[0]);
  EXPECT_EQ(clone->Release(), 0u);
  EXPECT_EQ(e->Release(), 0u);
}

// Capture graph builders find the capture pin through its category.
TEST_F(PinTest, PinCategoryIsCapture) {
  IKsPropertySet* props = nullptr;
  ASSERT_EQ(pin_->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&props)), S_OK);
  DWORD support = 0;
  // The category can be read but not set, so only KSPROPERTY_SUPPORT_GET is reported.
  EXPECT_EQ(props->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &support), S_OK);
  EXPECT_EQ(support, static_cast<DWORD>(KSPROPERTY_SUPPORT_GET));
  GUID category{};
  DWORD returned = 0;
  EXPECT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof category, &returned),
            S_OK);
  EXPECT_TRUE(category == PIN_CATEGORY_CAPTURE);
  EXPECT_EQ(returned, static_cast<DWORD>(sizeof(GUID)));
  // An unknown id in the pin set and an unknown property set are refused with different codes.
  EXPECT_EQ(props->Get(AMPROPSETID_Pin, 1, nullptr, 0, &category, sizeof category, &returned), E_PROP_ID_UNSUPPORTED);
  EXPECT_EQ(props->Get(MEDIATYPE_Video, 0, nullptr, 0, &category, sizeof category, &returned),
            E_PROP_SET_UNSUPPORTED);
  EXPECT_EQ(props->Set(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof category), E_NOTIMPL);
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  pin_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  props->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();
  props->Release();
}

// Stop gives the allocator's buffers back; Run takes them again.
TEST_F(PinTest, StopDecommitsTheAllocatorAndRunCommitsIt) {
  CaptureInputPin* input = CaptureInputPin::Create(nullptr);
  ASSERT_EQ(pin_->Connect(input, nullptr), S_OK);
  IMemAllocator* allocator = input->Allocator();
  ASSERT_NE(allocator, nullptr);
  IMediaSample* sample = nullptr;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(filter_->Run(0), S_OK);
    // AM_GBF_NOWAIT makes GetBuffer return at once, so the result shows the allocator state
    // without waiting.
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT), S_OK) << round;
    sample->Release();
    EXPECT_EQ(filter_->Stop(), S_OK);
    // Stop leaves the allocator decommitted; the second round shows that Run commits it again.
    EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_NOT_COMMITTED) << round;
  }
  EXPECT_EQ(pin_->Disconnect(), S_OK);
  // A count of 0 shows no reference to input remains after Disconnect.
  EXPECT_EQ(input->Release(), 0u);
}

}  // namespace

}  // namespace filter
