#include "host/frame_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/gst_camera_source.h"
#include "platform/capture/capture.h"

namespace scene {

bool preferBgra = false;

namespace {

constexpr size_t kCaptureErrorMaxBytes = 255;
constexpr char kTestCameraVariable[] = "BEAUTY_TEST_CAMERA";
constexpr char kTestCameraSeparator = ';';

// Sources on any thread write the text; the lock keeps a reader from seeing
// a half-written string.
std::mutex& CaptureErrorMutex() {
  static std::mutex m;
  return m;
}

std::string& CaptureErrorText() {
  static std::string text;
  return text;
}

void AppendTestCameras(std::vector<CameraInfo>& list) {
  const char* value = std::getenv(kTestCameraVariable);
  if (!value) return;
  int n = 0;
  const char* p = value;
  while (*p) {
    const char* end = std::strchr(p, kTestCameraSeparator);
    if (!end) end = p + std::strlen(p);
    std::string description(p, end);
    p = *end ? end + 1 : end;
    if (description.empty()) continue;
    CameraInfo info;
    info.name = "Test camera " + std::to_string(++n);
    info.symbolicLink = kCaptureDescriptionPrefix + description;
    list.push_back(std::move(info));
  }
}

uint32_t PackedPitch(int format, uint32_t width) {
  switch (format) {
    case kFormatBgra: return width * 4;
    case kFormatYuy2: return width * 2;
    default: return width;
  }
}

void CopyRows(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, uint32_t rowBytes, uint32_t rows) {
  for (uint32_t r = 0; r < rows; ++r) std::memcpy(dst + static_cast<size_t>(r) * rowBytes, src + static_cast<size_t>(r) * srcPitch, rowBytes);
}

}  // namespace

std::string LastCaptureError() {
  std::lock_guard<std::mutex> lock(CaptureErrorMutex());
  return CaptureErrorText();
}

void SetLastCaptureError(const char* step, uint32_t hr) {
  char text[kCaptureErrorMaxBytes + 1];
  std::snprintf(text, sizeof text, "%s hr=0x%08X", step, hr);
  std::lock_guard<std::mutex> lock(CaptureErrorMutex());
  CaptureErrorText() = text;
}

std::vector<CameraInfo> EnumerateCameras() {
  std::vector<CameraInfo> list;
  for (const CaptureDevice& d : CaptureListDevices()) {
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

std::unique_ptr<IFrameSource> CreateCameraSource(const std::string& symbolicLink) {
  return std::make_unique<GstCameraSource>(symbolicLink);
}

void UploadSample(const CaptureSample& sample, FrameRecord& record) {
  FramePixels& f = record.texture;
  const uint32_t pitch = PackedPitch(sample.format, sample.width);
  const size_t lumaBytes = static_cast<size_t>(pitch) * sample.height;
  const bool twoPlanes = sample.format == kFormatNv12;
  // Same size as the last frame: resize keeps the buffer, nothing allocates.
  f.bytes.resize(twoPlanes ? lumaBytes + lumaBytes / 2 : lumaBytes);
  f.width = sample.width;
  f.height = sample.height;
  f.format = sample.format;
  CopyRows(sample.plane[0], sample.pitch[0], f.bytes.data(), pitch, sample.height);
  if (twoPlanes) CopyRows(sample.plane[1], sample.pitch[1], f.bytes.data() + lumaBytes, pitch, sample.height / 2);
}

}  // namespace scene
