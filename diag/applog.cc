#include "diag/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "diag/signalsafe.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/folders.h"

namespace diag {

namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";
constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr size_t kMaxPathBytes = PATH_MAX;

std::string LogPath() { return platform::AppDataDir() + "/Velora.log"; }

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 if invalid.
size_t ValidSequenceLength(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  size_t len;
  unsigned int cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else return 0;
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

// Room in front of a built line for the byte-order mark of a new file, so
// that mark and line go out in one write.
constexpr size_t kBomRoom = sizeof kBom - 1;
// Time stamp, the message with every byte possibly replaced by three, CR LF.
constexpr size_t kLineBytes = kBomRoom + 32 + 3 * (kAppLogMaxMessageBytes + 1);

void AddTwoDigits(char* out, size_t& pos, int value) {
  out[pos++] = static_cast<char>('0' + value / 10 % 10);
  out[pos++] = static_cast<char>('0' + value % 10);
}

// Builds the line after kBomRoom bytes: "[hh:mm:ss.mmm] ", the message (cut
// at the byte limit) with invalid UTF-8 replaced by U+FFFD, every line feed
// as CR LF. Returns the end position. No allocation, no stdio: the crash
// path uses it from a signal handler.
size_t BuildLine(const CivilTime& t, const char* message, char* out, size_t outSize) {
  size_t pos = kBomRoom;
  out[pos++] = '[';
  AddTwoDigits(out, pos, t.hour);
  out[pos++] = ':';
  AddTwoDigits(out, pos, t.minute);
  out[pos++] = ':';
  AddTwoDigits(out, pos, t.second);
  out[pos++] = '.';
  out[pos++] = static_cast<char>('0' + t.millisecond / 100 % 10);
  AddTwoDigits(out, pos, t.millisecond % 100);
  out[pos++] = ']';
  out[pos++] = ' ';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(message);
  size_t left = 0;
  while (left < kAppLogMaxMessageBytes && p[left] != '\0') ++left;
  while (left > 0 && pos + 5 < outSize) {
    size_t len = ValidSequenceLength(p, left);
    if (len == 0) {
      std::memcpy(out + pos, kReplacement, 3);
      pos += 3;
      len = 1;
    } else if (len == 1 && *p == '\n') {
      out[pos++] = '\r';
      out[pos++] = '\n';
    } else {
      std::memcpy(out + pos, p, len);
      pos += len;
    }
    p += len;
    left -= len;
  }
  out[pos++] = '\r';
  out[pos++] = '\n';
  return pos;
}

// Appends a line built by BuildLine; a new, empty file starts with the
// byte-order mark, as the log always had.
void AppendLine(const char* path, char* line, size_t end) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  size_t start = kBomRoom;
  if (fstat(fd, &st) == 0 && st.st_size == 0) {
    std::memcpy(line, kBom, kBomRoom);
    start = 0;
  }
  WriteAll(fd, line + start, end - start);
  close(fd);
}

// FNV-1a: a line's identity for the repeat limiter.
uint64_t HashText(const char* text) {
  uint64_t h = 1469598103934665603ull;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) h = (h ^ *p) * 1099511628211ull;
  return h;
}

std::mutex gRepeatLock;
LogRepeatLimiter gRepeats;

void WriteMessage(const char* message) {
  char line[kLineBytes];
  size_t end = BuildLine(LocalTimeNow(), message, line, sizeof line);
  AppendLine(LogPath().c_str(), line, end);
}

}  // namespace

LogRepeatLimiter::Verdict LogRepeatLimiter::Check(const char* message, uint64_t nowMs, unsigned* skipped) {
  *skipped = 0;
  const uint64_t hash = HashText(message);
  Slot* slot = nullptr;
  Slot* oldest = &slots_[0];
  for (Slot& s : slots_) {
    if (s.used && s.hash == hash) {
      slot = &s;
      break;
    }
    if (!s.used || (oldest->used && s.usedMs < oldest->usedMs)) oldest = &s;
  }
  if (slot && nowMs - slot->writtenMs < kAppLogRepeatWindowMs) {
    ++slot->skipped;
    slot->usedMs = nowMs;
    return Verdict::kSkip;
  }
  if (slot) *skipped = slot->skipped;
  // A line not seen lately takes the least recently used slot.
  if (!slot) slot = oldest;
  *slot = Slot{hash, nowMs, nowMs, 0, true};
  return Verdict::kWrite;
}

void AppLogWrite(const char* format, ...) {
  char message[kAppLogMaxMessageBytes + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  unsigned skipped = 0;
  {
    std::lock_guard<std::mutex> lock(gRepeatLock);
    if (gRepeats.Check(message, platform::TickMs(), &skipped) == LogRepeatLimiter::Verdict::kSkip) return;
  }
  if (skipped > 0) {
    char count[96];
    std::snprintf(count, sizeof count, "（上一行在此前一分钟内又出现 %u 次，未逐条记录）", skipped);
    WriteMessage(message);
    WriteMessage(count);
    return;
  }
  WriteMessage(message);
}

void AppLogWriteSignalSafe(const char* dataDir, const char* message) {
  mkdir(dataDir, 0700);
  char pathBuffer[kMaxPathBytes];
  SafeText path(pathBuffer, sizeof pathBuffer);
  path.Add(dataDir).Add("/Velora.log");
  if (path.truncated()) return;
  char line[kLineBytes];
  size_t end = BuildLine(LocalTimeNowSignalSafe(), message, line, sizeof line);
  AppendLine(path.c_str(), line, end);
}

void AppLogRotate() {
  std::string path = LogPath();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;
  if (static_cast<unsigned long long>(st.st_size) <= kAppLogRotateBytes) return;
  std::string old = platform::AppDataDir() + "/Velora.old.log";
  unlink(old.c_str());
  if (rename(path.c_str(), old.c_str()) == 0) return;
  // Runs once per start, so this is said once per run.
  const char* reason = std::strerror(errno);
  platform::ConsolePrint("[!] 日志轮转失败（%s），继续写入当前日志\n", reason);
  AppLogWrite("日志轮转失败（%s），继续写入当前日志：%s", reason, path.c_str());
}

}  // namespace diag
