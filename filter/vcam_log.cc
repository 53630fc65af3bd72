#include "filter/vcam_log.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMaxPathChars = 259;
// Lines end in CR LF, as the log has always been written in text mode.
constexpr char kLineEnd[] = "\r\n";

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && tmp[0] == '/' ? tmp : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

std::string VcamDebugLogPath() {
  const char* lad = std::getenv("LOCALAPPDATA");
  if (lad && lad[0] != '\0' && std::strlen(lad) <= kMaxPathChars) {
    std::string folder = std::string(lad) + "/Velora";
    mkdir(folder.c_str(), 0700);
    return folder + "/vcam_dbg.log";
  }
  return TempFolder() + "vcam_dbg.log";
}

void VcamDebugLog(const char* message) {
  FILE* f = std::fopen(VcamDebugLogPath().c_str(), "a");
  if (!f) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  localtime_r(&ts.tv_sec, &local);
  std::fprintf(f, "%02d:%02d:%02d.%03d %s%s", local.tm_hour, local.tm_min, local.tm_sec,
               static_cast<int>(ts.tv_nsec / 1000000), message, kLineEnd);
  std::fclose(f);
}

VcamThreadLog::VcamThreadLog() {
  file_ = std::fopen(VcamDebugLogPath().c_str(), "a");
  if (!file_) file_ = std::fopen("vcam_dbg.log", "a");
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
