#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPortTextBytes = 16;

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

bool InstanceLock::Acquire(const std::string& path) {
  // Close-on-exec, so programs started from here (the browser opener, the
  // PipeWire camera that outlives us) never keep the lock.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = path + ": " + std::strerror(errno);
    return false;
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    // A port left by an earlier holder is not ours.
    if (ftruncate(fd_, 0) != 0) error_ = path + ": " + std::strerror(errno);
    return true;
  }
  heldElsewhere_ = errno == EWOULDBLOCK;
  error_ = path + ": " + std::strerror(errno);
  return false;
}

void InstanceLock::WritePort(int port) {
  if (fd_ < 0) return;
  char text[kPortTextBytes];
  const int n = std::snprintf(text, sizeof text, "%d\n", port);
  if (ftruncate(fd_, 0) != 0) return;
  if (pwrite(fd_, text, static_cast<size_t>(n), 0) != n) return;
}

int InstanceLock::HolderPort() const {
  if (fd_ < 0) return 0;
  char text[kPortTextBytes] = {};
  const ssize_t n = pread(fd_, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return std::atoi(text);
}
