// The guard is the technique display servers use for client shared memory:
// a thread-local recovery point set before the step, and a SIGBUS handler
// that jumps back to it when the fault lies in the guarded region of the
// faulting thread. Any other SIGBUS goes on to the handler installed before
// ours, as if ours were not there.
#include "framebus/fault_guard.h"

#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace framebus {

namespace {

struct RecoveryPoint {
  sigjmp_buf jump;
  const char* begin;
  size_t bytes;
  RecoveryPoint* outer;  // the step that runs this one, if any
};

// initial-exec: the handler must reach it without the dynamic TLS lookup,
// which may allocate, also inside glowlens.so loaded with dlopen.
thread_local RecoveryPoint* tRecovery __attribute__((tls_model("initial-exec"))) = nullptr;

std::mutex gInstallLock;
struct sigaction gPrevious {};

bool InGuardedRegion(const RecoveryPoint* point, const siginfo_t* info) {
  // Only a fault the kernel raised for an access counts, never a SIGBUS
  // sent with kill.
  if (!point || !info || info->si_code <= 0) return false;
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(point->begin);
  return address >= begin && address - begin < point->bytes;
}

void PassOn(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = gPrevious;
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // Default action: a fault repeats when the handler returns and then ends
  // the process as it would have without us; a sent signal is sent again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (!info || info->si_code <= 0) raise(signal);
}

void OnBusFault(int signal, siginfo_t* info, void* context) {
  RecoveryPoint* point = tRecovery;
  if (InGuardedRegion(point, info)) siglongjmp(point->jump, 1);
  PassOn(signal, info, context);
}

}  // namespace

void InstallBusFaultGuard() {
  std::lock_guard<std::mutex> lock(gInstallLock);
  struct sigaction current {};
  if (sigaction(SIGBUS, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnBusFault) return;
  struct sigaction ours {};
  ours.sa_sigaction = OnBusFault;
  // On the thread's alternate stack when it has one, as a crash handler
  // that we pass a fault on to expects.
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  struct sigaction previous {};
  if (sigaction(SIGBUS, &ours, &previous) == 0) gPrevious = previous;
}

bool RunWithBusFaultGuard(const void* region, size_t bytes, void (*step)(void*), void* context) {
  RecoveryPoint point;
  point.begin = static_cast<const char*>(region);
  point.bytes = bytes;
  point.outer = tRecovery;
  // The signal mask is not saved here (that would be a system call per
  // frame); the recovery path unblocks SIGBUS itself instead.
  if (sigsetjmp(point.jump, 0) != 0) {
    tRecovery = point.outer;
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
    return false;
  }
  tRecovery = &point;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  step(context);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tRecovery = point.outer;
  return true;
}

}  // namespace framebus
