// The frame loop on the CPU device with cameras from memory: formats and
// sizes, black bars and the fill crop, the troubleshooting switch, a lost or
// quiet camera and the hand-over to the reconnect worker. No GStreamer, no
// frame bus.
#include "host/frame_loop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/fake_camera.h"

namespace host {

namespace {

namespace fs = std::filesystem;
using scene::FakeCameraScript;
using scene::SolidFrame;

constexpr int kMaxPasses = 400;  // bounds every wait; a pass waiting for a source sleeps 50 ms

class FrameLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velora_frame_loop_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("LOCALAPPDATA", root_.c_str(), 1);
    setenv("BEAUTY_GPU", "cpu", 1);
    ASSERT_EQ(gfx::CreateDevice({}, &device_, &context_), S_OK);
    yuvToBgra_.Init(device_, context_, 0, 0, gfx::FORMAT_UNKNOWN);
    bgraToNv12_.Init(device_, context_, 0, 0);
    cameras_ = std::make_shared<scene::FakeCameraProvider>(device_, context_);
  }
  void TearDown() override {
    loop_.reset();
    unsetenv("BEAUTY_GPU");
    fs::remove_all(root_);
  }

  // A loop on a source made from script; the provider's cameras serve the
  // reconnect worker.
  FrameLoop& Start(FrameLoopSettings settings, FakeCameraScript script, uint32_t width = 320, uint32_t height = 240) {
    auto source = std::make_shared<scene::FakeFrameSource>(device_, context_, std::move(script));
    EXPECT_TRUE(source->Open(scene::CameraInfo{}));
    settings.reconnectPauseMs = 1;
    parts_ = FrameLoopParts{device_, context_, source, cameras_, &status_,
                            [this](const uint8_t* nv12, int w, int h) {
                              ++previews_;
                              previewWidth_ = w;
                              previewHeight_ = h;
                              preview_.assign(nv12, nv12 + static_cast<size_t>(w) * h * 3 / 2);
                            },
                            &yuvToBgra_, &bgraToNv12_, &pipeline_, nullptr};
    loop_ = std::make_unique<FrameLoop>(settings, parts_, width, height);
    return *loop_;
  }

  void Passes(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(loop_->RunOnce());
  }

  template <class Pred>
  bool RunUntil(Pred pred) {
    for (int i = 0; i < kMaxPasses; ++i) {
      if (pred()) return true;
      if (!loop_->RunOnce()) return false;
    }
    return pred();
  }

  static FakeCameraScript Script(scene::FakeFrame frame) {
    FakeCameraScript s;
    s.frames.push_back(std::move(frame));
    return s;
  }

  fs::path root_;
  gfx::Ref<gfx::Device> device_;
  gfx::Ref<gfx::DeviceContext> context_;
  gpu::YuvToBgra yuvToBgra_;
  gpu::BgraToNv12 bgraToNv12_;
  gpu::BeautyPipeline pipeline_;  // not initialised: these cases never run the filter
  std::shared_ptr<scene::FakeCameraProvider> cameras_;
  console::ConsoleStatus status_;
  FrameLoopParts parts_;
  std::unique_ptr<FrameLoop> loop_;
  int previews_ = 0;
  int previewWidth_ = 0, previewHeight_ = 0;
  std::vector<uint8_t> preview_;
};

TEST_F(FrameLoopTest, PassthroughPublishesNv12FramesUnchanged) {
  FrameLoopSettings settings;
  settings.beautyEnabled = false;
  const scene::FakeFrame frame = SolidFrame(gfx::FORMAT_NV12, 320, 240, 200);
  Start(settings, Script(frame));
  Passes(5);
  EXPECT_EQ(previews_, 5);
  EXPECT_EQ(preview_, frame.bytes);
  EXPECT_EQ(status_.frames.load(), 5);
  EXPECT_EQ(status_.cam.load(), console::kCamLive);
}

TEST_F(FrameLoopTest, PassthroughDropsFramesThatAreNotNv12) {
  FrameLoopSettings settings;
  settings.beautyEnabled = false;
  Start(settings, Script(SolidFrame(gfx::FORMAT_B8G8R8A8_UNORM, 320, 240, 90)));
  Passes(3);
  EXPECT_EQ(previews_, 0);
  EXPECT_EQ(status_.frames.load(), 0);
}

// With the filter switched off on the page, BGRA frames go through the NV12
// conversion alone; the sizes decide what is published.
TEST_F(FrameLoopTest, FrameSizesAtTheLimits) {
  struct Case {
    uint32_t width, height;
    int publishedWidth, publishedHeight;  // 0: dropped
  } cases[] = {
      {16, 16, 16, 16}, {15, 16, 0, 0}, {4097, 64, 0, 0}, {64, 2305, 0, 0}, {33, 17, 32, 16}, {4096, 16, 4096, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    previews_ = previewWidth_ = previewHeight_ = 0;
    status_.on = 0;
    Start(FrameLoopSettings{}, Script(SolidFrame(gfx::FORMAT_B8G8R8A8_UNORM, c.width, c.height, 128)), c.width, c.height);
    Passes(2);
    EXPECT_EQ(previews_, c.publishedWidth ? 2 : 0);
    EXPECT_EQ(previewWidth_, c.publishedWidth);
    EXPECT_EQ(previewHeight_, c.publishedHeight);
  }
}

// A camera that hands its frames out in turns of more textures than the
// GPU stages keep views of: every frame is published in its own colour.
TEST_F(FrameLoopTest, FramesInTurnsOfTexturesArePublishedEachInItsColour) {
  status_.on = 0;
  FakeCameraScript script;
  script.textures = gpu::kInputViewsKept + 1;
  for (size_t i = 0; i < 3 * script.textures; ++i)
    script.frames.push_back(SolidFrame(gfx::FORMAT_B8G8R8A8_UNORM, 320, 240, static_cast<uint8_t>(10 + 15 * i)));
  const std::vector<scene::FakeFrame> frames = script.frames;
  Start(FrameLoopSettings{}, std::move(script));
  std::vector<uint8_t> expected(320 * 240 * 3 / 2);
  for (size_t i = 0; i < frames.size(); ++i) {
    Passes(1);
    gpu::PackNv12Cpu(frames[i].bytes.data(), 320 * 4, 320, 240, expected.data());
    ASSERT_EQ(preview_.size(), expected.size());
    EXPECT_NEAR(preview_[0], expected[0], 1) << "frame " << i;
  }
}

TEST_F(FrameLoopTest, NoCopyCountsFramesButPublishesNothing) {
  FrameLoopSettings settings;
  settings.noCopy = true;
  Start(settings, Script(SolidFrame(gfx::FORMAT_NV12, 320, 240, 50)));
  Passes(4);
  EXPECT_EQ(loop_->stats().frames(), 4u);
  EXPECT_EQ(previews_, 0);
  EXPECT_EQ(status_.frames.load(), 0);
}

struct LossCase {
  const char* name;
  int loseAfter;
  int stallAfter;
};

class CameraLossTest : public FrameLoopTest, public ::testing::WithParamInterface<LossCase> {};

// A camera that is lost, or that goes quiet for the stall time, goes to the
// reconnect worker; the source it hands over carries on.
TEST_P(CameraLossTest, GoesToTheReconnectWorkerAndFramesResume) {
  cameras_->AddCamera(Script(SolidFrame(gfx::FORMAT_NV12, 320, 240, 100)));
  FakeCameraScript failing = Script(SolidFrame(gfx::FORMAT_NV12, 320, 240, 100));
  failing.loseAfter = GetParam().loseAfter;
  failing.stallAfter = GetParam().stallAfter;
  FrameLoopSettings settings;
  settings.beautyEnabled = false;
  settings.stallSeconds = 0.05;
  Start(settings, failing);
  ASSERT_TRUE(RunUntil([&] { return status_.cam.load() == console::kCamReconnecting; }));
  EXPECT_EQ(previews_, 3);
  ASSERT_TRUE(RunUntil([&] { return status_.cam.load() == console::kCamLive && previews_ > 3; }));
  EXPECT_EQ(cameras_->created(), 1) << "one worker, one new source";
}

INSTANTIATE_TEST_SUITE_P(Loss, CameraLossTest,
                         ::testing::Values(LossCase{"lost", 3, -1}, LossCase{"quiet", -1, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameLoopTest, SourceTreatedAsLostGoesToTheWorkerAtOnce) {
  cameras_->AddCamera(Script(SolidFrame(gfx::FORMAT_NV12, 320, 240, 100)));
  FrameLoopSettings settings;
  settings.beautyEnabled = false;
  Start(settings, Script(SolidFrame(gfx::FORMAT_NV12, 320, 240, 100)));
  loop_->TreatSourceAsLost();
  EXPECT_EQ(status_.cam.load(), console::kCamReconnecting);
  ASSERT_TRUE(RunUntil([&] { return status_.cam.load() == console::kCamLive && previews_ > 0; }));
}

// Luma of the test pictures: limited-range black in the bars, a mid grey in
// the picture. After the colour conversions a value is within the tolerance.
constexpr int kBlackLuma = 16;
constexpr int kPictureLuma = 170;
constexpr int kLumaTolerance = 12;
constexpr int kBarsPasses = 5;  // the search starts after the third frame
// Where the published picture's edges are looked at: the crop scales with
// bilinear filtering, so the outermost column still blends in the bar's edge.
constexpr int kEdge = 2;

// A camera picture with black columns of sideBar pixels at the left and right
// (pillarbox) and black rows of topBar pixels at the top and bottom
// (letterbox), as NV12 or BGRA.
scene::FakeFrame BarredFrame(gfx::Format format, uint32_t width, uint32_t height, uint32_t sideBar, uint32_t topBar) {
  const bool nv12 = format == gfx::FORMAT_NV12;
  // BGRA grey 180 becomes luma 170 (BT.601 limited range).
  scene::FakeFrame f = SolidFrame(format, width, height, nv12 ? kPictureLuma : 180);
  const uint32_t texel = nv12 ? 1 : 4;
  const uint8_t black = nv12 ? kBlackLuma : 0;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      if (x < sideBar || x + sideBar >= width || y < topBar || y + topBar >= height) {
        for (uint32_t b = 0; b < texel; ++b) f.bytes[(static_cast<size_t>(y) * width + x) * texel + b] = black;
      }
  return f;
}

struct BarsCase {
  const char* name;
  gfx::Format format;
  uint32_t width, height, sideBar, topBar;
  int fillp;  // the user's fill preference
  int bars, fill;  // what the console is told
  int publishedWidth, publishedHeight;
  bool sidesBlack, topBlack;  // the published picture's outer columns and rows
};

class BlackBarsTest : public FrameLoopTest, public ::testing::WithParamInterface<BarsCase> {
 protected:
  int Luma(int x, int y) const { return preview_[static_cast<size_t>(y) * previewWidth_ + x]; }
  static bool Black(int luma) { return luma <= kBlackLuma + kLumaTolerance; }
  static bool Picture(int luma) { return std::abs(luma - kPictureLuma) <= kLumaTolerance; }
};

// Side bars are searched for in NV12 frames from the GPU stage and, with
// fill on, cropped away so that the picture fills the frame; bars at the top
// and bottom are not searched for. Odd frames are packed on the CPU, where no
// search runs: their bars stay, and the frame is cut to even.
TEST_P(BlackBarsTest, BarsAreReportedAndCroppedOnlyWithFill) {
  const BarsCase& c = GetParam();
  if (c.fill) {
    ASSERT_TRUE(pipeline_.Init(device_, context_));  // only the crop runs it
  }
  status_.on = 0;
  status_.fillp = c.fillp;
  Start(FrameLoopSettings{}, Script(BarredFrame(c.format, c.width, c.height, c.sideBar, c.topBar)), c.width, c.height);
  Passes(kBarsPasses);
  EXPECT_EQ(status_.bars.load(), c.bars);
  EXPECT_EQ(status_.fill.load(), c.fill);
  ASSERT_EQ(previewWidth_, c.publishedWidth);
  ASSERT_EQ(previewHeight_, c.publishedHeight);
  const int w = previewWidth_, h = previewHeight_;
  for (int x : {kEdge, w - 1 - kEdge})
    EXPECT_TRUE(c.sidesBlack ? Black(Luma(x, h / 2)) : Picture(Luma(x, h / 2))) << "column " << x << ": " << Luma(x, h / 2);
  for (int y : {kEdge, h - 1 - kEdge})
    EXPECT_TRUE(c.topBlack ? Black(Luma(w / 2, y)) : Picture(Luma(w / 2, y))) << "row " << y << ": " << Luma(w / 2, y);
  EXPECT_TRUE(Picture(Luma(w / 2, h / 2))) << Luma(w / 2, h / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Bars, BlackBarsTest,
    ::testing::Values(
        BarsCase{"pillarbox_fill", gfx::FORMAT_NV12, 160, 120, 20, 0, 1, 20, 1, 160, 120, false, false},
        BarsCase{"pillarbox_no_fill", gfx::FORMAT_NV12, 160, 120, 20, 0, 0, 20, 0, 160, 120, true, false},
        BarsCase{"pillarbox_bgra_fill", gfx::FORMAT_B8G8R8A8_UNORM, 160, 120, 20, 0, 1, 20, 1, 160, 120, false, false},
        BarsCase{"letterbox", gfx::FORMAT_NV12, 160, 120, 0, 15, 1, 0, 0, 160, 120, false, true},
        BarsCase{"no_bars", gfx::FORMAT_NV12, 160, 120, 0, 0, 1, 0, 0, 160, 120, false, false},
        BarsCase{"odd_pillarbox", gfx::FORMAT_B8G8R8A8_UNORM, 161, 121, 20, 0, 1, 0, 0, 160, 120, true, false},
        BarsCase{"odd_letterbox", gfx::FORMAT_B8G8R8A8_UNORM, 167, 99, 0, 12, 1, 0, 0, 166, 98, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The page's fill switch acts on the next frame once bars are known.
TEST_F(FrameLoopTest, FillSwitchCropsAndRestoresTheBars) {
  ASSERT_TRUE(pipeline_.Init(device_, context_));
  status_.on = 0;
  status_.fillp = 0;
  Start(FrameLoopSettings{}, Script(BarredFrame(gfx::FORMAT_NV12, 160, 120, 20, 0)), 160, 120);
  Passes(kBarsPasses);
  ASSERT_EQ(status_.bars.load(), 20);
  const size_t left = 60 * 160 + kEdge;  // near the middle row's left end
  EXPECT_LE(preview_[left], kBlackLuma + kLumaTolerance);
  status_.fillp = 1;
  Passes(1);
  EXPECT_EQ(status_.fill.load(), 1);
  EXPECT_GE(preview_[left], kPictureLuma - kLumaTolerance);
  status_.fillp = 0;
  Passes(1);
  EXPECT_EQ(status_.fill.load(), 0);
  EXPECT_LE(preview_[left], kBlackLuma + kLumaTolerance);
}

}  // namespace

}  // namespace host
