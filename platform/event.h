// A manual-reset event: once Set, every Wait returns at once until Reset.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

class ManualResetEvent {
 public:
  void Set();
  void Reset();
  bool IsSet();
  // Returns true when the event was set within timeoutMs.
  bool Wait(uint32_t timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace platform
