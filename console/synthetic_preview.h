// The synthetic moving test picture that console-only mode can publish into
// the preview, for trying the console without a camera.
#pragma once

#include <cstdint>
#include <thread>

#include "platform/event.h"

namespace console {

constexpr int kPreviewPictureWidth = 960;
constexpr int kPreviewPictureHeight = 540;
constexpr uint32_t kSyntheticFrameMs = 160;  // about 6 frames per second

// Draws the synthetic picture into a packed 960x540 NV12 frame: bright bands
// at top and bottom, white bars every 260 px shifted by barPhase, a diagonal
// luma gradient and a drifting red/green chroma wave shifted by wavePhase.
void DrawSyntheticFrame(uint8_t* nv12, int64_t wavePhase, int64_t barPhase);

// Body of the synthetic-preview thread: publishes a moving test picture into
// the preview slot about six times a second until stop is set.
void SyntheticPreviewLoop(platform::ManualResetEvent& stop);

// The synthetic-preview thread. It must be gone before the process exits:
// the preview slot it writes into may go with the statics.
class SyntheticPreview {
 public:
  ~SyntheticPreview() { Stop(); }
  void Start();
  void Stop();

 private:
  platform::ManualResetEvent stop_;
  std::thread thread_;
};

}  // namespace console
