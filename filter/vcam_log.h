// vcam_dbg.log: the filter's only trace, since it runs inside other people's
// programs and may not print. Logging never fails its caller.
#pragma once

#include <cstdio>
#include <string>

namespace filter {

// vcam_dbg.log in Velora's per-user data folder (created when missing), the
// same folder Velora keeps its own log in; never a folder other users share.
std::string VcamDebugLogPath();

// Appends "hh:mm:ss.mmm message" and a line end, opening and closing the file.
void VcamDebugLog(const char* message);

// The stream thread's own writer: one handle for the whole run, lines without
// a time stamp, each flushed at once.
class VcamThreadLog {
 public:
  // The debug log path, else vcam_dbg.log in the current folder, else none.
  VcamThreadLog();
  ~VcamThreadLog();
  VcamThreadLog(const VcamThreadLog&) = delete;
  VcamThreadLog& operator=(const VcamThreadLog&) = delete;
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  FILE* file_ = nullptr;
};

}  // namespace filter
