// The real Velora with faults injected from outside: signals at bad moments,
// a media framework that does not start, cameras that never send, stall or
// change size on every frame, and console-only mode ended by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/velora_process.h"

namespace {

namespace fs = std::filesystem;

const std::string kCamera =
    "videotestsrc is-live=true ! video/x-raw,format=BGRA,width=320,height=240,framerate=30/1";
const std::vector<std::string> kSmallFrame = {"2", "0", "320x240"};

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A camera that delivers one raw BGRA frame through a pipe that Velora
// inherits, then ends: it opens once, and every later open finds the stream
// already over.
class OneFrameCamera {
 public:
  OneFrameCamera() {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe(fds) != 0) return;
    readFd_ = fds[0];
    writeFd_ = fds[1];
    // Only the read end goes to Velora: with a write end there, the stream
    // would never end.
    fcntl(writeFd_, F_SETFD, FD_CLOEXEC);
  }
  ~OneFrameCamera() {
    if (writer_.joinable()) writer_.join();
    if (readFd_ >= 0) close(readFd_);
  }
  std::string Description() const {
    return "fdsrc fd=" + std::to_string(readFd_) + " ! rawvideoparse width=320 height=240 format=bgra framerate=30/1";
  }
  // After Velora has started with the read end.
  void Send() {
    close(readFd_);
    readFd_ = -1;
    writer_ = std::thread([fd = writeFd_] {
      std::vector<uint8_t> frame(320 * 240 * 4, 0x80);
      size_t done = 0;
      while (done < frame.size()) {
        ssize_t n = write(fd, frame.data() + done, frame.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fd);
    });
  }

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  std::thread writer_;
};

// Marks files immutable (even root cannot remove or rewrite them) and clears
// the mark at the end, so a damaged cache file stays damaged for one run.
class ImmutableFiles {
 public:
  ~ImmutableFiles() {
    for (const fs::path& p : files_) SetImmutable(p, false);
  }
  bool Add(const fs::path& path) {
    if (!SetImmutable(path, true)) return false;
    files_.push_back(path);
    return true;
  }

 private:
  static bool SetImmutable(const fs::path& path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
  }
  std::vector<fs::path> files_;
};

// The filter cannot start (damaged cached shaders that cannot be removed and
// compiled afresh), so start-up reopens the camera for plain NV12; that fails too. The camera then counts as lost:
// the reconnect worker takes over and the state says so, instead of a
// loop that waits forever while the page shows a live camera.
TEST(VeloraFaults, CameraThatDoesNotReopenForPassthroughGoesToTheReconnectWorker) {
  test_support::VeloraProcess first;
  ASSERT_TRUE(first.Start({{"BEAUTY_TEST_CAMERA", kCamera}}, kSmallFrame));
  ASSERT_TRUE(first.WaitForOutput("[i] 美颜已启用")) << first.Output();
  EXPECT_EQ(first.Terminate(), 0);
  ImmutableFiles pinned;
  for (const auto& entry : fs::directory_iterator(fs::path(first.dataRoot()) / "Velora" / "shaders")) {
    std::ofstream(entry.path(), std::ios::trunc) << "damaged";
    if (!pinned.Add(entry.path())) GTEST_SKIP() << "this file system cannot pin a damaged cache file";
  }

  OneFrameCamera camera;
  test_support::VeloraProcess second(first.dataRoot());
  ASSERT_TRUE(second.Start({{"BEAUTY_TEST_CAMERA", camera.Description()}}, kSmallFrame));
  camera.Send();
  ASSERT_TRUE(second.WaitForOutput("[i] 控制台：")) << second.Output();
  // At once, not only after the stall time of a camera that went quiet.
  ASSERT_TRUE(second.WaitForOutput("[!] 摄像头断开，转入后台重连（进程不退出）\n", 3000)) << second.Output();
  EXPECT_EQ(second.CountInOutput("秒没有送来画面"), 0u);
  EXPECT_NE(second.Log().find("美颜不可用，摄像头改用 NV12 重新打开：MF06 SetType YUY2 hr="), std::string::npos)
      << second.Log();
  // The reason the filter is off is told and logged, and the state says so.
  const std::string out = second.Output();
  const size_t failed = out.find("[!] 美颜初始化失败：");
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_NE(out[failed + std::string("[!] 美颜初始化失败：").size()], '\n') << "a reason follows: " << out;
  EXPECT_NE(second.Log().find("美颜初始化失败："), std::string::npos);
  EXPECT_EQ(second.StateValue("cam"), 1);
  EXPECT_EQ(second.StateValue("on"), 0);
  EXPECT_EQ(second.Terminate(), 0);
}

TEST(VeloraFaults, BusReadyLineNamesTheObjectBeforeTheConsoleStarts) {
  test_support::VeloraProcess v;
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", kCamera}}, kSmallFrame));
  ASSERT_TRUE(v.WaitForOutput("[i] 控制台：")) << v.Output();
  const std::string out = v.Output();
  const size_t ready = out.find("[i] 共享内存已就绪：");
  ASSERT_NE(ready, std::string::npos) << out;
  const std::string line = out.substr(ready, out.find('\n', ready) + 1 - ready);
  EXPECT_NE(line.find(v.busName().substr(1)), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - std::string("（3 槽 × 4MB）\n").size()), "（3 槽 × 4MB）\n") << line;
  EXPECT_LT(ready, out.find("[i] 控制台：")) << "the bus is ready before the console";
  EXPECT_EQ(v.Terminate(), 0);
}

// A signal as soon as a start-up line appears: the run still ends in order
// (report printed, frame bus marked stopped), never killed by the signal.
TEST(VeloraFaults, SignalsDuringStartUpEndTheRunInOrder) {
  struct Case {
    const char* line;
    int signal;
  } cases[] = {
      {"[i] Velora 1.0.1", SIGTERM},
      {"[i] 采集：", SIGHUP},
      {"[i] 共享内存已就绪：", SIGTERM},
      {"[i] 共享内存已就绪：", SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " / signal " + std::to_string(c.signal));
    test_support::VeloraProcess v;
    ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", kCamera}}, kSmallFrame));
    ASSERT_TRUE(v.WaitForOutput(c.line, 60000)) << v.Output();
    v.Signal(c.signal);
    EXPECT_EQ(v.WaitForExit(60000), 0) << v.Output();
    EXPECT_NE(v.Output().find("===== 生产端 ====="), std::string::npos) << v.Output();
    EXPECT_EQ(v.BusAlive(), 0) << "the bus must be marked stopped";
  }
}

// Console-only mode shows the saved parameters, a change there changes only
// what was moved, and a signal ends it like the normal mode: the change is
// written and the exit code is the one the linger would have given.
TEST(VeloraFaults, ConsoleOnlyKeepsTheSavedParametersAndWritesAChangeOnSigterm) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* camera;  // null: no test camera
    int exitCode;
  } cases[] = {
      {"no camera", {"30", "-1"}, nullptr, 2},
      {"camera does not open", {"30", "0"}, "no_such_gstreamer_element", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::VeloraProcess v;
    const fs::path params = fs::path(v.dataRoot()) / "Velora" / "params.ini";
    fs::create_directories(params.parent_path());
    std::ofstream(params) << "version=1\nsmooth=12\nwhiten=13\nruddy=14\nsharpen=15\non=1\nfill=0\n";
    std::map<std::string, std::string> env;
    if (c.camera) env["BEAUTY_TEST_CAMERA"] = c.camera;
    ASSERT_TRUE(v.Start(env, c.args));
    ASSERT_TRUE(v.WaitForOutput("（当前无画面）")) << v.Output();
    EXPECT_EQ(v.StateValue("smooth"), 12);
    EXPECT_EQ(v.StateValue("whiten"), 13);
    EXPECT_EQ(v.StateValue("ruddy"), 14);
    EXPECT_EQ(v.StateValue("sharpen"), 15);
    EXPECT_EQ(v.StateValue("on"), 1);
    EXPECT_EQ(v.StateValue("fillp"), 0);
    ASSERT_NE(v.HttpGet("/api/set?whiten=40").find("200 OK"), std::string::npos);
    Pause(100);
    v.Signal(SIGTERM);
    EXPECT_EQ(v.WaitForExit(20000), c.exitCode) << v.Output();
    EXPECT_EQ(ReadWhole(params), "version=1\nsmooth=12\nwhiten=40\nruddy=14\nsharpen=15\non=1\nfill=0\n");
  }
}

// While the filter cannot run, the page shows it off; moving a slider then
// must not save the filter as off, or it would stay off once it works again.
TEST(VeloraFaults, SliderMovedWhileTheFilterCannotRunKeepsTheSavedFilterOn) {
  test_support::VeloraProcess v;
  const fs::path params = fs::path(v.dataRoot()) / "Velora" / "params.ini";
  fs::create_directories(params.parent_path());
  std::ofstream(params) << "version=1\nsmooth=12\nwhiten=13\nruddy=14\nsharpen=15\non=1\nfill=0\n";
  const std::string nv12Camera =
      "videotestsrc is-live=true ! video/x-raw,format=NV12,width=320,height=240,framerate=30/1";
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", nv12Camera}, {"BEAUTY_PASSTHROUGH", "1"}}, kSmallFrame));
  ASSERT_TRUE(v.WaitForOutput("[i] 控制台：")) << v.Output();
  EXPECT_EQ(v.StateValue("on"), 0);
  ASSERT_NE(v.HttpGet("/api/set?whiten=40").find("200 OK"), std::string::npos);
  Pause(100);
  EXPECT_EQ(v.Terminate(), 0) << v.Output();
  EXPECT_EQ(ReadWhole(params), "version=1\nsmooth=12\nwhiten=40\nruddy=14\nsharpen=15\non=1\nfill=0\n");
}

TEST(VeloraFaults, MediaFrameworkThatDoesNotStartEndsWithCode1) {
  test_support::VeloraProcess v;
  const std::string shim = std::string(std::getenv("VELORA_BIN_DIR")) + "/libgst_init_fails.so";
  ASSERT_TRUE(fs::exists(shim));
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", kCamera}, {"LD_PRELOAD", shim}}, kSmallFrame));
  EXPECT_EQ(v.WaitForExit(30000), 1) << v.Output();
  EXPECT_NE(v.Output().find("[!] GStreamer 初始化失败："), std::string::npos) << v.Output();
  EXPECT_NE(v.Log().find("GStreamer 初始化失败："), std::string::npos);
  EXPECT_EQ(v.Output().find("[i] 采集："), std::string::npos);
}

// Opens, but no frame ever comes: every format attempt waits its full time,
// and each one says so instead of a silent start-up.
TEST(VeloraFaults, CameraThatNeverSendsTellsEachFormatAttempt) {
  test_support::VeloraProcess v;
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", "videotestsrc is-live=true ! valve drop=true"},
                       {"BEAUTY_PASSTHROUGH", "1"}},
                      {"0.5", "0", "320x240"}));
  EXPECT_EQ(v.WaitForExit(120000), 3) << v.Output();
  const std::string out = v.Output();
  const size_t nv12 = out.find("[!] 摄像头 15 秒内没有送来 NV12 画面\n");
  const size_t yuy2 = out.find("[!] 摄像头 15 秒内没有送来 YUY2 画面\n");
  ASSERT_NE(nv12, std::string::npos) << out;
  ASSERT_NE(yuy2, std::string::npos) << out;
  EXPECT_LT(nv12, yuy2);
  EXPECT_NE(out.find("[!] 采集启动失败：MF06 SetType YUY2 hr=0x800705B4\n"), std::string::npos) << out;
  EXPECT_EQ(v.CountInOutput("秒内没有送来"), 2u);
}

// Forty frames, then the stream goes quiet without ending (concat waits on
// a second source that drops everything).
TEST(VeloraFaults, StalledCameraIsTreatedAsLostAndReconnected) {
  const std::string caps = "video/x-raw,format=NV12,width=320,height=240,framerate=30/1";
  const std::string stalls = "videotestsrc is-live=true num-buffers=40 ! " + caps + " ! c.  videotestsrc is-live=true ! " +
                             caps + " ! valve drop=true ! c.  concat name=c";
  test_support::VeloraProcess v;
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", stalls}}, kSmallFrame));
  test_support::BusFrame first;
  ASSERT_TRUE(v.ReadBusFrame(&first)) << v.Output();
  ASSERT_TRUE(v.WaitForOutput("[!] 摄像头 5 秒没有送来画面，按断开处理\n")) << v.Output();
  ASSERT_TRUE(v.WaitForOutput("[!] 摄像头断开，转入后台重连（进程不退出）\n")) << v.Output();
  EXPECT_NE(v.Log().find("摄像头 5 秒没有送来画面，按断开处理"), std::string::npos);
  ASSERT_TRUE(v.WaitForOutput("[i] 采集已恢复\n")) << v.Output();
  test_support::BusFrame after;
  EXPECT_TRUE(v.ReadBusFrame(&after, first.frameNo + 40)) << "frames flow again after the reconnect";
  EXPECT_EQ(v.Terminate(), 0);
}

// Still pictures whose size alternates on every frame: each one restarts the
// stream and none is ever delivered, so after a few restarts it counts as a
// lost camera.
TEST(VeloraFaults, SourceThatChangesSizeOnEveryFrameIsTreatedAsLost) {
  test_support::VeloraProcess v;
  const fs::path dir = fs::path(v.dataRoot()) / "pictures";
  fs::create_directories(dir);
  for (int i = 0; i < 2; ++i) {
    const std::string cmd = std::string("gst-launch-1.0 -q videotestsrc num-buffers=10 ! video/x-raw,") +
                            (i == 0 ? "width=320,height=240" : "width=160,height=120") +
                            " ! pngenc ! multifilesink location=" + (dir / (i == 0 ? "a%d.png" : "b%d.png")).string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  for (int k = 0; k < 10; ++k) {
    fs::rename(dir / ("a" + std::to_string(k) + ".png"), dir / ("p" + std::to_string(2 * k) + ".png"));
    fs::rename(dir / ("b" + std::to_string(k) + ".png"), dir / ("p" + std::to_string(2 * k + 1) + ".png"));
  }
  const std::string changing =
      "multifilesrc location=" + (dir / "p%d.png").string() + " loop=true caps=image/png,framerate=30/1 ! pngdec";
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", changing}}, kSmallFrame));
  ASSERT_TRUE(v.WaitForOutput("[!] 摄像头断开，转入后台重连（进程不退出）\n", 90000)) << v.Output();
  EXPECT_NE(v.Log().find("摄像头画面格式不断变化：连续 5 次重启没有一帧，按断开处理"), std::string::npos) << v.Log();
  EXPECT_EQ(v.Terminate(), 0);
}

}  // namespace
