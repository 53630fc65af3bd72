// The real Velora starting the PipeWire camera: one velora-pwcam per user,
// the start-up line, the console's `vcam`, and a consumer that keeps its
// camera while Velora restarts. velora-pwcam outlives Velora by design, so
// every case stops it by the process id in its lock file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "framebus/framebus_reader.h"
#include "pwcam/instance.h"
#include "testing/velora_process.h"
#include "testing/pw_session.h"

namespace {

// The present line keeps its newline so that WaitForOutput waits for the whole line. The absent
// line is counted in the output, and the second test requires it exactly once.
constexpr char kPresentLine[] = "[i] 虚拟摄像头（PipeWire）：Velora\n";
constexpr char kAbsentLine[] = "[!] 虚拟摄像头（PipeWire）不可用：PipeWire 未运行";
// These values must agree with the caps in kStillCamera and in the gst-launch pipelines, and an
// NV12 frame of this size is 640*360*3/2 = 345600 bytes.
constexpr int kW = 640, kH = 360;

// A still picture, so every frame on the bus is the same.
const std::string kStillCamera =
    "videotestsrc is-live=true pattern=solid-color foreground-color=0xff4080c0 ! "
    "video/x-raw,format=NV12,width=640,height=360,framerate=30/1";
const std::vector<std::string> kArgs = {"2", "0", "640x360"};

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Each search starts one character past the last match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A missing file yields an empty string, so the size assertions that follow fail without crashing.
std::string ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string s;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

class VeloraLaunchTest : public ::testing::Test {
 protected:
  // The bus name includes the process id, so that concurrent runs do not share one shared-memory
  // bus.
  void SetUp() override {
    bus_ = "/VeloraLaunchTest." + std::to_string(getpid());
    env_ = {{"BEAUTY_TEST_CAMERA", kStillCamera}, {"BEAUTY_NOPWCAM", "0"}, {"BEAUTY_TEST_FRAMEBUS", bus_}};
  }
  // velora-pwcam is stopped before the PipeWire session, and the bus is unlinked last.
  void TearDown() override {
    StopPwcam();
    session_.Stop();
    shm_unlink(bus_.c_str());
  }

  // Sends SIGTERM, waits up to 100 x 50 ms = 5 s for the process to exit, then sends SIGKILL. A
  // pid of zero or less means there is nothing to stop.
  void StopPwcam() {
    const int pid = pwcam::PwcamPid();
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && pwcam::PwcamIsRunning(); ++i) Pause(50);
    if (pwcam::PwcamIsRunning()) kill(pid, SIGKILL);
  }

  // The bus may not exist yet, so the reader is opened lazily and retried up to 200 x 50 ms = 10
  // s. A timeout returns an empty vector, which then fails the size check.
  std::vector<uint8_t> BusFrame() {
    framebus::FrameBusReader reader(bus_);
    std::vector<uint8_t> buf(framebus::kFrameBusSlotPayloadBytes);
    for (int i = 0; i < 200; ++i) {
      framebus::FrameBusFrameInfo info;
      if ((reader.IsOpen() || reader.Open()) && reader.ReadNewest(buf.data(), buf.size(), &info) == framebus::FrameBusRead::kFrame) {
        buf.resize(info.size);
        return buf;
      }
      Pause(50);
    }
    return {};
  }

  // Polls the session dump for the text "width": 640, up to 100 x 100 ms = 10 s.
  bool WaitForOffer(int width) {
    const std::string key = "\"width\": " + std::to_string(width);
    for (int i = 0; i < 100; ++i) {
      if (session_.Dump().find(key) != std::string::npos) return true;
      Pause(100);
    }
    return false;
  }

  std::string bus_;
  std::map<std::string, std::string> env_;
  test_support::PwSession session_;
};

TEST_F(VeloraLaunchTest, VeloraStartsTheCameraOnceAndConsumersKeepItAcrossRestarts) {
  ASSERT_TRUE(session_.Start());
  {
    test_support::VeloraProcess velora;
    ASSERT_TRUE(velora.Start(env_, kArgs));
    ASSERT_TRUE(velora.WaitForOutput(kPresentLine)) << velora.Output();
    ASSERT_TRUE(velora.WaitForOutput("[i] 控制台：")) << velora.Output();
    EXPECT_EQ(velora.StateValue("vcam"), 1);
    // The pid is kept so that the test can later check that the same velora-pwcam survives
    // Velora's exit.
    const int pid = pwcam::PwcamPid();
    ASSERT_GT(pid, 0);

    const std::vector<uint8_t> frame = BusFrame();
    ASSERT_EQ(frame.size(), static_cast<size_t>(kW * kH * 3 / 2)) << velora.Output();
    // velora-pwcam started before Velora made the bus: it offers the bus's
    // size once it has seen it.
    ASSERT_TRUE(WaitForOffer(kW));
    const std::string path = session_.dir() + "/velora.raw";
    std::string out;
    ASSERT_EQ(test_support::RunCommand({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=Velora", "num-buffers=3", "!",
                          "video/x-raw,format=NV12,width=640,height=360", "!", "filesink", "location=" + path},
                         30000, &out),
              0)
        << out;
    const std::string got = ReadFile(path);
    // Only the last of the three buffers is compared. With a still picture, any frame on the bus
    // must match it byte for byte.
    ASSERT_EQ(got.size(), 3 * frame.size());
    EXPECT_TRUE(got.substr(2 * frame.size()) == std::string(frame.begin(), frame.end()));
    EXPECT_EQ(velora.Terminate(), 0);
    EXPECT_EQ(pwcam::PwcamPid(), pid) << "velora-pwcam outlives Velora";
  }

  // A consumer runs while Velora is away and while a second Velora starts:
  // it keeps the camera (black meanwhile) and gets the new run's frames.
  const std::string path = session_.dir() + "/long.raw";
  // 360 buffers at 30 fps is about 12 s, long enough to span Velora's absence and the second
  // start.
  test_support::ChildProcess consumer;
  ASSERT_TRUE(consumer.Start({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=Velora", "num-buffers=360",
                              "!", "video/x-raw,format=NV12,width=640,height=360", "!", "filesink",
                              "location=" + path},
                             session_.dir() + "/long.log"));
  // The pause keeps the consumer running while no Velora is up.
  Pause(1000);
  test_support::VeloraProcess again;
  ASSERT_TRUE(again.Start(env_, kArgs));
  ASSERT_TRUE(again.WaitForOutput(kPresentLine)) << again.Output();
  const std::vector<uint8_t> frame = BusFrame();
  ASSERT_EQ(consumer.WaitForExit(30000), 0) << consumer.Output();
  const std::string got = ReadFile(path);
  ASSERT_GE(got.size(), frame.size());
  // Only the file's tail must equal the new run's frame, because earlier buffers may be black.
  EXPECT_TRUE(got.substr(got.size() - frame.size()) == std::string(frame.begin(), frame.end()));
  EXPECT_TRUE(pwcam::PwcamIsRunning());
  EXPECT_EQ(again.Terminate(), 0);
  // One velora-pwcam for both runs.
  EXPECT_EQ(Count(ReadFile(session_.dir() + "/velora-pwcam.log"), "[i] 虚拟摄像头已发布：Velora"), 1u);
}

// session_ is never started here, so no PipeWire is running. Velora must still reach its console,
// print the reason once, report vcam as 0, and leave velora-pwcam running.
TEST_F(VeloraLaunchTest, WithoutPipeWireVeloraSaysWhyAndRuns) {
  test_support::VeloraProcess velora;
  ASSERT_TRUE(velora.Start(env_, kArgs));
  ASSERT_TRUE(velora.WaitForOutput("[i] 控制台：")) << velora.Output();
  EXPECT_EQ(Count(velora.Output(), kAbsentLine), 1u) << velora.Output();
  EXPECT_EQ(velora.StateValue("vcam"), 0);
  EXPECT_TRUE(pwcam::PwcamIsRunning());
  EXPECT_EQ(velora.Terminate(), 0);
}

}  // namespace
