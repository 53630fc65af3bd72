/*
 * StartReconnect launches at most one detached worker per ReconnectShared. The worker retries
 * TryOpen after each pause and parks a good source in the slot that TakePendingSource empties. The
 * worker clears the running flag as its last step, and only then can a later StartReconnect admit
 * another worker.
 */
#include "host/reconnect.h"

#include <thread>
#include <utility>

#include "diag/applog.h"
#include "platform/alt_signal_stack.h"
#include "platform/clock.h"

namespace host {

namespace {

// Opens the camera now at the request's index; empty when that fails.
std::shared_ptr<scene::IFrameSource> TryOpen(const ReconnectRequest& r) {
  std::vector<scene::CameraInfo> cameras = r.cameras->Enumerate();
  // The index may be absent for now, as while the camera is unplugged, and then this attempt
  // simply fails.
  if (r.cameraIndex < 0 || static_cast<size_t>(r.cameraIndex) >= cameras.size()) return nullptr;
  // The link comes from the fresh list: a camera back under a new link is
  // still found by its position.
  std::shared_ptr<scene::IFrameSource> source = r.cameras->Create(cameras[static_cast<size_t>(r.cameraIndex)].symbolicLink, r.options);
  if (!source || !source->Open(r.info)) return nullptr;
  return source;
}

}  // namespace

void ReconnectWorker(std::unique_ptr<ReconnectRequest> request) {
  platform::AltSignalStack altStack;
  ReconnectShared& shared = *request->shared;
  // The pause comes before each try, so with the defaults the worker gives up after about 600
  // seconds of sleeping plus the time spent opening.
  for (int attempt = 1; attempt <= request->attempts; ++attempt) {
    platform::SleepMs(request->pauseMs);
    std::shared_ptr<scene::IFrameSource> source = TryOpen(*request);
    if (!source) continue;
    std::shared_ptr<scene::IFrameSource> stale;
    {
      std::lock_guard<std::mutex> lock(shared.pendingMutex);
      // The slot is swapped under the lock, but any source it held is released after the lock, so
      // tearing it down never blocks the frame loop's pickup.
      stale = std::exchange(shared.pendingSource, std::move(source));
    }
    stale.reset();
    diag::AppLogWrite("重连成功，第 %d 次尝试", attempt);
    shared.reconnectRunning.exchange(false);
    return;
  }
  diag::AppLogWrite("重连 600 次仍失败，放弃并保持进程存活");
  // The state is written before the flag clears, so whoever sees the worker stopped also sees the
  // failure.
  shared.reconnectState.exchange(console::kCamFailed);
  if (request->setStatusCam) request->setStatusCam(console::kCamFailed);
  shared.reconnectRunning.exchange(false);
}

bool StartReconnect(ReconnectRequest request) {
  if (request.shared->reconnectRunning.exchange(true)) return false;
  std::thread(ReconnectWorker, std::make_unique<ReconnectRequest>(std::move(request))).detach();
  return true;
}

std::shared_ptr<scene::IFrameSource> TakePendingSource(ReconnectShared& shared) {
  std::lock_guard<std::mutex> lock(shared.pendingMutex);
  return std::move(shared.pendingSource);
}

}  // namespace host
