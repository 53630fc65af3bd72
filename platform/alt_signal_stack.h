// A signal stack of the calling thread's own, so that a crash handler still
// runs when the thread's ordinary stack is used up (a stack overflow), on
// every thread of the program and not only the main one.
#pragma once

#include <cstddef>

namespace platform {

// Room for the crash handler's dump and report writing.
constexpr size_t kAltSignalStackBytes = 256 * 1024;

// Gives the calling thread an alternate signal stack for its lifetime; the
// destructor switches it off and frees it (a thread must not leave a freed
// stack registered). Make one at the top of every thread function. When the
// thread already has one (a thread started by a library that set its own),
// that one stays and nothing is done.
class AltSignalStack {
 public:
  AltSignalStack();
  ~AltSignalStack();
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

  bool active() const { return memory_ != nullptr; }

 private:
  void* memory_ = nullptr;
};

// The same for threads whose start and end the program only hears about
// (library worker threads with enter/leave callbacks).
void EnterAltSignalStack();
void LeaveAltSignalStack();

}  // namespace platform
