// The process-wide record between the capture side and the console. No lock:
// every field is one whole 32-bit value, and no reader needs a consistent set
// across fields.
#pragma once

#include <atomic>
#include <cstdint>

namespace console {

// Camera states (`cam`): the frame loop, the reconnect worker and
// console-only mode set them; the page shows them.
constexpr int kCamLive = 0;          // frames arrive
constexpr int kCamReconnecting = 1;  // lost; the reconnect worker is trying
constexpr int kCamFailed = 2;        // did not open, or the reconnect gave up
constexpr int kCamNone = 3;          // no camera found

constexpr size_t kConsoleHintBytes = 192;

struct ConsoleStatus {
  std::atomic<int32_t> smooth{0};   // 0..100
  std::atomic<int32_t> whiten{0};   // 0..100
  std::atomic<int32_t> ruddy{0};    // 0..100
  std::atomic<int32_t> sharpen{0};  // 0..100
  std::atomic<int32_t> on{0};       // the beauty filter is applied
  std::atomic<int32_t> cam{0};      // kCam*
  std::atomic<int32_t> vcam{0};     // the virtual-camera filter is registered
  std::atomic<int32_t> bars{0};     // black bar width at each side, pixels
  std::atomic<int32_t> fill{0};     // the fill crop is in effect now
  std::atomic<int32_t> fillp{0};    // the user's fill preference
  std::atomic<int32_t> fps{0};      // frames per second, in tenths
  std::atomic<int32_t> ms{0};       // latest frame's processing time, in tenths of ms
  std::atomic<int32_t> frames{0};   // frames produced since start
  // NUL-terminated UTF-8; written only before the console starts.
  char hint[kConsoleHintBytes] = {};
};

ConsoleStatus& GetConsoleStatus();

}  // namespace console
