// The pin's stream thread: copies the newest complete frame from the frame
// bus into a sample from the pin's allocator and delivers it downstream.
//
// Everything the thread uses lives in a StreamRun that the thread shares with
// the pin. When the thread does not end in time (blocked in GetBuffer or in a
// downstream Receive), the pin lets go of the run instead of freeing it: the
// run keeps its own references on the allocator and the downstream pins, and
// goes away with the thread's last use of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dshow/dshow.h"

namespace filter {

class StreamRun {
 public:
  // Takes counted references on the four (each may be null). streamStart:
  // the clock time at which the graph's stream time is 0.
  StreamRun(std::string busName, IPin* connected, IMemInputPin* input, IMemAllocator* allocator, uint32_t width,
            uint32_t height, IReferenceClock* clock = nullptr, REFERENCE_TIME streamStart = 0);
  ~StreamRun();
  StreamRun(const StreamRun&) = delete;
  StreamRun& operator=(const StreamRun&) = delete;

  void RequestStop();
  // True when stop was requested within timeoutMs.
  bool WaitForStop(uint32_t timeoutMs);
  void MarkDone();
  // True when the thread had finished within timeoutMs.
  bool WaitForDone(uint32_t timeoutMs);

  // The pin's current format, changed by SetFormat while the thread runs.
  void SetSize(uint32_t width, uint32_t height);

  const std::string busName;
  IPin* const connected;
  IMemInputPin* const input;
  IMemAllocator* const allocator;
  IReferenceClock* const clock;
  const REFERENCE_TIME streamStart;
  std::atomic<uint32_t> width;
  std::atomic<uint32_t> height;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool done_ = false;
};

// The thread's body; returns when stop is requested. With a previous run
// whose thread has not ended yet, passes begin only once it has.
void RunStreamThread(std::shared_ptr<StreamRun> run, std::shared_ptr<StreamRun> previous);

constexpr uint32_t kStreamScratchBytes = 4194304;
constexpr uint32_t kOpenRetryMs = 200;
constexpr int kMaxLoggedMismatches = 5;
constexpr int kMaxLoggedBufferFailures = 5;
constexpr int kMaxLoggedDeliveries = 3;
constexpr REFERENCE_TIME kFrameDuration = 333333;

}  // namespace filter
