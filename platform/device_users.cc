/*
 * Finds a process of the current user that holds a given file open by scanning /proc. Every
 * numeric entry other than this process and owned by the same uid has its fd links read and
 * compared with the path. The first match fills in the pid and command name and ends the scan.
 */
#include "platform/device_users.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

namespace platform {

namespace {

// Accepts only non-empty all-digit names, which skips "." and ".." and the entries of /proc that
// are not processes; the same test filters the fd directory.
bool IsPidName(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

bool OwnedByMe(const std::string& procDir) {
  struct stat st {};
  return stat(procDir.c_str(), &st) == 0 && st.st_uid == getuid();
}

bool HasOpen(const std::string& procDir, const std::string& path) {
  const std::string fdDir = procDir + "/fd";
  DIR* dir = opendir(fdDir.c_str());
  if (!dir) return false;
  bool found = false;
  char target[PATH_MAX];
  while (!found) {
    const dirent* entry = readdir(dir);
    if (!entry) break;
    if (!IsPidName(entry->d_name)) continue;
    const std::string link = fdDir + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminating zero, so the comparison uses the returned length n; the match
    // is exact on the link text, so a relative path or one through a symlink will not match.
    found = n > 0 && path.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0;
  }
  closedir(dir);
  return found;
}

std::string CommandName(const std::string& procDir) {
  std::ifstream comm(procDir + "/comm");
  std::string name;
  // Gives the first line of comm, or an empty name when the file cannot be read, for example
  // because the process has exited.
  std::getline(comm, name);
  return name;
}

}  // namespace

bool FindDeviceUser(const std::string& path, DeviceUser* user) {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  const int self = static_cast<int>(getpid());
  bool found = false;
  while (!found) {
    const dirent* entry = readdir(proc);
    if (!entry) break;
    if (!IsPidName(entry->d_name)) continue;
    const int pid = std::atoi(entry->d_name);
    const std::string dir = std::string("/proc/") + entry->d_name;
    // A process whose fd directory cannot be opened simply counts as not having the file open.
    if (pid == self || !OwnedByMe(dir) || !HasOpen(dir, path)) continue;
    user->pid = pid;
    user->program = CommandName(dir);
    found = true;
  }
  closedir(proc);
  return found;
}

}  // namespace platform
