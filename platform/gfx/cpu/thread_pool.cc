#include "platform/gfx/cpu/thread_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>

#include "platform/alt_signal_stack.h"

namespace gfx::cpu {

namespace {
// A claim takes the remaining indices divided by this many per thread: large
// chunks first (few claims, long runs of neighbouring rows for the per-thread
// row caches), small ones at the end.
constexpr uint32_t kGuidedShare = 2;
// Smallest chunk, so that row caches still pay off at the end of a loop.
constexpr uint32_t kMinChunk = 8;
// How long a thread polls before it sleeps: longer than the gaps between
// the loops of a frame, short against a frame, so that an idle pool soon
// costs nothing.
constexpr std::chrono::microseconds kPollTime{20};

// Returns when ready() is true or kPollTime has passed.
template <class Ready>
void PollFor(const Ready& ready) {
  auto end = std::chrono::steady_clock::now() + kPollTime;
  for (uint32_t i = 1; !ready(); ++i) {
    _mm_pause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= end) return;
  }
}
}  // namespace

ThreadPool::ThreadPool(uint32_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (uint32_t i = 1; i < threads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::RunChunks(std::unique_lock<std::mutex>& lock) {
  while (next_ < count_) {
    uint32_t left = count_ - next_;
    uint32_t chunk = std::min(left, std::max(kMinChunk, left / (Size() * kGuidedShare)));
    uint32_t begin = next_;
    next_ += chunk;
    Body body = body_;
    const void* fn = fn_;
    lock.unlock();
    body(fn, begin, begin + chunk);
    lock.lock();
    finished_ += chunk;
    if (finished_ == count_) done_.notify_all();
  }
}

void ThreadPool::Run(uint32_t count, Body body, const void* fn) {
  if (count == 0) return;
  if (workers_.empty() || count == 1) {
    body(fn, 0, count);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  body_ = body;
  fn_ = fn;
  count_ = count;
  next_ = 0;
  finished_ = 0;
  ++generation_;
  wake_.notify_all();
  RunChunks(lock);
  if (finished_ != count_) {
    lock.unlock();
    PollFor([this] { return finished_.load(std::memory_order_acquire) == count_; });
    lock.lock();
  }
  done_.wait(lock, [this] { return finished_ == count_; });
  // A worker that wakes from now on finds nothing to claim.
  body_ = nullptr;
  fn_ = nullptr;
}

void ThreadPool::WorkerLoop() {
  platform::AltSignalStack altStack;
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (generation_ == seen && !stop_) {
      lock.unlock();
      PollFor([&] { return generation_.load(std::memory_order_acquire) != seen; });
      lock.lock();
    }
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    RunChunks(lock);
  }
}

}  // namespace gfx::cpu
