/*
 * Draws the test picture into a caller-owned NV12 buffer and runs a thread that redraws and
 * publishes it until the stop event is set. Each frame, the bars and the wave move by fixed steps.
 * Start first stops any running loop, then resets stop_, so the new loop does not see the old
 * stop.
 */
#include "console/synthetic_preview.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "console/preview.h"
#include "platform/alt_signal_stack.h"

namespace console {

namespace {

constexpr int kBandTop = 38;        // rows above are a bright band
constexpr int kBandBottom = 502;    // rows below are a bright band
constexpr int kBarPeriod = 260;
constexpr int kBarWidth = 14;
constexpr uint8_t kBright = 240;
constexpr int kWaveAmplitude = 55;
constexpr double kWaveStep = 0.018;
constexpr int kWaveAdvance = 4;     // chroma pairs per frame
constexpr int kBarAdvance = 7;      // pixels per frame

}  // namespace

void DrawSyntheticFrame(uint8_t* nv12, int64_t wavePhase, int64_t barPhase) {
  uint8_t* y = nv12;
  for (int row = 0; row < kPreviewPictureHeight; ++row) {
    uint8_t* line = y + static_cast<size_t>(row) * kPreviewPictureWidth;
    bool band = row < kBandTop || row > kBandBottom;
    // rowPart runs from 24 at row 0 to 63 at row 539. The term 170 * x / 960 reaches at most 169,
    // so the gradient peaks at 232 and never equals the bright value 240 used for bands and bars.
    int rowPart = 40 * row / kPreviewPictureHeight + 24;
    for (int x = 0; x < kPreviewPictureWidth; ++x) {
      bool bar = (barPhase + x) % kBarPeriod < kBarWidth;
      line[x] = band || bar ? kBright : static_cast<uint8_t>(170 * x / kPreviewPictureWidth + rowPart);
    }
  }
  uint8_t* uv = nv12 + static_cast<size_t>(kPreviewPictureWidth) * kPreviewPictureHeight;
  for (int i = 0; i < kPreviewPictureWidth / 2; ++i) {
    uv[2 * i] = 128;
    uv[2 * i + 1] = static_cast<uint8_t>(static_cast<int>(std::sin((wavePhase + i) * kWaveStep) * kWaveAmplitude + 128));
  }
  // Chroma row 0 is copied into the other 269 rows, so the wave varies only from left to right.
  for (int row = 1; row < kPreviewPictureHeight / 2; ++row) {
    std::memcpy(uv + static_cast<size_t>(row) * kPreviewPictureWidth, uv, kPreviewPictureWidth);
  }
}

void SyntheticPreviewLoop(platform::ManualResetEvent& stop) {
  platform::AltSignalStack altStack;
  std::vector<uint8_t> frame(static_cast<size_t>(kPreviewPictureWidth) * kPreviewPictureHeight * 3 / 2, 0);
  int64_t wave = 0;
  int64_t bar = 0;
  // The first frame is published before the first wait, and the loop ends once Wait returns true.
  do {
    DrawSyntheticFrame(frame.data(), wave, bar);
    PublishPreviewFrame(frame.data(), kPreviewPictureWidth, kPreviewPictureHeight);
    // Bars depend only on the phase modulo 260, so wrapping here leaves the picture unchanged and
    // keeps the value bounded.
    bar = (bar + kBarAdvance) % kBarPeriod;  // the bars repeat every period
    wave += kWaveAdvance;
  } while (!stop.Wait(kSyntheticFrameMs));
}

void SyntheticPreview::Start() {
  Stop();
  stop_.Reset();
  thread_ = std::thread([this] { SyntheticPreviewLoop(stop_); });
}

void SyntheticPreview::Stop() {
  if (!thread_.joinable()) return;
  stop_.Set();
  thread_.join();
}

}  // namespace console
