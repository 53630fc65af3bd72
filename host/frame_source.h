// Frame sources: the cameras the program can read and the interface through
// which the frame loop gets one frame at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/gfx.h"

namespace scene {

// One camera; also what Open is asked for.
struct CameraInfo {
  std::string name;
  std::string symbolicLink;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fpsNum = 30;
  uint32_t fpsDen = 1;
  gfx::Format format = gfx::FORMAT_NV12;
};

// Filled by ReadFrame; owned by the caller and reused from frame to frame.
struct FrameRecord {
  // The frame on the program's GPU device; replaced on each successful read.
  // It belongs to the source, which overwrites it with the next frame.
  gfx::Ref<gfx::Texture2D> texture;
  gfx::Format format = gfx::FORMAT_NV12;
  int64_t timestamp = 0;  // 100-ns units
  uint64_t sequence = 0;  // 1 for a source's first frame
};

// Operations in this order; implementations are chosen at run time.
class IFrameSource {
 public:
  virtual ~IFrameSource() = default;
  // True when the source is streaming in an accepted output format.
  virtual bool Open(const CameraInfo& info) = 0;
  // Stops the stream; later reads return false without counting as a loss.
  virtual void Close() = 0;
  // True when a new frame is in the record. Blocks until the camera delivers.
  virtual bool ReadFrame(FrameRecord& record) = 0;
  virtual CameraInfo GetInfo() = 0;
  // True once a read found the camera gone.
  virtual bool IsLost() = 0;
  // Close, then Open with the stored info.
  virtual bool Reopen() = 0;
};

// How a source opens, fixed when it is made.
struct SourceOptions {
  // BGRA is asked for first (the filter's own format); otherwise NV12 first
  // and BGRA never.
  bool preferBgra = false;
  // Every output format that fails prints one console line, so that a
  // camera that opens but never sends a frame (each attempt waits for its
  // first sample) does not leave start-up silent. Start-up only: the
  // reconnect worker's attempts are silent.
  bool tellFormatAttempts = false;
};

// A source whose format changes this many times in a row without one frame
// between (a stream that renegotiates on every frame) counts as lost.
constexpr int kMaxRestartsWithoutFrame = 5;

// Printed in the capture line of start-up.
constexpr int ReaderAttributeLevel = 3;

// The last failure of any source: "<step> hr=0x%08X", at most 255 bytes.
std::string LastCaptureError();
void SetLastCaptureError(const char* step, HRESULT hr);

// Real cameras in the device monitor's order, then the test cameras of
// BEAUTY_TEST_CAMERA ("Test camera N", link "gst:" + description).
std::vector<CameraInfo> EnumerateCameras();

// A source that opens symbolicLink and uploads its frames into textures of
// the device through its immediate context; empty without them.
std::unique_ptr<IFrameSource> CreateCameraSource(const gfx::Ref<gfx::Device>& device,
                                                 const gfx::Ref<gfx::DeviceContext>& context,
                                                 const std::string& symbolicLink, const SourceOptions& options = {});

// Where sources come from: the machine's cameras for the program, a fake for
// tests of the frame loop and the reconnect worker. Used from the main thread
// and from the reconnect worker, one call at a time.
class ICameraProvider {
 public:
  virtual ~ICameraProvider() = default;
  virtual std::vector<CameraInfo> Enumerate() = 0;
  // Empty when no source can be made for the link.
  virtual std::unique_ptr<IFrameSource> Create(const std::string& symbolicLink, const SourceOptions& options) = 0;
};

// EnumerateCameras and CreateCameraSource on the program's device.
std::shared_ptr<ICameraProvider> MakeSystemCameraProvider(const gfx::Ref<gfx::Device>& device,
                                                          const gfx::Ref<gfx::DeviceContext>& context);

}  // namespace scene
