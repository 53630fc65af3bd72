// One running program per user: an exclusive lock on a file, held for the
// life of the process. The kernel lets go of it when the process ends in any
// way, so it never goes stale as a pid file can. The holder may record one
// number in the file (Velora its console's port, velora-pwcam its process id)
// for a later start to read.
#pragma once

#include <string>

namespace platform {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock on `path` (our own regular file, created 0600 when missing,
  // never through a link). False when another process holds it, or the file
  // cannot be opened (LastError says which).
  bool Acquire(const std::string& path);
  // Records `value` in the lock file, replacing what was there.
  void Record(int value);
  // The number the holder recorded; 0 when none yet (or unreadable).
  int HolderRecord() const;
  // True when Acquire failed only because another process holds the lock.
  bool HeldElsewhere() const { return heldElsewhere_; }
  const std::string& LastError() const { return error_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  bool heldElsewhere_ = false;
  std::string error_;
};

// Whether some process holds the lock on `path`, and the number it recorded
// (0 when none holds it), without taking it.
bool IsInstanceLockHeld(const std::string& path);
int InstanceLockHolderRecord(const std::string& path);

}  // namespace platform
