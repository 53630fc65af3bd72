// One velora-pwcam per user. The program holds an flock on a lock file in
// the user's runtime folder for its whole life; beside it a small state file
// says whether the camera node is present and, when not, why. Velora reads
// both to report the camera; nothing else passes between the two programs.
#pragma once

#include <string>

namespace pwcam {

// Why the node is not present, as velora-pwcam reports it and Velora shows it.
inline constexpr char kPwcamReasonConnecting[] = "正在连接 PipeWire";
inline constexpr char kPwcamReasonNoDaemon[] =
    "PipeWire 未运行（启动它：systemctl --user start pipewire wireplumber）";
inline constexpr char kPwcamReasonStopped[] = "velora-pwcam 已退出";

// $XDG_RUNTIME_DIR, or /tmp when the session has none.
std::string PwcamRuntimeDir();
std::string PwcamLockPath();
std::string PwcamStatePath();

// True while some process holds the lock (platform/instance_lock).
bool PwcamIsRunning();
// The holder's process id as it recorded it; 0 when none runs.
int PwcamPid();

struct PwcamState {
  bool present = false;  // the node is published
  std::string reason;    // why not, when it is not
};

// Replaces the state file whole (a reader never sees half a file).
bool WritePwcamState(const PwcamState& state);
// False when there is no state file.
bool ReadPwcamState(PwcamState* state);

}  // namespace pwcam
