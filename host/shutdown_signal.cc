#include "host/shutdown_signal.h"

#include <signal.h>

#include <atomic>

namespace host {

namespace {

std::atomic<bool> g_requested{false};

void OnShutdownSignal(int sig) {
  if (g_requested.exchange(true)) {
    // Already shutting down: the user insists, so die of the signal now.
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

}  // namespace

void InstallShutdownSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnShutdownSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool ShutdownRequested() { return g_requested.load(std::memory_order_relaxed); }

}  // namespace host
