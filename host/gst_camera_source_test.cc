/*
 * Tests the camera source against GStreamer pipelines given as "gst:" links, on a gfx device
 * chosen through BEAUTY_GPU. The fixture makes sources with the current preferBgra_ value, opens
 * them at a requested size, and reads textures back through a staging copy. Live pipelines may
 * yield reads without a frame, so frames are awaited for up to kMaxReads reads. Each test covers
 * one behaviour: format choice, scaling with side bars, open failures, close and reopen, end of
 * stream, type changes mid-stream, and JPEG frames decoded into lent textures or scaled
 * afterwards.
 */
#include "host/gst_camera_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "host/frame_source.h"
#include "platform/capture/capture.h"

namespace scene {
namespace {

constexpr int kMaxReads = 200;  // generous: a loaded machine may report gaps

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable is set before the device is made, so the device is created under it. TearDown
    // removes it so it does not reach other tests.
    setenv("BEAUTY_GPU", "cpu", 1);
    ASSERT_EQ(gfx::CreateDevice({}, &device_, &context_), S_OK);
  }
  void TearDown() override {
    unsetenv("BEAUTY_GPU");
  }

  std::unique_ptr<IFrameSource> Create(const std::string& link) {
    // preferBgra_ is read here, so a test must set it before calling OpenTest or Create.
    return CreateCameraSource(device_, context_, link, SourceOptions{preferBgra_});
  }

  // The result of Open comes back through the pointer, so the source is returned even when opening
  // fails. The rate is left at CameraInfo's defaults.
  std::unique_ptr<IFrameSource> OpenTest(const std::string& description, uint32_t w, uint32_t h, bool* opened) {
    CameraInfo info;
    info.name = "test";
    info.symbolicLink = "gst:" + description;
    info.width = w;
    info.height = h;
    auto source = Create(info.symbolicLink);
    *opened = source->Open(info);
    return source;
  }

  // The texture's bytes, rows packed (NV12: the chroma rows follow).
  std::vector<uint8_t> Pixels(gfx::Texture2D* texture) {
    // The texture is copied into a CPU-readable staging texture. Each row is then taken without
    // the mapping's row padding, so the bytes of row r start at r * width * bytes per texel.
    gfx::TextureDesc desc = texture->Desc();
    desc.usage = gfx::USAGE_STAGING;
    desc.bindFlags = 0;
    desc.cpuAccessFlags = gfx::CPU_ACCESS_READ;
    gfx::Ref<gfx::Texture2D> staging;
    EXPECT_EQ(device_->CreateTexture2D(desc, nullptr, &staging), S_OK);
    context_->CopyResource(staging.get(), texture);
    gfx::MappedSubresource map;
    EXPECT_EQ(context_->Map(staging.get(), 0, gfx::MAP_READ, 0, &map), S_OK);
    const uint32_t rowBytes = desc.width * gfx::BytesPerTexel(desc.format);
    const uint32_t rows = desc.format == gfx::FORMAT_NV12 ? desc.height * 3 / 2 : desc.height;
    std::vector<uint8_t> out(static_cast<size_t>(rowBytes) * rows);
    for (uint32_t r = 0; r < rows; ++r)
      std::copy_n(static_cast<const uint8_t*>(map.data) + static_cast<size_t>(r) * map.rowPitch, rowBytes,
                  out.begin() + static_cast<std::ptrdiff_t>(r) * rowBytes);
    context_->Unmap(staging.get(), 0);
    return out;
  }

  gfx::Ref<gfx::Device> device_;
  gfx::Ref<gfx::DeviceContext> context_;
  bool preferBgra_ = false;

  // Reads until a frame arrives; false when none came in kMaxReads tries.
  static bool ReadOne(IFrameSource& source, FrameRecord& record) {
    // A false read is not the end: reads go on until one delivers a frame or the tries run out.
    for (int i = 0; i < kMaxReads; ++i)
      if (source.ReadFrame(record)) return true;
    return false;
  }
};

TEST_F(SourceTest, TestCamerasFollowRealOnesWithNamesAndLinks) {
  // Semicolons separate the descriptions. The empty entry adds no camera, so four fields give
  // three test cameras. They are numbered from 1, follow the real devices, and each gets a "gst:"
  // link, NV12 format and a 30/1 rate.
  setenv("BEAUTY_TEST_CAMERA", "videotestsrc;builtin;;videotestsrc pattern=ball", 1);
  const size_t real = capture::CaptureListDevices().size();
  std::vector<CameraInfo> list = EnumerateCameras();
  unsetenv("BEAUTY_TEST_CAMERA");
  ASSERT_EQ(list.size(), real + 3);
  const char* links[] = {"gst:videotestsrc", "gst:builtin", "gst:videotestsrc pattern=ball"};
  for (size_t i = 0; i < 3; ++i) {
    const CameraInfo& c = list[real + i];
    EXPECT_EQ(c.name, "Test camera " + std::to_string(i + 1));
    EXPECT_EQ(c.symbolicLink, links[i]);
    EXPECT_EQ(c.format, gfx::FORMAT_NV12);
    EXPECT_EQ(c.fpsNum, 30u);
    EXPECT_EQ(c.fpsDen, 1u);
  }
  // After the variable is removed, the list holds the real devices only.
  EXPECT_EQ(EnumerateCameras().size(), real) << "no test cameras without the variable";
}

TEST_F(SourceTest, FormatFollowsPreferenceAndFramesCount) {
  struct Case {
    bool bgra;
    gfx::Format format;
  };
  // Without the preference the source settles on NV12; with it, on BGRA. In both cases the first
  // three frames carry sequence numbers 1, 2, 3 and rising timestamps.
  for (const Case& c : {Case{false, gfx::FORMAT_NV12}, Case{true, gfx::FORMAT_B8G8R8A8_UNORM}}) {
    preferBgra_ = c.bgra;
    bool opened = false;
    auto source = OpenTest("videotestsrc is-live=true", 320, 240, &opened);
    ASSERT_TRUE(opened) << LastCaptureError();
    EXPECT_EQ(source->GetInfo().format, c.format);
    FrameRecord record;
    int64_t lastTime = -1;
    for (uint64_t n = 1; n <= 3; ++n) {
      ASSERT_TRUE(ReadOne(*source, record));
      EXPECT_EQ(record.sequence, n);
      EXPECT_EQ(record.format, c.format);
      ASSERT_NE(record.texture, nullptr);
      EXPECT_EQ(record.texture->Desc().format, c.format);
      EXPECT_EQ(record.texture->Desc().width, 320u);
      EXPECT_EQ(record.texture->Desc().height, 240u);
      EXPECT_GT(record.timestamp, lastTime);
      lastTime = record.timestamp;
    }
    EXPECT_FALSE(source->IsLost());
  }
}

TEST_F(SourceTest, RequestedSizeArrivesScaledWithSideBars) {
  bool opened = false;
  // The capsfilter fixes the source at 640x480 while 1280x720 is asked for. Scaling 480 rows to
  // 720 makes the picture 960 wide, which leaves bars 160 columns wide on each side.
  auto source = OpenTest("videotestsrc is-live=true pattern=white ! capsfilter caps=video/x-raw,width=640,height=480", 1280, 720,
                         &opened);
  ASSERT_TRUE(opened) << LastCaptureError();
  FrameRecord record;
  ASSERT_TRUE(ReadOne(*source, record));
  EXPECT_EQ(record.texture->Desc().width, 1280u);
  EXPECT_EQ(record.texture->Desc().height, 720u);
  // A 4:3 picture keeps its shape inside 16:9: black bars left and right.
  std::vector<uint8_t> pixels = Pixels(record.texture.get());
  // This is the luma plane's row 360, at one byte per pixel. Columns 0 and 1279 lie in the bars
  // and column 640 in the picture, so they are compared with the black and white values the test
  // expects.
  const uint8_t* middleRow = pixels.data() + 360 * 1280;
  EXPECT_EQ(middleRow[0], 16);
  EXPECT_EQ(middleRow[1279], 16);
  EXPECT_NEAR(middleRow[640], 235, 2);
}

TEST_F(SourceTest, DescriptionMayEndInCaps) {
  bool opened = false;
  // The description ends in bare caps fields rather than a capsfilter element, and opening must
  // still succeed.
  auto source = OpenTest("videotestsrc is-live=true ! video/x-raw,format=NV12,width=320,height=240", 320, 240, &opened);
  ASSERT_TRUE(opened) << LastCaptureError();
  FrameRecord record;
  bool read = false;
  for (int i = 0; i < kMaxReads && !read; ++i) read = source->ReadFrame(record);
  EXPECT_TRUE(read);
}

TEST_F(SourceTest, OpenFailuresLeaveStepTexts) {
  struct Case {
    const char* link;
    const char* error;
  };
  // Each failing link is tried with and without the BGRA preference. The error text must come out
  // the same either way. A failed Open must also leave reads false without marking the source
  // lost.
  for (const Case& c : {Case{"gst:audiotestsrc", "MF06 SetType YUY2 hr=0xC00D36B4"},
                        Case{"/dev/velora-no-such-camera", "MF03 MFCreateDeviceSource hr=0x80070002"},
                        Case{"gst:no_such_element", "MF03 MFCreateDeviceSource hr=0x80070057"}}) {
    for (bool bgra : {false, true}) {
      preferBgra_ = bgra;
      CameraInfo info;
      info.width = 320;
      info.height = 240;
      auto source = Create(c.link);
      EXPECT_FALSE(source->Open(info)) << c.link;
      EXPECT_EQ(LastCaptureError(), c.error);
      FrameRecord record;
      EXPECT_FALSE(source->ReadFrame(record));
      EXPECT_FALSE(source->IsLost());
    }
  }
}

TEST_F(SourceTest, CloseStopsFramesWithoutLossAndReopenResumes) {
  bool opened = false;
  auto source = OpenTest("videotestsrc is-live=true", 320, 240, &opened);
  ASSERT_TRUE(opened);
  FrameRecord record;
  ASSERT_TRUE(ReadOne(*source, record));
  source->Close();
  // A closed source reads false but is not lost. Reopen must bring frames back with the sequence
  // continuing at 2.
  EXPECT_FALSE(source->ReadFrame(record));
  EXPECT_FALSE(source->IsLost());
  ASSERT_TRUE(source->Reopen()) << LastCaptureError();
  ASSERT_TRUE(ReadOne(*source, record));
  EXPECT_EQ(record.sequence, 2u) << "the count goes on over a reopen";
}

TEST_F(SourceTest, SourceThatEndsIsLost) {
  bool opened = false;
  // num-buffers=5 ends the stream. The failed read after the end marks the source lost, having
  // delivered between 1 and 5 frames.
  auto source = OpenTest("videotestsrc is-live=true num-buffers=5", 320, 240, &opened);
  ASSERT_TRUE(opened);
  FrameRecord record;
  int frames = 0;
  for (int i = 0; i < kMaxReads && !source->IsLost(); ++i) frames += source->ReadFrame(record);
  EXPECT_TRUE(source->IsLost());
  EXPECT_GE(frames, 1);
  EXPECT_LE(frames, 5);
}

// A run of still pictures whose size changes halfway: the source's own
// format changes while it streams.
TEST_F(SourceTest, TypeChangeGivesOneFalseAndSwitchesToNv12) {
  constexpr int kPicturesPerSize = 20;
  // The process id keeps the folders of concurrent runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("velora_caps_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string pattern = (dir / "p%d.png").string();
  // This writes 20 pictures of 320x240 at indices 0 to 19 and 20 of 160x120 at indices 20 to 39,
  // so the size changes at picture 20.
  for (int i = 0; i < 2; ++i) {
    std::string cmd = "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(kPicturesPerSize) +
                      " ! video/x-raw," + (i == 0 ? "width=320,height=240" : "width=160,height=120") +
                      " ! pngenc ! multifilesink location=" + pattern +
                      " index=" + std::to_string(i * kPicturesPerSize);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  preferBgra_ = true;
  bool opened = false;
  auto source = OpenTest("multifilesrc location=" + pattern + " index=0 stop-index=" +
                             std::to_string(2 * kPicturesPerSize - 1) + " caps=image/png,framerate=30/1 ! pngdec",
                         320, 240, &opened);
  ASSERT_TRUE(opened) << LastCaptureError();
  EXPECT_EQ(source->GetInfo().format, gfx::FORMAT_B8G8R8A8_UNORM);
  FrameRecord record;
  int falses = 0;
  // Reads go on until the type change has switched the format to NV12. Exactly one of those reads
  // may come back false, the one that saw the change.
  for (int i = 0; i < kMaxReads && source->GetInfo().format != gfx::FORMAT_NV12; ++i) falses += !source->ReadFrame(record);
  EXPECT_EQ(falses, 1);
  EXPECT_EQ(source->GetInfo().format, gfx::FORMAT_NV12);
  EXPECT_FALSE(source->IsLost());
  ASSERT_TRUE(ReadOne(*source, record));
  EXPECT_EQ(record.format, gfx::FORMAT_NV12);
  // Frames keep the requested 320 width after the switch, because SetType asks for the size stored
  // at Open.
  EXPECT_EQ(record.texture->Desc().width, 320u);
  std::filesystem::remove_all(dir);
}

// The stream restarts from its first picture when the format is set again
// after the size changed; that picture is gone by then, so the format cannot
// be set. That read yields no frame, but the source is not lost for it (the
// frame loop's stall check decides about a camera that stays quiet).
TEST_F(SourceTest, TypeChangeWhoseFormatCannotBeSetMissesOneFrameOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("velora_caps_end_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string pattern = (dir / "p%d.png").string();
  for (int i = 0; i < 2; ++i) {
    // This writes five pictures of 320x240 at indices 0 to 4 and one of 160x120 at index 5.
    std::string cmd = std::string("gst-launch-1.0 -q videotestsrc num-buffers=") + (i == 0 ? "5" : "1") +
                      " ! video/x-raw," + (i == 0 ? "width=320,height=240" : "width=160,height=120") +
                      " ! pngenc ! multifilesink location=" + pattern + " index=" + (i == 0 ? "0" : "5");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  bool opened = false;
  auto source = OpenTest("multifilesrc location=" + pattern + " index=0 stop-index=5 caps=image/png,framerate=30/1 ! pngdec",
                         320, 240, &opened);
  ASSERT_TRUE(opened) << LastCaptureError();
  // The first picture is removed after opening. When the stream restarts to set the format again,
  // that picture is missing and setting NV12 fails.
  std::filesystem::remove(dir / "p0.png");
  // The error text is reset, so the loop below only stops at a new NV12 failure.
  SetLastCaptureError("none", S_OK);
  FrameRecord record;
  auto formatFailed = [] { return LastCaptureError().find("MF05 SetType NV12") != std::string::npos; };
  for (int i = 0; i < kMaxReads && !formatFailed() && !source->IsLost(); ++i) source->ReadFrame(record);
  ASSERT_TRUE(formatFailed()) << LastCaptureError();
  EXPECT_FALSE(source->IsLost());
  source->ReadFrame(record);
  EXPECT_FALSE(source->IsLost()) << "the next read is not a loss either";
  std::filesystem::remove_all(dir);
}

TEST_F(SourceTest, BuiltinCameraDeliversRequestedSize) {
  bool opened = false;
  // The "builtin" description must still deliver the requested 1280x720.
  auto source = OpenTest("builtin", 1280, 720, &opened);
  ASSERT_TRUE(opened) << LastCaptureError();
  FrameRecord record;
  ASSERT_TRUE(ReadOne(*source, record));
  EXPECT_EQ(record.texture->Desc().width, 1280u);
  EXPECT_EQ(record.texture->Desc().height, 720u);
}

// An MJPEG camera's frames are decoded straight into the frame textures,
// which take turns; each frame arrives in the camera's colour.
TEST_F(SourceTest, JpegFramesAreDecodedIntoTheFrameTexturesInTheirColour) {
  constexpr uint8_t kFlatBgr[3] = {0x90, 0xAC, 0xE0};
  constexpr int kFrames = 12;
  // The BGRA preference is what lets the decoder write into the lent BGRA textures.
  preferBgra_ = true;
  bool opened = false;
  auto source = OpenTest(
      "videotestsrc is-live=true pattern=solid-color foreground-color=0xffe0ac90 ! "
      "video/x-raw,format=BGRx,width=64,height=48,framerate=30/1 ! jpegenc",
      64, 48, &opened);
  ASSERT_TRUE(opened) << LastCaptureError();
  FrameRecord record;
  std::set<const gfx::Texture2D*> decodedInto;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(ReadOne(*source, record));
    ASSERT_EQ(record.texture->Desc().format, gfx::FORMAT_B8G8R8A8_UNORM);
    // Lent textures are created as dynamic, so only frames decoded into them are counted here. The
    // early frames come in the frame texture, before any lent texture exists.
    if (record.texture->Desc().usage == gfx::USAGE_DYNAMIC) decodedInto.insert(record.texture.get());
    const std::vector<uint8_t> pixels = Pixels(record.texture.get());
    // This is the pixel at row 20, column 40, at four bytes per BGRA pixel. The tolerance of 3
    // allows for JPEG loss.
    const uint8_t* pixel = pixels.data() + (20 * 64 + 40) * 4;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel[c], kFlatBgr[c], 3) << "frame " << i << " channel " << c;
  }
  EXPECT_GE(decodedInto.size(), 2u) << "frames decoded into textures that take turns";
}

// JPEGs of another size than asked for are scaled after decoding: their
// frames come in the frame texture, not in lent ones.
TEST_F(SourceTest, ScaledJpegFramesComeInTheFrameTexture) {
  preferBgra_ = true;
  bool opened = false;
  // The decoded 64x48 frames are smaller than the 128x96 asked for, so the reader scales them
  // after decoding. Their memory is then none of the lent mappings.
  auto source = OpenTest("videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 ! jpegenc", 128, 96,
                         &opened);
  ASSERT_TRUE(opened) << LastCaptureError();
  FrameRecord record;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(ReadOne(*source, record));
    EXPECT_EQ(record.texture->Desc().width, 128u);
    EXPECT_EQ(record.texture->Desc().usage, gfx::USAGE_DEFAULT);
  }
}

TEST_F(SourceTest, NoDeviceMakesNoSource) {
  // A source needs both a device and a context; missing either one gives null.
  EXPECT_EQ(CreateCameraSource(nullptr, context_, "gst:videotestsrc"), nullptr);
  EXPECT_EQ(CreateCameraSource(device_, nullptr, "gst:videotestsrc"), nullptr);
}

}  // namespace
}  // namespace scene
