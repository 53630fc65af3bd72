#include "diag/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/folders.h"

namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";
constexpr char kReplacement[] = "\xEF\xBF\xBD";

std::string LogPath() { return AppDataDir() + "/Velora.log"; }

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

// Builds the line: time stamp, message with invalid UTF-8 replaced by U+FFFD,
// every line feed as CR LF.
size_t BuildLine(const char* message, char* out, size_t outSize) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  localtime_r(&ts.tv_sec, &local);
  int n = std::snprintf(out, outSize, "[%02d:%02d:%02d.%03d] ", local.tm_hour, local.tm_min, local.tm_sec,
                        static_cast<int>(ts.tv_nsec / 1000000));
  size_t pos = n > 0 ? static_cast<size_t>(n) : 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(message);
  size_t left = std::strlen(message);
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

}  // namespace

std::string AppDataDir() {
  std::string dir = LocalAppDataDir() + "/Velora";
  MakeDir(dir);
  return dir;
}

void AppLogWrite(const char* format, ...) {
  char message[kAppLogMaxMessageBytes + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  // Every replaced byte may grow to three; CR LF doubles line feeds.
  char line[32 + 3 * sizeof message];
  size_t length = BuildLine(message, line, sizeof line);

  std::string path = LogPath();
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  // A new, empty file starts with the byte-order mark, as the log always had.
  if (fstat(fd, &st) == 0 && st.st_size == 0) {
    std::string withBom = std::string(kBom) + std::string(line, length);
    (void)!write(fd, withBom.data(), withBom.size());
  } else {
    (void)!write(fd, line, length);
  }
  close(fd);
}

void AppLogRotate() {
  std::string path = LogPath();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;
  if (static_cast<unsigned long long>(st.st_size) <= kAppLogRotateBytes) return;
  std::string old = AppDataDir() + "/Velora.old.log";
  unlink(old.c_str());
  rename(path.c_str(), old.c_str());
}
