// Background reconnect: after a camera loss, one detached worker lists the
// cameras once a second and hands a freshly opened source at the same index
// to the frame loop through a mutex-guarded slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "console/console_status.h"
#include "host/frame_source.h"

namespace host {

constexpr int kReconnectAttempts = 600;
constexpr uint32_t kReconnectPauseMs = 1000;

// Owned by the frame loop for the whole run; shared with its worker.
struct ReconnectShared {
  std::mutex pendingMutex;
  std::shared_ptr<scene::IFrameSource> pendingSource;
  std::atomic<bool> reconnectRunning{false};
  std::atomic<int> reconnectState{console::kCamLive};
};

struct ReconnectRequest {
  int cameraIndex = 0;
  scene::CameraInfo info;  // what start-up opened: requested size, enumerated rate and format
  std::shared_ptr<scene::ICameraProvider> cameras;
  scene::SourceOptions options;  // as start-up last opened the camera
  // Shared with the frame loop; the worker keeps it alive while it runs.
  std::shared_ptr<ReconnectShared> shared;
  std::function<void(int32_t)> setStatusCam;  // the console's camera state
  // Tests shorten these; the program keeps the defaults.
  int attempts = kReconnectAttempts;
  uint32_t pauseMs = kReconnectPauseMs;
};

// Runs the attempts on the calling thread; ends after a hand-over or the
// last failed attempt.
void ReconnectWorker(std::unique_ptr<ReconnectRequest> request);

// Starts a detached worker unless one is running; true when it started.
bool StartReconnect(ReconnectRequest request);

// The frame loop's side of the hand-over: the waiting source, or empty.
std::shared_ptr<scene::IFrameSource> TakePendingSource(ReconnectShared& shared);

}  // namespace host
