#include "filter/vcam_log.h"

#include <cstdarg>

#include "platform/clock.h"
#include "platform/folders.h"

namespace filter {

namespace {

// Lines end in CR LF, as the log has always been written in text mode; the
// file is opened in binary append mode so every platform writes these bytes.
constexpr char kLineEnd[] = "\r\n";
constexpr char kAppendMode[] = "ab";
constexpr char kLogFileName[] = "vcam_dbg.log";

}  // namespace

std::string VcamDebugLogPath() { return platform::AppDataDir() + "/" + kLogFileName; }

void VcamDebugLog(const char* message) {
  FILE* f = platform::OpenFile(VcamDebugLogPath(), kAppendMode);
  if (!f) return;
  const platform::LocalClockTime t = platform::LocalClockNow();
  std::fprintf(f, "%02d:%02d:%02d.%03d %s%s", t.hour, t.minute, t.second, t.millisecond, message, kLineEnd);
  std::fclose(f);
}

VcamThreadLog::VcamThreadLog() {
  file_ = platform::OpenFile(VcamDebugLogPath(), kAppendMode);
  if (!file_) file_ = platform::OpenFile(kLogFileName, kAppendMode);
}

VcamThreadLog::~VcamThreadLog() {
  if (file_) std::fclose(file_);
}

void VcamThreadLog::Write(const char* format, ...) {
  if (!file_) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(file_, format, args);
  va_end(args);
  std::fputs(kLineEnd, file_);
  std::fflush(file_);
}

}  // namespace filter
