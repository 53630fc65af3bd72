#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Five nice steps: about three times a normal thread's share of the processor.
constexpr int kRaisedNiceSteps = 5;
// RLIMIT_NICE counts from this: a limit of n allows nice values down to 20 - n.
constexpr int kNiceLimitBase = 20;

// getpriority answers -1 for a nice value of -1 as well as for a failure.
bool NiceOf(id_t thread, int* nice) {
  errno = 0;
  *nice = getpriority(PRIO_PROCESS, thread);
  return errno == 0;
}

}  // namespace

bool RaiseThisThreadPriority() {
  const id_t self = static_cast<id_t>(gettid());
  int nice = 0;
  if (!NiceOf(self, &nice)) return false;
  if (setpriority(PRIO_PROCESS, self, nice - kRaisedNiceSteps) == 0) return true;
  // Without privileges the user's nice limit is the floor.
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const int floor = kNiceLimitBase - static_cast<int>(limit.rlim_cur);
  return floor < nice && setpriority(PRIO_PROCESS, self, floor) == 0;
}

int ThisThreadPriorityAboveNormal() {
  int process = 0, thread = 0;
  if (!NiceOf(static_cast<id_t>(getpid()), &process) || !NiceOf(static_cast<id_t>(gettid()), &thread)) return 0;
  return process - thread;
}
