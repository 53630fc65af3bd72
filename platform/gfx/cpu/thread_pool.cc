#include "platform/gfx/cpu/thread_pool.h"

#include <algorithm>

namespace gfx::cpu {

namespace {
// Several chunks per thread even out rows of unequal cost and a thread that
// the shared machine descheduled.
constexpr uint32_t kChunksPerThread = 4;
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

void ThreadPool::RunChunks() {
  for (;;) {
    uint32_t begin = next_.fetch_add(chunk_);
    if (begin >= count_) return;
    body_(fn_, begin, std::min(count_, begin + chunk_));
  }
}

void ThreadPool::Run(uint32_t count, Body body, const void* fn) {
  if (count == 0) return;
  if (workers_.empty() || count == 1) {
    body(fn, 0, count);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = body;
    fn_ = fn;
    count_ = count;
    chunk_ = std::max(1u, count / (Size() * kChunksPerThread));
    next_.store(0);
    busy_ = static_cast<uint32_t>(workers_.size());
    ++generation_;
  }
  wake_.notify_all();
  RunChunks();
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return busy_ == 0; });
}

void ThreadPool::WorkerLoop() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    RunChunks();
    std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_ == 0) done_.notify_one();
  }
}

}  // namespace gfx::cpu
