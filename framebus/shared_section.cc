#include "framebus/shared_section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "framebus/framebus_layout.h"

namespace {

constexpr mode_t kObjectMode = 0600;
constexpr size_t kMaxTestBusNameChars = 200;

std::string Failure(const char* what, const std::string& name, int err) {
  return std::string(what) + " " + name + ": " + std::strerror(err);
}

// The owner check that both sides run on the opened descriptor, so there is
// no window between checking a name and using it.
bool CheckOwnedRegular(int fd, const std::string& name, struct stat* st, std::string* error) {
  if (fstat(fd, st) != 0) {
    *error = Failure("fstat", name, errno);
    return false;
  }
  if (st->st_uid != geteuid()) {
    *error = "shared memory " + name + " belongs to user " + std::to_string(st->st_uid) +
             ", not to us (" + std::to_string(geteuid()) + ")";
    return false;
  }
  if (!S_ISREG(st->st_mode)) {
    *error = "shared memory " + name + " is not a plain object";
    return false;
  }
  return true;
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
  if (test && test[0] == '/' && test[1] != '\0' && std::strchr(test + 1, '/') == nullptr &&
      std::strlen(test) <= kMaxTestBusNameChars)
    return test;
  return kFrameBusNamePrefix + std::to_string(geteuid());
}

bool CreateSharedSection(const std::string& name, SharedSection* section, std::string* error) {
  CloseSharedSection(section);
  section->fd = shm_open(name.c_str(), O_RDWR | O_CREAT, kObjectMode);
  if (section->fd < 0) {
    *error = Failure("shm_open", name, errno);
    return false;
  }
  struct stat st;
  bool ok = CheckOwnedRegular(section->fd, name, &st, error);
  // Reserving the pages now turns a full /dev/shm into a failed Create instead
  // of a SIGBUS in the middle of a run (the section is committed memory).
  if (ok && st.st_size < static_cast<off_t>(kFrameBusSectionBytes)) {
    int err = posix_fallocate(section->fd, 0, kFrameBusSectionBytes);
    if (err != 0) {
      *error = Failure("posix_fallocate", name, err);
      ok = false;
    }
  }
  if (ok) ok = MapWhole(PROT_READ | PROT_WRITE, name, section, error);
  if (!ok) CloseSharedSection(section);
  return ok;
}

bool OpenSharedSectionReadOnly(const std::string& name, SharedSection* section, std::string* error) {
  CloseSharedSection(section);
  section->fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (section->fd < 0) {
    *error = Failure("shm_open", name, errno);
    return false;
  }
  struct stat st;
  bool ok = CheckOwnedRegular(section->fd, name, &st, error);
  // Touching a page beyond the object's end would kill the reading process.
  if (ok && st.st_size < static_cast<off_t>(kFrameBusSectionBytes)) {
    *error = "shared memory " + name + " is too small (" + std::to_string(st.st_size) + " bytes)";
    ok = false;
  }
  if (ok) ok = MapWhole(PROT_READ, name, section, error);
  if (!ok) CloseSharedSection(section);
  return ok;
}

void CloseSharedSection(SharedSection* section) {
  if (section->view) munmap(section->view, kFrameBusSectionBytes);
  if (section->fd >= 0) close(section->fd);
  *section = SharedSection{};
}
