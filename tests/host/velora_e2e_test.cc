// The real Velora binary on test cameras, watched from outside: the frame bus
// as a capturing application reads it, the console as the page uses it, the
// console output and the log.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gpu/bgra_to_nv12.h"
#include "testing/velora_process.h"

namespace {

namespace fs = std::filesystem;

// A uniform skin tone: the filter's skin mask takes it, so whitening and
// the ruddy tint change it visibly.
const std::string kSkinCamera =
    "videotestsrc is-live=true pattern=solid-color foreground-color=0xffe0ac90 ! "
    "video/x-raw,format=BGRA,width=320,height=240,framerate=30/1";
const uint8_t kSkinBgra[4] = {0x90, 0xAC, 0xE0, 0xFF};
const std::vector<std::string> kSmallFrame = {"2", "0", "320x240"};
constexpr size_t kSmallFrameBytes = 320 * 240 * 3 / 2;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = a.size() == b.size() ? 0 : 256;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Waits for a state member to satisfy pred.
template <class Pred>
bool WaitForState(test_support::VeloraProcess& v, const std::string& member, Pred pred, int timeoutMs = 30000) {
  for (int waited = 0; waited < timeoutMs; waited += 100) {
    if (pred(v.StateValue(member))) return true;
    Pause(100);
  }
  return false;
}

test_support::BusFrame FrameAfterSettle(test_support::VeloraProcess& v) {
  // Changes reach the filter on the next frame: skip a few to be sure.
  test_support::BusFrame first;
  EXPECT_TRUE(v.ReadBusFrame(&first));
  test_support::BusFrame later;
  EXPECT_TRUE(v.ReadBusFrame(&later, first.frameNo + 3));
  return later;
}

TEST(VeloraHost, PublishesLiveFramesSteeredByTheConsoleAndReportsOnSigterm) {
  test_support::VeloraProcess v;
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", kSkinCamera}}, kSmallFrame));
  ASSERT_TRUE(v.WaitForOutput("[i] 控制台：http://127.0.0.1:")) << v.Output();

  test_support::BusFrame a, b;
  ASSERT_TRUE(v.ReadBusFrame(&a)) << v.Output();
  ASSERT_TRUE(v.ReadBusFrame(&b, a.frameNo)) << v.Output();
  EXPECT_GT(b.frameNo, a.frameNo);
  EXPECT_EQ(a.width, 320u);
  EXPECT_EQ(a.height, 240u);
  EXPECT_EQ(a.bytes.size(), kSmallFrameBytes);

  EXPECT_TRUE(WaitForState(v, "fps", [](int fps) { return fps > 0; })) << v.HttpGet("/api/state");
  EXPECT_EQ(v.StateValue("live"), 1);
  EXPECT_GT(v.StateValue("ms"), 0);
  const int frames = v.StateValue("frames");
  EXPECT_TRUE(WaitForState(v, "frames", [&](int f) { return f > frames; }));

  const test_support::BusFrame filtered = FrameAfterSettle(v);
  ASSERT_NE(v.HttpGet("/api/set?on=0").find("200 OK"), std::string::npos);
  const test_support::BusFrame plain = FrameAfterSettle(v);
  EXPECT_GT(MaxDifference(filtered.bytes, plain.bytes), 4) << "switching the filter off must change the picture";

  EXPECT_EQ(v.Terminate(), 0) << v.Output();
  const std::string out = v.Output();
  EXPECT_NE(out.find("\n===== 生产端 =====\n投递帧   "), std::string::npos) << out;
  EXPECT_NE(out.find("稳态帧  n="), std::string::npos) << out;
  EXPECT_NE(v.Log().find("结束：帧 "), std::string::npos);

  // With the filter off, the camera's BGRA frame goes through the GPU NV12
  // conversion alone: within one step of the CPU packing of the same frame.
  std::vector<uint8_t> bgra(320 * 240 * 4);
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = kSkinBgra[i % 4];
  std::vector<uint8_t> expected(kSmallFrameBytes);
  gpu::PackNv12Cpu(bgra.data(), 320 * 4, 320, 240, expected.data());
  EXPECT_LE(MaxDifference(plain.bytes, expected), 1);
}

TEST(VeloraHost, PassthroughPublishesTheCameraBytesUnchanged) {
  test_support::VeloraProcess v;
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA",
                        "videotestsrc is-live=true pattern=white ! "
                        "video/x-raw,format=NV12,width=320,height=240,framerate=30/1"},
                       {"BEAUTY_PASSTHROUGH", "1"}},
                      kSmallFrame));
  test_support::BusFrame f;
  ASSERT_TRUE(v.ReadBusFrame(&f)) << v.Output();
  EXPECT_NE(v.Output().find("[i] 直通模式（未启用美颜）\n"), std::string::npos);
  ASSERT_EQ(f.bytes.size(), kSmallFrameBytes);
  std::vector<uint8_t> white(kSmallFrameBytes, 128);
  std::fill(white.begin(), white.begin() + 320 * 240, 235);
  EXPECT_EQ(MaxDifference(f.bytes, white), 0);
  EXPECT_EQ(v.Terminate(), 0);
}

// A webcam that sends only H.264 (Annex B, baseline, as UVC cameras send
// it): decoded, and the picture arrives as sent, give or take the coding.
TEST(VeloraHost, H264CameraIsDecodedAndPublished) {
  test_support::VeloraProcess v;
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA",
                        "videotestsrc is-live=true pattern=white ! "
                        "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! x264enc tune=zerolatency ! "
                        "video/x-h264,stream-format=byte-stream,profile=constrained-baseline"},
                       {"BEAUTY_PASSTHROUGH", "1"}},
                      kSmallFrame));
  test_support::BusFrame f;
  ASSERT_TRUE(v.ReadBusFrame(&f)) << v.Output();
  ASSERT_EQ(f.bytes.size(), kSmallFrameBytes);
  std::vector<uint8_t> white(kSmallFrameBytes, 128);
  std::fill(white.begin(), white.begin() + 320 * 240, 235);
  EXPECT_LE(MaxDifference(f.bytes, white), 2);
  EXPECT_EQ(v.Terminate(), 0);
}

// A camera of the skin tone reaches the bus in its colour. All strengths at
// zero leave the picture as the camera sent it.
void ExpectSkinOnTheBus(const std::string& camera) {
  test_support::VeloraProcess v;
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", camera}}, {"2", "0", "320x240", "0", "0", "0", "0"}));
  const test_support::BusFrame f = FrameAfterSettle(v);
  std::vector<uint8_t> bgra(320 * 240 * 4);
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = kSkinBgra[i % 4];
  std::vector<uint8_t> expected(kSmallFrameBytes);
  gpu::PackNv12Cpu(bgra.data(), 320 * 4, 320, 240, expected.data());
  EXPECT_LE(MaxDifference(f.bytes, expected), 3) << v.Output();
  EXPECT_EQ(v.Terminate(), 0) << v.Output();
}

// A camera that sends MJPEG (as webcams do at 720p and 1080p); its frames
// are decoded into the textures the filter reads.
TEST(VeloraHost, MjpegCameraReachesTheBusInItsColour) {
  ExpectSkinOnTheBus(
      "videotestsrc is-live=true pattern=solid-color foreground-color=0xffe0ac90 ! "
      "video/x-raw,format=BGRx,width=320,height=240,framerate=30/1 ! jpegenc");
}

// A camera that sends YUY2 in BT.709 studio range: its frames go to the GPU
// layer's YUY2 conversion as they come.
TEST(VeloraHost, Yuy2CameraReachesTheBusInItsColour) {
  ExpectSkinOnTheBus(
      "videotestsrc is-live=true pattern=solid-color foreground-color=0xffe0ac90 ! "
      "video/x-raw,format=YUY2,colorimetry=bt709,width=320,height=240,framerate=30/1");
}

// Damaged compiled shaders of accepted sizes in the cache: the device
// refuses them, the pipeline removes them and compiles once more, and the
// filter starts as usual (it used to fall back to passthrough for good).
TEST(VeloraHost, DamagedShaderCacheIsRebuiltAndTheFilterStarts) {
  test_support::VeloraProcess first;
  ASSERT_TRUE(first.Start({{"BEAUTY_TEST_CAMERA", kSkinCamera}}, kSmallFrame));
  ASSERT_TRUE(first.WaitForOutput("[i] 美颜已启用")) << first.Output();
  EXPECT_EQ(first.Terminate(), 0);
  const std::string cache = first.dataRoot() + "/Velora/shaders";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(cache)) files.push_back(entry.path());
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) std::ofstream(file, std::ios::trunc) << "damaged";
  test_support::VeloraProcess second(first.dataRoot());
  ASSERT_TRUE(second.Start({{"BEAUTY_TEST_CAMERA", kSkinCamera}}, kSmallFrame));
  ASSERT_TRUE(second.WaitForOutput("[i] 美颜已启用")) << second.Output();
  test_support::BusFrame f;
  ASSERT_TRUE(second.ReadBusFrame(&f)) << second.Output();
  EXPECT_EQ(f.bytes.size(), kSmallFrameBytes);
  EXPECT_EQ(second.CountInOutput("退回直通模式"), 0u) << second.Output();
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes, "damaged") << file;
  }
  EXPECT_EQ(second.Terminate(), 0);
}

TEST(VeloraHost, OddSizesAreCroppedAndOversizedSizesRefused) {
  const std::string bgra = "videotestsrc is-live=true ! video/x-raw,format=BGRA,framerate=30/1";
  {
    test_support::VeloraProcess v;
    ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", bgra}}, {"2", "0", "1281x721"}));
    test_support::BusFrame f, g;
    ASSERT_TRUE(v.ReadBusFrame(&f)) << v.Output();
    ASSERT_TRUE(v.ReadBusFrame(&g, f.frameNo + 2)) << v.Output();
    EXPECT_EQ(f.width, 1280u);
    EXPECT_EQ(f.height, 720u);
    EXPECT_EQ(f.bytes.size(), 1280u * 720 * 3 / 2);
    EXPECT_EQ(v.CountInOutput("[!] 帧尺寸为奇数 1281x721，裁剪到 1280x720 输出（NV12 要求偶数）\n"), 1u) << v.Output();
    EXPECT_NE(v.Log().find("奇数尺寸 1281x721 裁剪为 1280x720"), std::string::npos);
    EXPECT_EQ(v.Terminate(), 0);
  }
  {
    // A size beyond what the frame loop takes is refused before the camera
    // opens, instead of capturing frames that would all be dropped.
    test_support::VeloraProcess v;
    ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", bgra}}, {"2", "0", "4097x64"}));
    EXPECT_EQ(v.WaitForExit(30000), 8) << v.Output();
    EXPECT_EQ(v.CountInOutput("[!] 采集尺寸 4097x64 超出范围（16x16 到 4096x2304）\n"), 1u) << v.Output();
    test_support::BusFrame none;
    EXPECT_FALSE(v.ReadBusFrame(&none, 0, 500));
  }
}

TEST(VeloraHost, SideBarsAreCroppedWhileFillIsOn) {
  const std::string barred =
      "videotestsrc is-live=true pattern=solid-color foreground-color=0xffe0ac90 ! "
      "video/x-raw,format=BGRA,width=1440,height=1080,framerate=30/1 ! videobox left=-240 right=-240 fill=black";
  test_support::VeloraProcess v;
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", barred}}, {"2", "0", "1920x1080"}));
  ASSERT_TRUE(v.WaitForOutput("[i] 摄像头左右黑边各 240 px，已裁掉并等比铺满\n")) << v.Output();
  EXPECT_NE(v.Log().find("黑边检测：左240 右240 铺满=1"), std::string::npos);
  EXPECT_EQ(v.StateValue("bars"), 240);
  EXPECT_EQ(v.StateValue("fill"), 1);

  auto leftLuma = [](const test_support::BusFrame& f) { return f.bytes[static_cast<size_t>(f.width) * (f.height / 2) + 10]; };
  test_support::BusFrame cropped = FrameAfterSettle(v);
  EXPECT_GT(leftLuma(cropped), 100) << "the bar must be cropped away";

  ASSERT_NE(v.HttpGet("/api/set?fill=0").find("200 OK"), std::string::npos);
  ASSERT_TRUE(v.WaitForOutput("[i] 铺满画面：关\n")) << v.Output();
  EXPECT_LT(leftLuma(FrameAfterSettle(v)), 24) << "with fill off the bar is back";
  EXPECT_EQ(v.StateValue("fill"), 0);
  // With the crop off, the remaining seven of the eight detection tries run
  // and report; switching fill on after them goes through the switch alone.
  for (int waited = 0; waited < 120000 && v.CountInOutput("（铺满开关关闭，保持原样）") < 7; waited += 200) Pause(200);
  EXPECT_EQ(v.CountInOutput("（铺满开关关闭，保持原样）"), 7u) << v.Output();

  ASSERT_NE(v.HttpGet("/api/set?fill=1").find("200 OK"), std::string::npos);
  ASSERT_TRUE(v.WaitForOutput("[i] 铺满画面：开\n")) << v.Output();
  EXPECT_GT(leftLuma(FrameAfterSettle(v)), 100);
  EXPECT_EQ(v.Terminate(), 0);
}

TEST(VeloraHost, TroubleshootingSwitches) {
  {
    test_support::VeloraProcess v;
    ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", kSkinCamera}, {"BEAUTY_NOCOPY", "1"}, {"BEAUTY_PROBE", ""}},
                        kSmallFrame));
    ASSERT_TRUE(v.WaitForOutput("[i] 控制台：")) << v.Output();
    Pause(1500);
    EXPECT_EQ(v.StateValue("frames"), 0);
    EXPECT_EQ(v.CountInOutput("    [step] 跳过拷贝（排障模式）\n"), 3u) << v.Output();
    EXPECT_EQ(v.CountInOutput("    [step] desc=320x240 fmt="), 3u) << v.Output();
    EXPECT_EQ(v.Terminate(), 0);
  }
  {
    const std::string dump = std::string(std::getenv("VELORA_BIN_DIR")) + "/dump.nv12";
    fs::remove(dump);
    test_support::VeloraProcess v;
    ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", kSkinCamera}, {"BEAUTY_DUMP", ""}}, kSmallFrame));
    // The dump is written right after the first frame is published.
    for (int waited = 0; waited < 30000 && v.Log().find("已落盘首帧") == std::string::npos; waited += 50) Pause(50);
    ASSERT_TRUE(fs::exists(dump)) << v.Output();
    EXPECT_EQ(fs::file_size(dump), kSmallFrameBytes);
    EXPECT_NE(v.Log().find("已落盘首帧 NV12：320x240 115200 字节"), std::string::npos);
    EXPECT_EQ(v.Terminate(), 0);
    fs::remove(dump);
  }
  {
    test_support::VeloraProcess v;
    ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", kSkinCamera}, {"BEAUTY_SIM_BREAK", "1"}}, kSmallFrame));
    ASSERT_TRUE(v.WaitForOutput("[i] 测试钩子：主动断开采集源\n")) << v.Output();
    Pause(300);
    const int frames = v.StateValue("frames");
    Pause(1000);
    EXPECT_EQ(v.StateValue("frames"), frames) << "frames stop after the break";
    EXPECT_EQ(v.StateValue("cam"), 0);
    EXPECT_EQ(v.Terminate(), 0);
  }
}

TEST(VeloraHost, LostCameraIsReconnectedAndFramesContinue) {
  // Ends after 40 frames; the same description starts anew when reopened.
  const std::string ending =
      "videotestsrc is-live=true num-buffers=40 ! video/x-raw,format=NV12,width=320,height=240,framerate=30/1";
  test_support::VeloraProcess v;
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", ending}}, kSmallFrame));
  test_support::BusFrame before;
  ASSERT_TRUE(v.ReadBusFrame(&before)) << v.Output();
  ASSERT_TRUE(v.WaitForOutput("[!] 摄像头断开，转入后台重连（进程不退出）\n")) << v.Output();
  ASSERT_TRUE(v.WaitForOutput("[i] 采集已恢复\n")) << v.Output();
  EXPECT_NE(v.Log().find("重连成功，第 "), std::string::npos);
  test_support::BusFrame after;
  ASSERT_TRUE(v.ReadBusFrame(&after, before.frameNo + 45)) << "frame numbers go on after the reconnect";
  EXPECT_EQ(v.StateValue("cam"), 0);
  EXPECT_EQ(v.Terminate(), 0);
}

TEST(VeloraHost, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;  // -1: keeps running
    const char* line;
  } cases[] = {
      {{"0.2", "-1"}, 2, "[!] 没有检测到可用的摄像头\n"},
      {{"0.2", "1"}, 2, "[!] 没有检测到可用的摄像头\n"},  // one camera: index 1 is out of range
      {{"2", "0", "320x240", "150", "-5", "49.5"}, -1, "[i] 美颜已启用：磨皮 100 / 美白 0 / 红润 50\n"},
      {{"2", "0", "320X240"}, -1, "[i] 采集：Test camera 1 1920x1080 @ 30/1"},
  };
  for (const Case& c : cases) {
    test_support::VeloraProcess v;
    ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", "videotestsrc is-live=true"}}, c.args));
    EXPECT_TRUE(v.WaitForOutput(c.line)) << v.Output();
    if (c.exitCode >= 0) {
      EXPECT_EQ(v.WaitForExit(30000), c.exitCode) << v.Output();
      EXPECT_NE(v.Log().find("无可用设备"), std::string::npos);
    } else {
      EXPECT_EQ(v.Terminate(), 0) << v.Output();
    }
  }
}

TEST(VeloraHost, ParametersSurviveARestart) {
  test_support::VeloraProcess v;
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", kSkinCamera}}, {"2", "0", "320x240", "60"}));
  ASSERT_TRUE(v.WaitForOutput("[i] 参数来自命令行，已记为新的默认值\n")) << v.Output();
  ASSERT_TRUE(v.WaitForOutput("[i] 控制台：")) << v.Output();
  ASSERT_NE(v.HttpGet("/api/set?whiten=12").find("200 OK"), std::string::npos);
  EXPECT_EQ(v.Terminate(), 0);

  const std::string params = v.dataRoot() + "/Velora/params.ini";
  std::ifstream in(params);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "version=1\nsmooth=60\nwhiten=12\nruddy=0\nsharpen=0\non=1\nfill=1\n");

  test_support::VeloraProcess next(v.dataRoot());
  ASSERT_TRUE(next.Start({{"BEAUTY_TEST_CAMERA", kSkinCamera}}, kSmallFrame));
  EXPECT_TRUE(next.WaitForOutput("[i] 已恢复上次参数：磨皮 60 / 美白 12 / 红润 0 / 清晰 0\n")) << next.Output();
  ASSERT_TRUE(next.WaitForOutput("[i] 控制台：")) << next.Output();
  EXPECT_EQ(next.StateValue("whiten"), 12);
  EXPECT_EQ(next.Terminate(), 0);
}

}  // namespace
