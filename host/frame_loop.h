// The capture host's frame loop: camera frame → (YUV→BGRA → beauty filter →
// NV12) → readback → frame bus and preview, steered by the console status.
// Runs on the main thread until the staging texture cannot be created or an
// orderly shutdown is asked for. A camera that sends nothing for
// kCameraStallSeconds (without ending) counts as lost, like one that ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "console/console_status.h"
#include "gpu/beauty_pipeline.h"
#include "gpu/bgra_to_nv12.h"
#include "gpu/yuv_to_bgra.h"
#include "host/black_bars.h"
#include "host/frame_source.h"
#include "host/frame_stats.h"
#include "host/reconnect.h"
#include "framebus/framebus_writer.h"
#include "platform/gfx/gfx.h"

namespace host {

// Frame sizes the loop accepts; frames of other sizes are dropped.
constexpr uint32_t kMinFrameSide = 16;
constexpr uint32_t kMaxFrameWidth = 4096;
constexpr uint32_t kMaxFrameHeight = 2304;

constexpr bool FrameSizeAccepted(uint32_t w, uint32_t h) {
  return w >= kMinFrameSide && w <= kMaxFrameWidth && h >= kMinFrameSide && h <= kMaxFrameHeight;
}

constexpr double kCameraStallSeconds = 5;

// The steps of one frame, in their order.
enum class FrameStep { kCamera, kConvert, kFilter, kNv12, kReadback, kPublish, kPreview };
constexpr int kFrameStepCount = 7;

// Told at the end of each step of a frame (the camera step ends when a frame
// of an accepted format and size is in hand), so that a benchmark can see
// where the time goes. The program has none: the loop only checks a pointer.
class IFrameStepObserver {
 public:
  virtual ~IFrameStepObserver() = default;
  virtual void StepDone(FrameStep step) = 0;
};

struct FrameLoopSettings {
  bool beautyEnabled = true;
  bool noCopy = false;       // BEAUTY_NOCOPY
  bool cpuPacking = false;   // BEAUTY_CPUYUV
  bool probe = false;        // BEAUTY_PROBE
  bool dump = false;         // BEAUTY_DUMP
  int simBreakSeconds = 0;   // BEAUTY_SIM_BREAK
  int cameraIndex = 0;
  scene::CameraInfo cameraInfo;  // what start-up opened, for the reconnect
  scene::SourceOptions sourceOptions;  // how the reconnect opens it
  uint32_t reconnectPauseMs = kReconnectPauseMs;  // tests shorten it
  double stallSeconds = kCameraStallSeconds;      // tests shorten it
};

// Everything start-up made that the loop drives. Owned by the caller, which
// releases it in the shutdown order.
struct FrameLoopParts {
  gfx::Ref<gfx::Device> device;
  gfx::Ref<gfx::DeviceContext> context;
  std::shared_ptr<scene::IFrameSource> source;
  std::shared_ptr<scene::ICameraProvider> cameras;  // for the reconnect worker
  console::ConsoleStatus* status = nullptr;                  // shared with the console
  // Hands every finished frame to the console's preview.
  std::function<void(const uint8_t* nv12, int width, int height)> publishPreview;
  gpu::YuvToBgra* yuvToBgra = nullptr;
  gpu::BgraToNv12* bgraToNv12 = nullptr;
  gpu::BeautyPipeline* pipeline = nullptr;
  framebus::FrameBusWriter* bus = nullptr;  // none: frames go to the preview only
  IFrameStepObserver* steps = nullptr;
};

class FrameLoop {
 public:
  FrameLoop(const FrameLoopSettings& settings, FrameLoopParts& parts, uint32_t width, uint32_t height);

  // Returns when the staging texture cannot be created or a shutdown signal
  // arrived.
  void Run();
  // One pass of the loop (Run without the shutdown check); false when the
  // loop must end. Run's start time is taken on the first call.
  bool RunOnce();

  const FrameStats& stats() const { return stats_; }
  double startSeconds() const { return startSeconds_; }

  // The current source cannot deliver (start-up could not reopen it): the
  // same hand-over to the reconnect worker as a loss found by a read.
  void TreatSourceAsLost();

  // Shutdown steps that belong to the loop's own state.
  void CloseSource();
  void ReleaseResources();

 private:
  enum class Pass { kNext, kEnd };

  Pass RunPass();
  bool TakeOverPendingSource();
  bool Stalled() const;
  void OnCameraLost();
  void FireBreakTestIfDue();
  bool AcceptFormat(gfx::Format format);
  bool AcceptSize(uint32_t w, uint32_t h);
  gfx::Texture2D* RunGpuStage(gfx::Texture2D* texture, uint32_t W, uint32_t H, gfx::Format* format, bool cropped);
  void ApplyFillSwitch(uint32_t W, uint32_t H);
  void HandOverParameters();
  void LoadPipelineParameters();
  bool EnsureStaging(uint32_t W, uint32_t H, gfx::Format format);
  void PackFrame(const gfx::MappedSubresource& mapped, uint32_t W, uint32_t H, gfx::Format format, uint32_t w, uint32_t h,
                 bool examineBars);
  void DetectBars(const gfx::MappedSubresource& mapped, uint32_t W, uint32_t H);
  void DumpFirstFrame(uint32_t w, uint32_t h, size_t n);
  void FinishFrame(double t0);
  void StepDone(FrameStep step) {
    if (parts_.steps) parts_.steps->StepDone(step);
  }

  FrameLoopSettings settings_;
  FrameLoopParts& parts_;
  scene::FrameRecord record_;
  gfx::Ref<gfx::Texture2D> staging_;
  std::vector<uint8_t> nv12_;
  FrameStats stats_;
  double startSeconds_ = 0;

  gpu::BeautyStrengths handedOver_;
  CropWindow crop_;
  bool cropActive_ = false;
  int barLeft_ = 0;
  int barRight_ = 0;
  int lastFillp_ = -1;
  int detectionTriesLeft_ = 8;
  bool cpuPacking_ = false;
  bool breakFired_ = false;
  double lastFrameSeconds_ = 0;  // a frame arrived, or the current source began
  bool started_ = false;
  console::ConsoleStatus& status_;

  // Shared with a detached reconnect worker, which may outlive the loop.
  std::shared_ptr<ReconnectShared> reconnect_;
};

}  // namespace host
