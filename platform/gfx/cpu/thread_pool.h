// A small fixed pool of threads that runs one loop at a time, split into
// chunks over the pool and the calling thread.
//
// On a shared machine a worker may wake late or be descheduled for
// milliseconds. So a loop ends when all its chunks are done, not when every
// worker has checked in (the caller takes all chunks when the workers are
// slow to wake), and chunks shrink towards the end of the loop (guided
// scheduling), so that the last chunk a late thread holds is short.
//
// A frame's loops follow each other within microseconds, while a wake-up
// through the kernel costs tens to hundreds of them. So a worker polls for
// the next loop a short while before it sleeps, and the caller polls for the
// last chunk before it sleeps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace gfx::cpu {

class ThreadPool {
 public:
  // threads counts the calling thread too: 1 means everything runs on the
  // caller. 0 means one per hardware thread.
  explicit ThreadPool(uint32_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  uint32_t Size() const { return static_cast<uint32_t>(workers_.size()) + 1; }

  // Calls fn(begin, end) on disjoint ranges covering [0, count) and returns
  // when all have run. Not re-entrant: one loop at a time per pool.
  template <class Fn>
  void ParallelFor(uint32_t count, const Fn& fn) {
    Run(count, [](const void* f, uint32_t b, uint32_t e) { (*static_cast<const Fn*>(f))(b, e); },
        &fn);
  }

 private:
  using Body = void (*)(const void* fn, uint32_t begin, uint32_t end);
  void Run(uint32_t count, Body body, const void* fn);
  void WorkerLoop();
  // Claims and runs chunks of the current loop until none is left.
  void RunChunks(std::unique_lock<std::mutex>& lock);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Written under mutex_; read without it while polling.
  std::atomic<uint64_t> generation_{0};
  bool stop_ = false;
  // The current loop, guarded by mutex_.
  Body body_ = nullptr;
  const void* fn_ = nullptr;
  uint32_t count_ = 0;
  uint32_t next_ = 0;      // first index not yet claimed
  std::atomic<uint32_t> finished_{0};  // indices whose chunk has run
};

}  // namespace gfx::cpu
