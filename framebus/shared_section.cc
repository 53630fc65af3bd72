#include "framebus/shared_section.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "framebus/framebus_layout.h"

namespace framebus {

namespace {

constexpr mode_t kObjectMode = 0600;
constexpr size_t kMaxTestBusNameChars = 200;
// Where glibc keeps POSIX shared-memory objects, for telling who owns one.
constexpr char kShmFolder[] = "/dev/shm";

// A POSIX shared-memory name is "/name" with no further slash; anything
// else is the path of a file that holds the object.
bool IsShmName(const std::string& name) {
  return name.size() > 1 && name[0] == '/' && name.find('/', 1) == std::string::npos;
}

std::string FileOf(const std::string& name) { return IsShmName(name) ? kShmFolder + name : name; }

std::string UserText(uid_t uid) {
  std::string text = std::to_string(uid);
  char buffer[1024];
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
    text += std::string(" (") + found->pw_name + ")";
  return text;
}

std::string ForeignOwner(const std::string& name, uid_t owner) {
  return "shared memory " + FileOf(name) + " belongs to user " + UserText(owner) + ", not to this user (" +
         UserText(geteuid()) + ")";
}

// Says who holds the name when opening it was refused.
std::string OpenFailure(const char* what, const std::string& name, int err) {
  struct stat st {};
  if ((err == EACCES || err == EPERM || err == EEXIST) && lstat(FileOf(name).c_str(), &st) == 0 &&
      st.st_uid != geteuid())
    return ForeignOwner(name, st.st_uid);
  return std::string(what) + " " + FileOf(name) + ": " + std::strerror(err);
}

std::string Failure(const char* what, const std::string& name, int err) {
  return std::string(what) + " " + FileOf(name) + ": " + std::strerror(err);
}

int OpenObject(const std::string& name, int flags) {
  if (IsShmName(name)) return shm_open(name.c_str(), flags, kObjectMode);
  return open(name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, kObjectMode);
}

// The owner check that both sides run on the opened descriptor, so there is
// no window between checking a name and using it.
bool CheckOwnedRegular(int fd, const std::string& name, struct stat* st, std::string* error) {
  if (fstat(fd, st) != 0) {
    *error = Failure("fstat", name, errno);
    return false;
  }
  if (st->st_uid != geteuid()) {
    *error = ForeignOwner(name, st->st_uid);
    return false;
  }
  if (!S_ISREG(st->st_mode)) {
    *error = "shared memory " + FileOf(name) + " is not a plain object";
    return false;
  }
  return true;
}

// Reserving the pages turns a full memory file system into a failed call
// instead of a SIGBUS in the middle of a run (the section is committed
// memory).
bool ReserveWhole(int fd, const std::string& name, std::string* error) {
  int err = posix_fallocate(fd, 0, kFrameBusSectionBytes);
  if (err == 0) return true;
  *error = Failure("posix_fallocate", name, err);
  return false;
}

bool MapWhole(int prot, const std::string& name, SharedSection* section, std::string* error) {
  void* view = mmap(nullptr, kFrameBusSectionBytes, prot, MAP_SHARED, section->fd, 0);
  if (view == MAP_FAILED) {
    *error = Failure("mmap", name, errno);
    return false;
  }
  section->view = static_cast<uint8_t*>(view);
  return true;
}

}  // namespace

std::string FrameBusObjectName() {
  const char* test = std::getenv("BEAUTY_TEST_FRAMEBUS");
  if (test && IsShmName(test) && std::strlen(test) <= kMaxTestBusNameChars) return test;
  const std::string perUser = kFrameBusNamePrefix + std::to_string(geteuid());
  // The base-directory rules ignore a relative value.
  std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  while (runtime.size() > 1 && runtime.back() == '/') runtime.pop_back();
  if (runtime.size() > 1 && runtime[0] == '/' && runtime.size() + perUser.size() < PATH_MAX) return runtime + perUser;
  return perUser;
}

bool CreateSharedSection(const std::string& name, SharedSection* section, std::string* error) {
  CloseSharedSection(section);
  section->fd = OpenObject(name, O_RDWR | O_CREAT);
  if (section->fd < 0) {
    *error = OpenFailure("create", name, errno);
    return false;
  }
  struct stat st;
  bool ok = CheckOwnedRegular(section->fd, name, &st, error);
  if (ok && st.st_size < static_cast<off_t>(kFrameBusSectionBytes)) ok = ReserveWhole(section->fd, name, error);
  if (ok) ok = MapWhole(PROT_READ | PROT_WRITE, name, section, error);
  if (!ok) CloseSharedSection(section);
  section->name = ok ? name : std::string();
  return ok;
}

bool RestoreSharedSectionSize(SharedSection* section, bool* restored, std::string* error) {
  *restored = false;
  struct stat st {};
  if (fstat(section->fd, &st) != 0) {
    *error = Failure("fstat", section->name, errno);
    return false;
  }
  if (st.st_size >= static_cast<off_t>(kFrameBusSectionBytes)) return true;
  if (!ReserveWhole(section->fd, section->name, error)) return false;
  *restored = true;
  return true;
}

bool OpenSharedSectionReadOnly(const std::string& name, SharedSection* section, std::string* error) {
  CloseSharedSection(section);
  section->fd = OpenObject(name, O_RDONLY);
  if (section->fd < 0) {
    *error = OpenFailure("open", name, errno);
    return false;
  }
  struct stat st;
  bool ok = CheckOwnedRegular(section->fd, name, &st, error);
  // Touching a page beyond the object's end would raise SIGBUS.
  if (ok && st.st_size < static_cast<off_t>(kFrameBusSectionBytes)) {
    *error = "shared memory " + FileOf(name) + " is too small (" + std::to_string(st.st_size) + " bytes)";
    ok = false;
  }
  if (ok) ok = MapWhole(PROT_READ, name, section, error);
  if (!ok) CloseSharedSection(section);
  section->name = ok ? name : std::string();
  return ok;
}

void CloseSharedSection(SharedSection* section) {
  if (section->view) munmap(section->view, kFrameBusSectionBytes);
  if (section->fd >= 0) close(section->fd);
  *section = SharedSection{};
}

void RemoveSharedSection(const std::string& name) {
  if (IsShmName(name)) shm_unlink(name.c_str());
  else unlink(name.c_str());
}

}  // namespace framebus
