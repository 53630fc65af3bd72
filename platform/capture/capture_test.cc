#include "platform/capture/capture.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/gst_errors.h"
#include "platform/capture/synthetic.h"
#include "platform/virtual_camera_name.h"

namespace capture {

// A device provider of our own beside the real ones, so that listing runs
// through GStreamer's device monitor with cameras of known caps.
struct FakeCamera {
  GstDevice parent;
};
struct FakeCameraClass {
  GstDeviceClass parent_class;
};
G_DEFINE_TYPE(FakeCamera, fake_camera, GST_TYPE_DEVICE)
static void fake_camera_init(FakeCamera*) {}
static void fake_camera_class_init(FakeCameraClass*) {}

struct FakeProvider {
  GstDeviceProvider parent;
};
struct FakeProviderClass {
  GstDeviceProviderClass parent_class;
};
G_DEFINE_TYPE(FakeProvider, fake_provider, GST_TYPE_DEVICE_PROVIDER)
static void fake_provider_init(FakeProvider*) {}

namespace {

// A device file (device.path), or a PipeWire node (node.name) that may have
// been made of a device file (api.v4l2.path).
struct FakeEntry {
  const char* name;
  const char* caps;  // (the monitor itself leaves out devices without caps)
  const char* file;  // may be null
  const char* node;  // null for a device file
};

const FakeEntry kFakeCameras[] = {
    {"Fake laptop camera", "video/x-raw,width=1280,height=720,framerate=30/1", nullptr, "fake_libcamera.0"},
    {"Fake A", "video/x-raw,format=YUY2,width=640,height=480,framerate=15/1; video/x-raw,width=1280,height=720",
     "/dev/fake-a", nullptr},
    {"Fake A through PipeWire", "video/x-raw,width=640,height=480", "/dev/fake-a", "fake_v4l2.a"},
    {"Fake B", "image/jpeg,width=1920,height=1080", "/dev/fake-b", nullptr},
    {"Fake own camera", "video/x-raw,width=640,height=360", nullptr, platform::kVirtualCameraNodeName},
    {"Fake C", "video/x-raw,width=[1,4096],height=[1,2160],framerate={25/1,5/1}", "/dev/fake-c", nullptr},
    {"Fake D", "video/x-h264,width=8,height=8; video/x-raw,width=320,height=240,framerate=60/1", "/dev/fake-d",
     nullptr},
    {"Fake H.264 only", "video/x-h264,width=1920,height=1080,framerate=24/1", "/dev/fake-e", nullptr},
    {"Fake sandboxed camera", "image/jpeg,width=800,height=600", "/dev/fake-not-visible", "fake_v4l2.hidden"},
};

// What the list says of them: device files in order, then the nodes that
// are no listed device file again, never Velora's own node.
const CaptureDevice kListedFakes[] = {
    {"Fake A", "/dev/fake-a", 640, 480, 15, 1},
    {"Fake B", "/dev/fake-b", 1920, 1080, 30, 1},
    {"Fake C", "/dev/fake-c", 0, 0, 25, 1},
    {"Fake D", "/dev/fake-d", 320, 240, 60, 1},
    {"Fake H.264 only", "/dev/fake-e", 1920, 1080, 24, 1},
    {"Fake laptop camera", std::string(kCapturePipeWirePrefix) + "fake_libcamera.0", 1280, 720, 30, 1},
    {"Fake sandboxed camera", std::string(kCapturePipeWirePrefix) + "fake_v4l2.hidden", 800, 600, 30, 1},
};

GList* ProbeFakeCameras(GstDeviceProvider*) {
  GList* list = nullptr;
  for (const FakeEntry& e : kFakeCameras) {
    GstCaps* caps = gst_caps_from_string(e.caps);
    GstStructure* props = gst_structure_new_empty("fake");
    if (e.node) gst_structure_set(props, "node.name", G_TYPE_STRING, e.node, nullptr);
    if (e.file) gst_structure_set(props, e.node ? "api.v4l2.path" : "device.path", G_TYPE_STRING, e.file, nullptr);
    GObject* device = static_cast<GObject*>(g_object_new(fake_camera_get_type(), "display-name", e.name,
                                                         "device-class", "Video/Source", "caps", caps,
                                                         "properties", props, nullptr));
    gst_caps_unref(caps);
    gst_structure_free(props);
    list = g_list_append(list, device);
  }
  return list;
}

}  // namespace

static void fake_provider_class_init(FakeProviderClass* klass) {
  GstDeviceProviderClass* c = GST_DEVICE_PROVIDER_CLASS(klass);
  c->probe = ProbeFakeCameras;
  gst_device_provider_class_set_static_metadata(c, "Fake cameras", "Source/Video", "Cameras of known caps", "Velora");
}

namespace {

constexpr uint32_t kW = 64, kH = 48;

struct Nv12 {
  std::vector<uint8_t> luma = std::vector<uint8_t>(kW * kH);
  std::vector<uint8_t> chroma = std::vector<uint8_t>(kW * kH / 2);
};

Nv12 Draw(uint64_t frame) {
  Nv12 f;
  FillSyntheticNv12(frame, kW, kH, f.luma.data(), kW, f.chroma.data(), kW);
  return f;
}

TEST(SyntheticPicture, StaysInLimitedRangeAndMoves) {
  Nv12 a = Draw(0), b = Draw(1), later = Draw(40);
  for (uint8_t y : a.luma) {
    EXPECT_GE(y, 16);
    EXPECT_LE(y, 235);
  }
  for (uint8_t c : a.chroma) {
    EXPECT_GE(c, 16);
    EXPECT_LE(c, 240);
  }
  EXPECT_NE(a.luma, b.luma) << "noise moves from frame to frame";
  EXPECT_NE(a.chroma, later.chroma) << "the shape moves";
}

TEST(SyntheticPicture, HasSkinAndADarkShape) {
  Nv12 f = Draw(0);
  int dark = 0, skin = 0;
  for (uint8_t y : f.luma) {
    if (y < 80) ++dark;
    if (y > 120) ++skin;
  }
  EXPECT_GT(dark, 0);
  EXPECT_GT(skin, static_cast<int>(kW * kH / 2));
  // Skin chroma: blue below and red above the neutral 128.
  EXPECT_LT(f.chroma[0], 128);
  EXPECT_GT(f.chroma[1], 128);
}

TEST(CaptureReaderTest, BuiltinSourceDeliversNv12FramesWithRisingTimestamps) {
  CaptureReader reader;
  ASSERT_EQ(reader.CreateSource(std::string(kCaptureDescriptionPrefix) + kCaptureBuiltinDescription), S_OK);
  ASSERT_EQ(reader.CreateReader(), S_OK);
  ASSERT_EQ(reader.SetOutputType(gfx::FORMAT_NV12, kSyntheticWidth, kSyntheticHeight, 30, 1), S_OK);
  int64_t last = -1;
  for (int i = 0; i < 3; ++i) {
    uint32_t flags = 0;
    const CaptureSample* s = nullptr;
    ASSERT_EQ(reader.ReadSample(&flags, &s), S_OK);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->format, gfx::FORMAT_NV12);
    EXPECT_EQ(s->width, kSyntheticWidth);
    EXPECT_EQ(s->height, kSyntheticHeight);
    EXPECT_NE(s->plane[1], nullptr);
    EXPECT_GT(s->timestamp, last);
    last = s->timestamp;
  }
}

// A webcam that sends only H.264, as UVC cameras send it: Annex B byte
// stream, baseline profile.
TEST(CaptureReaderTest, H264OnlyCameraIsDecoded) {
  constexpr uint32_t kWidth = 320, kHeight = 240;
  const std::string camera =
      "gst:videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
      "x264enc tune=zerolatency ! video/x-h264,stream-format=byte-stream,profile=constrained-baseline";
  CaptureReader reader;
  ASSERT_EQ(reader.CreateSource(camera), S_OK);
  ASSERT_EQ(reader.CreateReader(), S_OK);
  ASSERT_EQ(reader.SetOutputType(gfx::FORMAT_NV12, kWidth, kHeight, 30, 1), S_OK);
  int frames = 0;
  for (int read = 0; read < 30 && frames < 3; ++read) {
    uint32_t flags = 0;
    const CaptureSample* s = nullptr;
    ASSERT_EQ(reader.ReadSample(&flags, &s), S_OK);
    if (!s) continue;
    EXPECT_EQ(s->format, gfx::FORMAT_NV12);
    EXPECT_EQ(s->width, kWidth);
    EXPECT_EQ(s->height, kHeight);
    ++frames;
  }
  EXPECT_EQ(frames, 3);
}

TEST(CaptureReaderTest, SourceFailuresMapToCodes) {
  struct Case {
    const char* link;
    HRESULT hr;
  };
  for (const Case& c : {Case{"gst:no_such_element_anywhere", E_INVALIDARG},
                        Case{"/dev/velora-no-such-camera", kCaptureNotFound}, Case{"", kCaptureNotFound}}) {
    CaptureReader reader;
    EXPECT_EQ(reader.CreateSource(c.link), c.hr) << c.link;
  }
}

TEST(CaptureListDevicesTest, DeviceFilesThenPipeWireNodesOnceEachWithSizeAndRate) {
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(gst_device_provider_register(nullptr, "velorafakecameras", GST_RANK_PRIMARY, fake_provider_get_type()));
  std::vector<CaptureDevice> fakes;
  for (const CaptureDevice& d : CaptureListDevices())
    if (d.name.rfind("Fake ", 0) == 0) fakes.push_back(d);
  ASSERT_EQ(fakes.size(), std::size(kListedFakes));
  for (size_t i = 0; i < fakes.size(); ++i) {
    const CaptureDevice& e = kListedFakes[i];
    EXPECT_EQ(fakes[i].name, e.name);
    EXPECT_EQ(fakes[i].path, e.path);
    EXPECT_EQ(fakes[i].width, e.width) << e.name;
    EXPECT_EQ(fakes[i].height, e.height) << e.name;
    EXPECT_EQ(fakes[i].fpsNum, e.fpsNum) << e.name;
    EXPECT_EQ(fakes[i].fpsDen, e.fpsDen) << e.name;
  }
}

TEST(CaptureErrorsTest, PlatformFailuresMapToTheCodesStartUpLooksFor) {
  struct Case {
    GQuark domain;
    int code;
    int err;  // errno named in the debug text, 0 for none
    HRESULT hr;
  };
  const Case cases[] = {
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY, 0, kCaptureDeviceBusy},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS, EBUSY, kCaptureDeviceBusy},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ_WRITE, EACCES, E_ACCESSDENIED},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ_WRITE, EPERM, E_ACCESSDENIED},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_AUTHORIZED, 0, E_ACCESSDENIED},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, 0, kCaptureNotFound},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ_WRITE, ENODEV, kCaptureNotFound},
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, 0, E_FAIL},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, 0, kCaptureInvalidMediaType},
      {GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_FAILED, 0, E_FAIL},
  };
  for (const Case& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, "failed");
    std::string debug = c.err ? std::string("system error: ") + g_strerror(c.err) : "";
    EXPECT_EQ(CaptureCodeForGstError(error, debug.c_str()), c.hr) << c.code << " " << debug;
    g_error_free(error);
  }
}

// An MJPEG camera of one flat colour, its JPEGs made from the given raw
// format. jpegenc converts RGB input to full-range YCbCr as JPEG defines it,
// but stores YUV input as it comes: the test source's studio-range levels
// then come back squeezed into 16..235.
constexpr uint8_t kFlatBgr[3] = {0x90, 0xAC, 0xE0};

std::string FlatJpegCamera(const char* rawFormat) {
  return std::string(kCaptureDescriptionPrefix) +
         "videotestsrc is-live=true pattern=solid-color foreground-color=0xffe0ac90 ! video/x-raw,format=" +
         rawFormat + ",width=64,height=48,framerate=30/1 ! jpegenc";
}

int Squeezed(int code) { return 16 + (code * 219 + 127) / 255; }

// The flat colour in BT.709 studio range, as the test source writes YUV and
// the program reads NV12 and YUY2.
constexpr int kFlatLuma = 171, kFlatCb = 110, kFlatCr = 152;
constexpr int kFlatTolerance = 3;
constexpr uint32_t kFlatWidth = 64, kFlatHeight = 48;

// Opens `camera` for frames of `format` and reads the first: it must come
// as `delivered` at the camera's size. Null on any failure.
const CaptureSample* FirstFlatFrame(CaptureReader& reader, const std::string& camera, gfx::Format format,
                                    gfx::Format delivered) {
  uint32_t flags = 0;
  const CaptureSample* s = nullptr;
  if (reader.CreateSource(camera) != S_OK || reader.CreateReader() != S_OK ||
      reader.SetOutputType(format, kFlatWidth, kFlatHeight, 30, 1) != S_OK || reader.ReadSample(&flags, &s) != S_OK ||
      !s) {
    ADD_FAILURE() << "no frame from " << camera;
    return nullptr;
  }
  EXPECT_EQ(s->format, delivered);
  EXPECT_EQ(s->width, kFlatWidth);
  EXPECT_EQ(s->height, kFlatHeight);
  return s;
}

// Lends blocks of its own and keeps count of them.
class TestFrameMemory final : public ICaptureFrameMemory {
 public:
  uint8_t* Lend(uint32_t, uint32_t height, uint32_t pitch) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Block& b : blocks_) {
      if (b.lent) continue;
      b.bytes.resize(static_cast<size_t>(pitch) * height);
      b.lent = true;
      return b.bytes.data();
    }
    return nullptr;
  }
  void Return(uint8_t* memory) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Block& b : blocks_)
      if (b.lent && b.bytes.data() == memory) b.lent = false;
  }
  bool Lent(const uint8_t* memory) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Block& b : blocks_)
      if (b.lent && memory >= b.bytes.data() && memory < b.bytes.data() + b.bytes.size()) return true;
    return false;
  }
  int Outstanding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(blocks_.begin(), blocks_.end(), [](const Block& b) { return b.lent; }));
  }

 private:
  struct Block {
    std::vector<uint8_t> bytes;
    bool lent = false;
  };
  std::mutex mutex_;
  std::array<Block, 6> blocks_;
};

TEST(CaptureReaderTest, JpegCameraDeliversItsColourInEachOutputType) {
  struct Case {
    const char* rawFormat;  // sets the JPEG's subsampling (4:2:0, 4:2:2, 4:4:4)
    gfx::Format format;
    bool lend;  // the client lends frame memory; only BGRA frames are decoded into it
  };
  for (const Case& c : {Case{"BGRx", gfx::FORMAT_B8G8R8A8_UNORM, false}, Case{"BGRx", gfx::FORMAT_NV12, false},
                        Case{"I420", gfx::FORMAT_B8G8R8A8_UNORM, false}, Case{"Y42B", gfx::FORMAT_B8G8R8A8_UNORM, false},
                        Case{"Y444", gfx::FORMAT_B8G8R8A8_UNORM, false}, Case{"BGRx", gfx::FORMAT_B8G8R8A8_UNORM, true},
                        Case{"I420", gfx::FORMAT_B8G8R8A8_UNORM, true}, Case{"Y42B", gfx::FORMAT_B8G8R8A8_UNORM, true},
                        Case{"BGRx", gfx::FORMAT_NV12, true}}) {
    SCOPED_TRACE(std::string(c.rawFormat) + " as " + std::to_string(c.format) + (c.lend ? " into lent memory" : ""));
    auto memory = std::make_shared<TestFrameMemory>();
    CaptureReader reader;
    if (c.lend) reader.SetFrameMemory(memory);
    const CaptureSample* s = FirstFlatFrame(reader, FlatJpegCamera(c.rawFormat), c.format, c.format);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(memory->Lent(s->plane[0]), c.lend && c.format == gfx::FORMAT_B8G8R8A8_UNORM);
    // Pixel 40 of row 20.
    const uint8_t* row = s->plane[0] + static_cast<size_t>(s->pitch[0]) * 20;
    if (c.format == gfx::FORMAT_B8G8R8A8_UNORM) {
      const bool rgbMade = c.rawFormat[0] == 'B';
      for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(row[40 * 4 + i], rgbMade ? kFlatBgr[i] : Squeezed(kFlatBgr[i]), kFlatTolerance) << "channel " << i;
      EXPECT_EQ(row[40 * 4 + 3], 0xFF);
    } else {
      const uint8_t* chroma = s->plane[1] + static_cast<size_t>(s->pitch[1]) * 10 + 40;
      EXPECT_NEAR(row[40], kFlatLuma, kFlatTolerance);
      EXPECT_NEAR(chroma[0], kFlatCb, kFlatTolerance);
      EXPECT_NEAR(chroma[1], kFlatCr, kFlatTolerance);
    }
    reader.Close();
    // The last buffers may be let go of just after, as the pipeline winds down.
    for (int i = 0; i < 100 && memory->Outstanding(); ++i) g_usleep(10000);
    EXPECT_EQ(memory->Outstanding(), 0) << "every lent block comes back";
  }
}

// A YUY2 camera whose colours are what the GPU layer reads YUY2 as (BT.709,
// studio range) reaches a BGRA reader as it comes, for the GPU layer to
// convert; one of other colours is converted to BGRA here, and so is a
// camera of another format.
TEST(CaptureReaderTest, Bt709Yuy2CameraReachesABgraReaderAsItComes) {
  struct Case {
    const char* caps;
    gfx::Format format;
  };
  for (const Case& c : {Case{"format=YUY2,colorimetry=bt709", gfx::FORMAT_YUY2},
                        Case{"format=YUY2,colorimetry=bt601", gfx::FORMAT_B8G8R8A8_UNORM},
                        Case{"format=NV12,colorimetry=bt709", gfx::FORMAT_B8G8R8A8_UNORM}}) {
    SCOPED_TRACE(c.caps);
    CaptureReader reader;
    const CaptureSample* s =
        FirstFlatFrame(reader,
                       std::string(kCaptureDescriptionPrefix) +
                           "videotestsrc is-live=true pattern=solid-color foreground-color=0xffe0ac90 ! "
                           "video/x-raw,width=64,height=48,framerate=30/1," +
                           c.caps,
                       gfx::FORMAT_B8G8R8A8_UNORM, c.format);
    ASSERT_NE(s, nullptr);
    const uint8_t* row = s->plane[0] + static_cast<size_t>(s->pitch[0]) * 20;
    if (c.format == gfx::FORMAT_YUY2) {
      EXPECT_NEAR(row[40 * 2], kFlatLuma, kFlatTolerance);
      EXPECT_NEAR(row[40 * 2 + 1], kFlatCb, kFlatTolerance);
      EXPECT_NEAR(row[40 * 2 + 3], kFlatCr, kFlatTolerance);
    } else {
      // Through the source's YUV and back: two roundings of the matrix.
      constexpr int kRoundTripTolerance = 6;
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(row[40 * 4 + i], kFlatBgr[i], kRoundTripTolerance) << "channel " << i;
    }
  }
}

TEST(CaptureReaderTest, ReadWithoutReaderFails) {
  CaptureReader reader;
  uint32_t flags = 0;
  const CaptureSample* s = nullptr;
  EXPECT_NE(reader.ReadSample(&flags, &s), S_OK);
  EXPECT_EQ(s, nullptr);
}

}  // namespace

}  // namespace capture
