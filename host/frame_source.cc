/*
 * Lists cameras, makes camera sources and keeps the most recent capture failure as text.
 * EnumerateCameras turns the capture layer's device list into CameraInfo records, then appends
 * test cameras parsed from an environment variable. CreateCameraSource builds a GstCameraSource
 * only when both device and context are present. SystemCameraProvider holds that device and
 * context so that callers taking an ICameraProvider reach these two functions. The error text is
 * one process-wide string guarded by a mutex.
 */
#include "host/frame_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/gst_camera_source.h"
#include "platform/capture/capture.h"

namespace scene {


namespace {

constexpr size_t kCaptureErrorMaxBytes = 255;
constexpr char kTestCameraVariable[] = "BEAUTY_TEST_CAMERA";
constexpr char kTestCameraSeparator = ';';

// Sources on any thread write the text; the lock keeps a reader from seeing
// a half-written string.
std::mutex& CaptureErrorMutex() {
  // Function-local statics are initialised on first use, and C++ makes that initialisation
  // thread-safe, so any source thread may be the first caller.
  static std::mutex m;
  return m;
}

std::string& CaptureErrorText() {
  static std::string text;
  return text;
}

// Splits the variable's value at each separator. For example "a;;b" yields "Test camera 1" for a
// and "Test camera 2" for b; the empty entry is skipped without using up a number.
void AppendTestCameras(std::vector<CameraInfo>& list) {
  const char* value = std::getenv(kTestCameraVariable);
  if (!value) return;
  int n = 0;
  const char* p = value;
  while (*p) {
    const char* end = std::strchr(p, kTestCameraSeparator);
    if (!end) end = p + std::strlen(p);
    std::string description(p, end);
    // Steps past the separator, or stays on the terminating null after the last entry so that the
    // loop ends.
    p = *end ? end + 1 : end;
    // The position was already moved, so skipping an empty entry cannot loop forever.
    if (description.empty()) continue;
    CameraInfo info;
    info.name = "Test camera " + std::to_string(++n);
    info.symbolicLink = capture::kCaptureDescriptionPrefix + description;
    list.push_back(std::move(info));
  }
}

}  // namespace

std::string LastCaptureError() {
  std::lock_guard<std::mutex> lock(CaptureErrorMutex());
  return CaptureErrorText();
}

void SetLastCaptureError(const char* step, HRESULT hr) {
  char text[kCaptureErrorMaxBytes + 1];
  // snprintf cuts the text at 255 bytes plus the terminator. Formatting happens before the lock,
  // so the lock covers only the assignment.
  std::snprintf(text, sizeof text, "%s hr=0x%08X", step, static_cast<uint32_t>(hr));
  std::lock_guard<std::mutex> lock(CaptureErrorMutex());
  CaptureErrorText() = text;
}

std::vector<CameraInfo> EnumerateCameras() {
  std::vector<CameraInfo> list;
  for (const capture::CaptureDevice& d : capture::CaptureListDevices()) {
    CameraInfo info;
    info.name = d.name;
    info.symbolicLink = d.path;
    info.width = d.width;
    info.height = d.height;
    info.fpsNum = d.fpsNum;
    info.fpsDen = d.fpsDen;
    list.push_back(std::move(info));
  }
  AppendTestCameras(list);
  return list;
}

std::unique_ptr<IFrameSource> CreateCameraSource(const gfx::Ref<gfx::Device>& device,
                                                 const gfx::Ref<gfx::DeviceContext>& context,
                                                 const std::string& symbolicLink, const SourceOptions& options) {
  // Either handle missing gives an empty pointer, which the provider passes on as "no source for
  // this link".
  if (!device || !context) return nullptr;
  return std::make_unique<GstCameraSource>(device, context, symbolicLink, options);
}

namespace {

class SystemCameraProvider final : public ICameraProvider {
 public:
  SystemCameraProvider(gfx::Ref<gfx::Device> device, gfx::Ref<gfx::DeviceContext> context)
      : device_(std::move(device)), context_(std::move(context)) {}
  std::vector<CameraInfo> Enumerate() override { return EnumerateCameras(); }
  std::unique_ptr<IFrameSource> Create(const std::string& symbolicLink, const SourceOptions& options) override {
    return CreateCameraSource(device_, context_, symbolicLink, options);
  }

 private:
  gfx::Ref<gfx::Device> device_;
  gfx::Ref<gfx::DeviceContext> context_;
};

}  // namespace

std::shared_ptr<ICameraProvider> MakeSystemCameraProvider(const gfx::Ref<gfx::Device>& device,
                                                          const gfx::Ref<gfx::DeviceContext>& context) {
  return std::make_shared<SystemCameraProvider>(device, context);
}

}  // namespace scene
