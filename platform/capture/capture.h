// The camera reader on GStreamer. It offers the steps a camera source takes
// with a platform camera API: list the devices, create a device's source,
// wrap it in a reader, set the output type, read samples. Results are
// HRESULT-style codes so that callers can keep their " hr=0x%08X" texts, and
// platform failures map onto the codes start-up looks for.
//
// A reader is a pipeline: source → decode if compressed (JPEG, H.264) →
// convert, scale and adjust the rate to the output type → appsink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/gfx.h"
#include "platform/hresult.h"

namespace capture {

// Results besides S_OK, E_FAIL (anything without a closer code), E_INVALIDARG
// (a source description that does not parse) and E_ACCESSDENIED (EACCES, EPERM).
constexpr HRESULT kCaptureNotFound = static_cast<HRESULT>(0x80070002);          // no such device
constexpr HRESULT kCaptureTimeout = static_cast<HRESULT>(0x800705B4);           // the stream did not start in time
constexpr HRESULT kCaptureDeviceBusy = static_cast<HRESULT>(0xC00D3704);        // EBUSY: the camera is taken
constexpr HRESULT kCaptureInvalidMediaType = static_cast<HRESULT>(0xC00D36B4);  // the output type cannot be made
constexpr HRESULT kCaptureEndOfStream = static_cast<HRESULT>(0xC00D3E84);       // the source ended

// How long setting an output type waits for the stream's first sample.
constexpr unsigned kCaptureStartTimeoutSeconds = 15;

// Stream flag of ReadSample: the source's own format changed since the
// output type was set; the caller sets the output type again.
constexpr uint32_t kCaptureTypeChanged = 0x20;

// Link prefix of a source given as a GStreamer launch description.
inline constexpr char kCaptureDescriptionPrefix[] = "gst:";
// The description that selects the built-in synthetic picture.
inline constexpr char kCaptureBuiltinDescription[] = "builtin";
// Link prefix of a PipeWire camera node, followed by its node.name.
inline constexpr char kCapturePipeWirePrefix[] = "pipewire:";

// One video source of the device monitor. The size is 0 × 0 when its first
// raw or JPEG caps (H.264 caps for a camera without either) have no fixed
// size; the rate 30/1 when they have none.
struct CaptureDevice {
  std::string name;
  std::string path;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fpsNum = 30;
  uint32_t fpsDen = 1;
};

// The name of a format a camera delivers ("BGRA", "NV12", "YUY2"); null for
// any other.
const char* FormatName(gfx::Format format);

// Starts the media framework (GStreamer) for the process; false, with its
// reason in *error, when it cannot run. Other calls start it on first use.
bool CaptureStartup(std::string* error);

// The video sources of GStreamer's device monitor: device files (V4L2) in
// the monitor's order, then PipeWire camera nodes under their description.
// A node that PipeWire made of a listed device file is that camera again and
// left out; so is Velora's own camera node.
std::vector<CaptureDevice> CaptureListDevices();

// One frame as the reader delivers it: packed planes of the output type
// (NV12: luma then interleaved chroma; YUY2 and BGRA: one plane).
struct CaptureSample {
  gfx::Format format = gfx::FORMAT_UNKNOWN;
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* plane[2] = {nullptr, nullptr};
  uint32_t pitch[2] = {0, 0};
  int64_t timestamp = 0;  // 100-ns units
};

// Memory that the reader's client lends for decoded frames, so that a
// decoder writes a frame where the client uploads it from (a mapped texture)
// and no copy follows. Called from the reader's streaming threads.
class ICaptureFrameMemory {
 public:
  virtual ~ICaptureFrameMemory() = default;
  // Memory for one BGRA frame of width x height whose rows are pitch bytes
  // apart; null when none of that shape is free.
  virtual uint8_t* Lend(uint32_t width, uint32_t height, uint32_t pitch) = 0;
  // The reader is done with memory that Lend gave.
  virtual void Return(uint8_t* memory) = 0;
};

class CaptureReader {
 public:
  CaptureReader();
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // Makes the source for a link ("gst:" + description, "pipewire:" + node
  // name, or a device path such as /dev/video0) and opens the device.
  HRESULT CreateSource(const std::string& link);
  // Builds the decode/convert/scale/rate stages and the sink around it.
  HRESULT CreateReader();
  // Sets the output type and starts the stream; succeeds once the first
  // sample of that type has arrived. fpsNum or fpsDen 0 leaves the rate free.
  HRESULT SetOutputType(gfx::Format format, uint32_t width, uint32_t height, uint32_t fpsNum, uint32_t fpsDen);
  // Blocks until the next sample. A failure code means the source failed or
  // ended. On success *sample is the frame (valid until the next call or
  // Close), or null for a gap: no sample within the wait, or a type change
  // (then *streamFlags holds kCaptureTypeChanged).
  HRESULT ReadSample(uint32_t* streamFlags, const CaptureSample** sample);
  // Where a JPEG camera's frames are decoded when the output type is BGRA:
  // into memory that `memory` lends while it has some (a sample's plane then
  // points into it), else into the reader's own. Takes effect for decoders
  // made after the call; null lends nothing.
  void SetFrameMemory(std::shared_ptr<ICaptureFrameMemory> memory);
  // Stops and releases the pipeline; the reader can be built again.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace capture
