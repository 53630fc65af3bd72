#include "platform/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr char kUniqueTemplate[] = ".XXXXXX";
constexpr size_t kReadChunkBytes = 16384;

bool Fail(std::string* error, const char* what, const std::string& path, int err) {
  if (error) *error = std::string(what) + " " + path + ": " + std::strerror(err);
  return false;
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    if (w == 0) {
      errno = EIO;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Creates the temporary file and names it in *tmp; -1 with errno on failure.
int CreateTempFile(const std::string& path, TempFileName kind, std::string* tmp) {
  *tmp = path + kTempFileSuffix;
  if (kind == TempFileName::kPathDotTmp) {
    // unlink removes a link itself, never its target; whatever appears
    // between here and the exclusive open makes the open fail.
    unlink(tmp->c_str());
    return open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  }
  std::vector<char> name(tmp->begin(), tmp->end());
  name.insert(name.end(), kUniqueTemplate, kUniqueTemplate + sizeof kUniqueTemplate);
  // mkostemp creates with O_CREAT|O_EXCL and mode 0600, trying new names
  // while one exists.
  int fd = mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW);
  tmp->assign(name.data());
  return fd;
}

void SyncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

bool WriteFileAtomically(const std::string& path, std::string_view bytes, TempFileName temp,
                         std::string* error) {
  std::string tmp;
  int fd = CreateTempFile(path, temp, &tmp);
  if (fd < 0) return Fail(error, "create", tmp, errno);
  // fsync before the rename: otherwise a power loss can leave the renamed
  // file empty although the rename itself survived.
  const char* step = "write";
  bool ok = WriteAll(fd, bytes.data(), bytes.size());
  if (ok && fsync(fd) != 0) {
    step = "fsync";
    ok = false;
  }
  int err = errno;
  if (close(fd) != 0 && ok) {
    step = "close";
    err = errno;
    ok = false;
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    unlink(tmp.c_str());
    return Fail(error, "rename to", path, err);
  }
  if (!ok) {
    unlink(tmp.c_str());
    return Fail(error, step, tmp, err);
  }
  SyncFolderOf(path);
  return true;
}

bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string* bytes) {
  // O_NONBLOCK: a FIFO in the file's place must not hang the reader; it has
  // no effect on regular files.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes;
  std::string data;
  if (ok) data.reserve(static_cast<size_t>(st.st_size));
  // Read to the end rather than trusting the size: the file may change.
  char chunk[kReadChunkBytes];
  while (ok) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (data.size() + static_cast<size_t>(n) > maxBytes) ok = false;
    else data.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  if (ok) *bytes = std::move(data);
  return ok;
}

int OpenOwnRegularFile(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace platform
