// A capturing application, end to end: registers glowlens.so with regsvr32,
// finds "Velora" in the video input device category, builds the filter
// through the registry, connects its own input pin at 1280×720, runs the
// graph and receives what a frame-bus writer in another process publishes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/registry.h"
#include "platform/dshow/capture_host.h"
#include "tests/filter/pattern.h"

// posix_spawn is handed the current environment, so the variables set by setenv in the test reach
// regsvr32 and bus_publisher.
extern char** environ;

namespace {

constexpr int kWaitSeconds = 60;
constexpr size_t kSamplesWanted = 20;

std::string BinDir() {
  const char* d = std::getenv("VELORA_BIN_DIR");
  return d ? d : ".";
}

// argv[0] is used as the path, with no PATH search. The char pointers point into args, which
// outlives the call. Returns -1 when the spawn fails.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Returns -1 when the spawn fails or the child dies of a signal.
int RunToEnd(const std::vector<std::string>& args) {
  pid_t pid = Spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The frame number is read from the sample's pixels, and bytesMatch is true only when the length
// and every byte equal a freshly generated frame of that number.
struct Sample {
  REFERENCE_TIME start, stop;
  uint64_t frameNo;
  bool bytesMatch;
};

// A temporary folder serves as both XDG_CONFIG_HOME and LOCALAPPDATA, so registration stays inside
// the test. The bus name carries the pid, so concurrent runs use separate shared-memory objects.
TEST(CaptureApplication, ReceivesFramesFromAnotherProcess) {
  char dir[] = "/tmp/velora_capture_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("XDG_CONFIG_HOME", dir, 1);
  setenv("LOCALAPPDATA", dir, 1);
  const std::string bus = "/VeloraCaptureTest." + std::to_string(getpid());
  setenv("BEAUTY_TEST_FRAMEBUS", bus.c_str(), 1);
  const std::string library = BinDir() + "/glowlens.so";

  ASSERT_EQ(RunToEnd({BinDir() + "/regsvr32", "/s", library}), 0);

  std::vector<VideoInputDevice> devices = EnumerateVideoInputDevices();
  const VideoInputDevice* velora = nullptr;
  // Keeps the last device named Velora; the pointer points into devices, which is not changed
  // afterwards.
  for (const VideoInputDevice& d : devices)
    if (d.friendlyName == "Velora") velora = &d;
  ASSERT_NE(velora, nullptr);

  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(CreateFilterByClsid(velora->clsid, &filter), S_OK);
  IEnumPins* pins = nullptr;
  ASSERT_EQ(filter->EnumPins(&pins), S_OK);
  IPin* pin = nullptr;
  ULONG fetched = 0;
  // The first enumerated pin must be the very object FindPin returns for "Output", and it must be
  // an output pin.
  ASSERT_EQ(pins->Next(1, &pin, &fetched), S_OK);
  IPin* found = nullptr;
  ASSERT_EQ(filter->FindPin(WIDE("Output"), &found), S_OK);
  EXPECT_EQ(found, pin);
  PIN_DIRECTION direction{};
  pin->QueryDirection(&direction);
  EXPECT_EQ(direction, PINDIR_OUTPUT);

  IAMStreamConfig* config = nullptr;
  ASSERT_EQ(pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)), S_OK);
  AM_MEDIA_TYPE* mt = nullptr;
  VIDEO_STREAM_CONFIG_CAPS caps{};
  // Capability index 1 must describe a 1280-wide input; SetFormat selects it before connecting,
  // and the media type is freed once it has been used.
  ASSERT_EQ(config->GetStreamCaps(1, &mt, reinterpret_cast<BYTE*>(&caps)), S_OK);
  EXPECT_EQ(caps.InputSize.cx, 1280);
  ASSERT_EQ(config->SetFormat(mt), S_OK);
  DeleteMediaType(mt);

  std::mutex mutex;
  std::vector<Sample> samples;
  // One NV12 frame: 1280 × 720 × 3/2 = 1,382,400 bytes.
  const size_t frameBytes = 1280 * 720 * 3 / 2;
  std::vector<uint8_t> expected(frameBytes);
  // The callback regenerates the frame whose number it finds in the data and compares the whole
  // buffer, so a torn or mismatched copy shows as bytesMatch false. Samples are appended under the
  // mutex that the polling loop also takes.
  CaptureInputPin* input = CaptureInputPin::Create([&](IMediaSample* s) {
    Sample got{};
    s->GetTime(&got.start, &got.stop);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    got.frameNo = TestFrameNumber(p);
    FillTestFrame(got.frameNo, &expected);
    got.bytesMatch = s->GetActualDataLength() == static_cast<LONG>(frameBytes) &&
                     std::memcmp(p, expected.data(), frameBytes) == 0;
    std::lock_guard<std::mutex> lock(mutex);
    samples.push_back(got);
    return S_OK;
  });
  // Connecting with no media type lets the pins choose, and the connection's width confirms that
  // the format set earlier was used.
  ASSERT_EQ(pin->Connect(input, nullptr), S_OK);
  AM_MEDIA_TYPE connection{};
  ASSERT_EQ(input->ConnectionMediaType(&connection), S_OK);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(connection.pbFormat)->bmiHeader.biWidth, 1280);
  FreeMediaType(connection);

  pid_t publisher = Spawn({BinDir() + "/bus_publisher", bus, "1280", "720"});
  ASSERT_GT(publisher, 0);
  ASSERT_EQ(filter->Run(0), S_OK);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  // Polls every 10 ms under the lock until 20 samples have arrived, and fails after 60 s.
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (samples.size() >= kSamplesWanted) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no frames arrived";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(filter->Stop(), S_OK);
  kill(publisher, SIGTERM);
  waitpid(publisher, nullptr, 0);

  {
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t distinct = 0, last = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      EXPECT_TRUE(samples[i].bytesMatch) << "sample " << i << " frame " << samples[i].frameNo;
      // Each sample covers 333333 REFERENCE_TIME units (100 ns each), one frame at 30 per second,
      // and start times must strictly increase.
      EXPECT_EQ(samples[i].stop, samples[i].start + 333333);
      if (i > 0) {
        EXPECT_GT(samples[i].start, samples[i - 1].start);
      }
      EXPECT_GE(samples[i].frameNo, last);  // the newest frame, repeated until the next one
      // distinct counts the changes of frame number, the first frame included, since last starts
      // at 0 and frames are numbered from 1.
      distinct += samples[i].frameNo != last;
      last = samples[i].frameNo;
    }
    std::printf("received %zu samples of %llu distinct frames\n", samples.size(),
                static_cast<unsigned long long>(distinct));
  }
  EXPECT_EQ(input->NewSegmentCount(), 1);

  EXPECT_EQ(pin->Disconnect(), S_OK);
  EXPECT_EQ(input->DisconnectCount(), 1);
  config->Release();
  found->Release();
  pin->Release();
  pins->Release();
  // A count of 0 means the test held the last reference to each object.
  EXPECT_EQ(filter->Release(), 0u);
  EXPECT_EQ(input->Release(), 0u);

  // RTLD_NOLOAD returns a handle only when the library is already loaded, which shows the filter
  // came from this file; the canonical path makes the name match. dlclose balances the extra
  // reference.
  void* module = dlopen(std::filesystem::canonical(library).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr) << "the registry's library is loaded";
  auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  // With every object released, the library reports that it can be unloaded.
  EXPECT_EQ(canUnload(), S_OK);
  dlclose(module);
  CoUninitialize();

  // After unregistering, no video input device is listed; the bus object and the folder are then
  // removed.
  ASSERT_EQ(RunToEnd({BinDir() + "/regsvr32", "/u", "/s", library}), 0);
  EXPECT_TRUE(EnumerateVideoInputDevices().empty());
  shm_unlink(bus.c_str());
  std::filesystem::remove_all(dir);
}

}  // namespace
