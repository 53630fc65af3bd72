/*
 * Builds the lock and state file paths under the user's runtime folder, and writes and reads the
 * state file. The state file holds the word "present" or "absent" on its first line and, only when
 * absent, the reason on a second line. ReadPwcamState parses that shape back. Whether velora-pwcam
 * runs is decided from the lock file alone, never from the state file.
 */
#include "pwcam/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/files.h"
#include "platform/instance_lock.h"

namespace pwcam {

namespace {

constexpr char kLockFileName[] = "/velora-pwcam.lock";
constexpr char kStateFileName[] = "/velora-pwcam.state";
constexpr char kPresentWord[] = "present";
constexpr char kAbsentWord[] = "absent";

}  // namespace

std::string PwcamRuntimeDir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // A value that does not start with '/', empty or relative, is ignored, so every path built from
  // this is absolute.
  return dir && dir[0] == '/' ? dir : "/tmp";
}

std::string PwcamLockPath() { return PwcamRuntimeDir() + kLockFileName; }
std::string PwcamStatePath() { return PwcamRuntimeDir() + kStateFileName; }

bool PwcamIsRunning() { return platform::IsInstanceLockHeld(PwcamLockPath()); }

int PwcamPid() { return platform::InstanceLockHolderRecord(PwcamLockPath()); }

bool WritePwcamState(const PwcamState& state) {
  std::string text = state.present ? kPresentWord : kAbsentWord;
  text += '\n';
  // A present state writes one line only, so the reader has no reason to take.
  if (!state.present) text += state.reason + '\n';
  return platform::WriteFileAtomically(PwcamStatePath(), text);
}

bool ReadPwcamState(PwcamState* state) {
  const int fd = platform::OpenOwnRegularFile(PwcamStatePath(), O_RDONLY);
  if (fd < 0) return false;
  char buf[1024];
  // One read of at most 1024 bytes; anything beyond that is not looked at.
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  // An empty file or a read error counts the same as no file.
  if (n <= 0) return false;
  std::istringstream in(std::string(buf, static_cast<size_t>(n)));
  std::string word;
  std::getline(in, word);
  state->present = word == kPresentWord;
  state->reason.clear();
  // Only the line right after "absent" is taken, so the reason can't span lines.
  if (!state->present) std::getline(in, state->reason);
  // For an unknown first word the state is still filled in (not present, plus whatever second line
  // follows), but the caller is told it is not valid.
  return word == kPresentWord || word == kAbsentWord;
}

}  // namespace pwcam
