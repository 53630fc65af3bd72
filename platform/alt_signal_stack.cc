#include "platform/alt_signal_stack.h"

#include <signal.h>
#include <sys/mman.h>

namespace platform {

namespace {

// Reserved, not committed: pages are only touched when a handler runs.
void* MapStack() {
  void* p = mmap(nullptr, kAltSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Registers a new stack unless the thread has one; returns what it mapped.
void* Install() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return nullptr;
  void* memory = MapStack();
  if (!memory) return nullptr;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltSignalStackBytes;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kAltSignalStackBytes);
    return nullptr;
  }
  return memory;
}

void Remove(void* memory) {
  if (!memory) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(memory, kAltSignalStackBytes);
}

thread_local void* t_entered = nullptr;

}  // namespace

AltSignalStack::AltSignalStack() : memory_(Install()) {}

AltSignalStack::~AltSignalStack() { Remove(memory_); }

void EnterAltSignalStack() {
  if (!t_entered) t_entered = Install();
}

void LeaveAltSignalStack() {
  Remove(t_entered);
  t_entered = nullptr;
}

}  // namespace platform
