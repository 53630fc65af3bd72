// The console's preview: the frame loop drops a copy of every finished NV12
// frame into one slot and goes on; the console turns the newest copy into a
// half-size JPEG when the browser asks, at most once per frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace console {

struct PreviewSlot {
  std::mutex lock;              // held only to copy a frame in or out
  std::vector<uint8_t> bytes;   // one packed NV12 frame; empty before the first publish
  int32_t width = 0;
  int32_t height = 0;
  uint64_t frameNumber = 0;     // counts publishes; 0 before the first
  // The JPEG of frame jpegFrame: however many clients poll, one frame is
  // encoded once, and every request for it gets the same bytes.
  std::shared_ptr<const std::string> jpeg;
  uint64_t jpegFrame = 0;
  // TickMs at the last publish, 0 before the first; read without the lock.
  std::atomic<uint64_t> publishMs{0};
};

PreviewSlot& GetPreviewSlot();

// Copies a packed NV12 frame into the slot. Null or non-positive sizes are ignored.
void PublishPreviewFrame(const uint8_t* nv12, int width, int height);

// Copies the newest frame (and its number, when asked) out under the lock;
// false when nothing was published.
bool CopyPreviewFrame(std::vector<uint8_t>* nv12, int* width, int* height, uint64_t* frameNumber = nullptr);

// The half-size JPEG of the newest frame, encoded only when that frame has
// none yet (outside the lock, so the frame loop is never held up by it).
// Null before the first publish or when encoding fails.
std::shared_ptr<const std::string> PreviewJpeg();

// BT.709 limited-range NV12 to full-range BGRA at half size (2x2 luma mean,
// single precision). Always true.
bool Nv12ToBgraHalf(const uint8_t* nv12, int width, int height, std::vector<uint8_t>* bgra, int* outWidth,
                    int* outHeight);

// JPEG of the blue, green and red channels, quality kPreviewJpegQuality, 4:2:0.
bool EncodeJpeg(const uint8_t* bgra, int width, int height, std::vector<uint8_t>* jpeg);

// Converts and encodes a fixed 640x360 test picture and writes the JPEG to
// path. True when the file was written.
bool RunPreviewSelfTest(const std::string& path);

constexpr int kPreviewJpegQuality = 78;
constexpr uint64_t kPreviewLiveMs = 1500;
constexpr int kPreviewSelfTestWidth = 640;
constexpr int kPreviewSelfTestHeight = 360;

}  // namespace console
