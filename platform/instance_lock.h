// One running program per user: an exclusive lock on a file, held for the
// life of the process. The kernel lets go of it when the process ends in any
// way, so it never goes stale as a pid file can.
#pragma once

#include <string>

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock on `path` (created 0600 when missing). False when another
  // process holds it, or the file cannot be opened (LastError says which).
  bool Acquire(const std::string& path);
  // Records the console's port in the lock file for a later start to read.
  void WritePort(int port);
  // The port the holder recorded; 0 when none yet (or unreadable).
  int HolderPort() const;
  // True when Acquire failed only because another process holds the lock.
  bool HeldElsewhere() const { return heldElsewhere_; }
  const std::string& LastError() const { return error_; }

 private:
  int fd_ = -1;
  bool heldElsewhere_ = false;
  std::string error_;
};
