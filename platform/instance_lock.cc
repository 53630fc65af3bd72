#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace platform {

namespace {

constexpr size_t kRecordTextBytes = 16;
// A reader's look at the lock holds it shared for a moment: only a lock that
// stays taken over these tries means another instance.
constexpr int kLockTries = 10;
constexpr useconds_t kLockRetryUs = 20000;

int ReadRecord(int fd) {
  char text[kRecordTextBytes] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  return n > 0 ? std::atoi(text) : 0;
}

bool HeldByOther(int fd) { return flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK; }

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

bool InstanceLock::Acquire(const std::string& path) {
  heldElsewhere_ = false;
  if (held_) return true;
  const int fd = OpenOwnRegularFile(path, O_RDWR | O_CREAT);
  if (fd < 0) {
    error_ = path + ": " + std::strerror(errno);
    return false;
  }
  int err = 0;
  for (int i = 0; i < kLockTries; ++i) {
    err = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (err != EWOULDBLOCK) break;
    usleep(kLockRetryUs);
  }
  // Kept open either way: a second start reads what the holder recorded.
  fd_ = fd;
  if (err != 0) {
    heldElsewhere_ = err == EWOULDBLOCK;
    error_ = path + ": " + std::strerror(err);
    return false;
  }
  held_ = true;
  // A number left by an earlier holder is not ours.
  if (ftruncate(fd_, 0) != 0) error_ = path + ": " + std::strerror(errno);
  return true;
}

void InstanceLock::Record(int value) {
  if (!held_) return;
  char text[kRecordTextBytes];
  const int n = std::snprintf(text, sizeof text, "%d\n", value);
  if (ftruncate(fd_, 0) != 0) return;
  if (pwrite(fd_, text, static_cast<size_t>(n), 0) != n) return;
}

int InstanceLock::HolderRecord() const { return fd_ >= 0 ? ReadRecord(fd_) : 0; }

bool IsInstanceLockHeld(const std::string& path) {
  const int fd = OpenOwnRegularFile(path, O_RDONLY);
  if (fd < 0) return false;
  const bool held = HeldByOther(fd);
  close(fd);
  return held;
}

int InstanceLockHolderRecord(const std::string& path) {
  const int fd = OpenOwnRegularFile(path, O_RDONLY);
  if (fd < 0) return 0;
  const int value = HeldByOther(fd) ? ReadRecord(fd) : 0;
  close(fd);
  return value;
}

}  // namespace platform
