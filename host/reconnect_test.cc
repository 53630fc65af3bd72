/*
 * Runs the reconnect worker against a test camera that ends after eight buffers, so every source
 * made from it is soon lost while a fresh one delivers again. One test loses a source, lets the
 * worker hand back a new one, and then reuses the cleared running flag for a second worker. The
 * other aims at an index past the list and checks the give-up path, the single-worker rule and the
 * log.
 */
#include "host/reconnect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "diag/applog.h"
#include "platform/capture/capture.h"
#include "platform/clock.h"
#include "platform/folders.h"

namespace host {

namespace {

constexpr uint32_t kWaitMs = 60000;  // generous: a loaded machine starts pipelines slowly
constexpr int kMaxReads = 200;

class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velora_reconnect_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    setenv("LOCALAPPDATA", dir_.c_str(), 1);
    // A camera that ends after a few frames, so that every source made from
    // it is lost soon, and a fresh one delivers again.
    setenv("BEAUTY_TEST_CAMERA", "videotestsrc is-live=true num-buffers=8", 1);
    // The test camera's index is taken as the count of capture devices; the first test asserts
    // that scene::EnumerateCameras has an entry there.
    testCameraIndex_ = static_cast<int>(capture::CaptureListDevices().size());
    setenv("BEAUTY_GPU", "cpu", 1);
    ASSERT_EQ(gfx::CreateDevice({}, &device_, &context_), S_OK);
  }
  void TearDown() override {
    unsetenv("BEAUTY_TEST_CAMERA");
    unsetenv("BEAUTY_GPU");
    std::filesystem::remove_all(dir_);
  }

  // Reads the whole log file from the data folder; the result is empty when the file does not
  // exist yet.
  static std::string Log() {
    std::ifstream in(platform::AppDataDir() + "/Velora.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static bool WaitUntilStopped(ReconnectShared& shared) {
    const uint64_t end = platform::TickMs() + kWaitMs;
    // Polls every 10 ms and returns false when the worker is still running after kWaitMs.
    while (shared.reconnectRunning.load()) {
      if (platform::TickMs() > end) return false;
      platform::SleepMs(10);
    }
    return true;
  }

  ReconnectRequest Request(ReconnectShared& shared, int index) {
    ReconnectRequest r;
    r.cameraIndex = index;
    r.info.width = 320;
    r.info.height = 240;
    r.cameras = scene::MakeSystemCameraProvider(device_, context_);
    // The no-op deleter lets the request point at the test's stack object; each test waits for the
    // worker to stop before that object goes out of scope.
    r.shared = std::shared_ptr<ReconnectShared>(&shared, [](ReconnectShared*) {});  // the test waits for the worker
    r.setStatusCam = [this](int32_t cam) { statusCam_.store(cam); };
    // A 20 ms pause keeps the give-up test's 25 attempts near half a second of sleeping, well
    // inside kWaitMs.
    r.pauseMs = 20;
    return r;
  }

  std::filesystem::path dir_;
  gfx::Ref<gfx::Device> device_;
  gfx::Ref<gfx::DeviceContext> context_;
  int testCameraIndex_ = 0;
  std::atomic<int32_t> statusCam_{console::kCamReconnecting};
};

TEST_F(ReconnectTest, LostCameraComesBackThroughTheSlot) {
  auto cameras = scene::EnumerateCameras();
  ASSERT_GT(cameras.size(), static_cast<size_t>(testCameraIndex_));
  std::shared_ptr<scene::IFrameSource> source = scene::CreateCameraSource(device_, context_, cameras[testCameraIndex_].symbolicLink);
  scene::CameraInfo info = cameras[testCameraIndex_];
  info.width = 320;
  info.height = 240;
  ASSERT_TRUE(source->Open(info)) << scene::LastCaptureError();
  scene::FrameRecord record;
  // kMaxReads bounds the loop; the eight-buffer stream is expected to end, marking the source
  // lost, before that.
  for (int i = 0; i < kMaxReads && !source->IsLost(); ++i) source->ReadFrame(record);
  ASSERT_TRUE(source->IsLost());
  source->Close();
  source.reset();

  ReconnectShared shared;
  shared.reconnectState.exchange(console::kCamReconnecting);
  ASSERT_TRUE(StartReconnect(Request(shared, testCameraIndex_)));
  ASSERT_TRUE(WaitUntilStopped(shared));
  std::shared_ptr<scene::IFrameSource> back = TakePendingSource(shared);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(TakePendingSource(shared), nullptr) << "the slot is empty after the hand-over";
  // A hand-over leaves the state untouched; only the give-up path writes it.
  EXPECT_EQ(shared.reconnectState.load(), console::kCamReconnecting) << "the frame loop sets live on pickup";
  bool delivered = false;
  for (int i = 0; i < kMaxReads && !delivered; ++i) delivered = back->ReadFrame(record);
  EXPECT_TRUE(delivered);
  // Sequence 1 shows that this is the first frame of the new source.
  EXPECT_EQ(record.sequence, 1u);
  EXPECT_NE(Log().find("重连成功，第 1 次尝试"), std::string::npos) << Log();

  // The flag was reset: a second loss starts a new worker.
  ASSERT_TRUE(StartReconnect(Request(shared, testCameraIndex_)));
  ASSERT_TRUE(WaitUntilStopped(shared));
  EXPECT_NE(TakePendingSource(shared), nullptr);
}

TEST_F(ReconnectTest, MissingIndexGivesUpAfterTheLastAttempt) {
  ReconnectShared shared;
  shared.reconnectState.exchange(console::kCamReconnecting);
  ReconnectRequest request = Request(shared, testCameraIndex_ + 1);
  request.attempts = 25;
  ASSERT_TRUE(StartReconnect(request));
  // The first worker still holds the running flag, so this request is refused even though its
  // index is valid.
  EXPECT_FALSE(StartReconnect(Request(shared, testCameraIndex_))) << "at most one worker at a time";
  ASSERT_TRUE(WaitUntilStopped(shared));
  EXPECT_EQ(shared.reconnectState.load(), console::kCamFailed);
  EXPECT_EQ(statusCam_.load(), console::kCamFailed);
  EXPECT_EQ(TakePendingSource(shared), nullptr);
  std::string log = Log();
  EXPECT_NE(log.find("重连 600 次仍失败，放弃并保持进程存活"), std::string::npos) << log;
  EXPECT_EQ(log.find("重连成功"), std::string::npos);
}

}  // namespace

}  // namespace host
