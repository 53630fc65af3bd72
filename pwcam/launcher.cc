/*
 * Starts velora-pwcam from the folder of Velora's executable and reports its camera from the lock
 * and the state file. StartVirtualCamera checks the off switch, whether one runs already and
 * whether the program is executable. It then deletes any old state file and spawns the program
 * detached. Next it polls VirtualCameraState every 50 ms for up to 2000 ms until a telling report
 * arrives, and prints one line. VirtualCameraState maps no lock holder to "stopped" and a holder
 * without a readable state file to "connecting"; otherwise it takes the file's contents.
 * WatchVirtualCamera repeats that check once a second on a detached thread.
 */
#include "pwcam/launcher.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "pwcam/instance.h"

namespace pwcam {

namespace {

constexpr char kProgramName[] = "/velora-pwcam";
constexpr char kOutputFileName[] = "/velora-pwcam.log";
constexpr char kSwitchOff[] = "BEAUTY_NOPWCAM";
// velora-pwcam reports within a few hundred ms when PipeWire answers.
constexpr uint64_t kFirstReportWaitMs = 2000;
constexpr uint32_t kPollMs = 50;
constexpr uint32_t kWatchIntervalMs = 1000;

constexpr char kLinePresent[] = "[i] 虚拟摄像头（PipeWire）：Velora\n";
constexpr char kLineAbsent[] = "[!] 虚拟摄像头（PipeWire）不可用：%s\n";
constexpr char kReasonSwitchedOff[] = "已被 BEAUTY_NOPWCAM 关闭";
constexpr char kReasonMissing[] = "找不到 velora-pwcam 程序";
constexpr char kReasonNoStart[] = "velora-pwcam 启动失败";

// Double fork with a new session: velora-pwcam belongs to no terminal and
// no process group of Velora's, and is never Velora's zombie. Only
// async-signal-safe calls between fork and exec.
bool SpawnDetached(const std::string& program, const std::string& outputPath) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    setsid();
    // The first child becomes a session leader, forks and exits at once. The grandchild is
    // orphaned and reparented, so the waitpid below reaps only the first child.
    if (fork() != 0) _exit(0);
    // O_NOFOLLOW refuses a symbolic link as the log file; if either open fails, that stream is
    // left as inherited.
    const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    if (in >= 0) dup2(in, STDIN_FILENO);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), argv);
    // Reached only when execv fails; the parent never sees this 127, since it waits only for the
    // first child.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // True means only that the first child exited with 0; it says nothing about whether the
  // grandchild's execv succeeded.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void PrintStatus(const VirtualCameraStatus& status) {
  if (status.present) {
    platform::ConsolePrint(kLinePresent);
  } else {
    platform::ConsolePrint(kLineAbsent, status.reason.c_str());
  }
}

}  // namespace

VirtualCameraStatus VirtualCameraState() {
  VirtualCameraStatus status;
  PwcamState state;
  if (!PwcamIsRunning()) {
    status.reason = kPwcamReasonStopped;
  } else if (!ReadPwcamState(&state)) {
    status.reason = kPwcamReasonConnecting;
  } else {
    status.present = state.present;
    status.reason = state.reason;
  }
  return status;
}

VirtualCameraStatus StartVirtualCamera() {
  VirtualCameraStatus status;
  if (platform::EnvSwitchOn(kSwitchOff)) {
    status.reason = kReasonSwitchedOff;
    PrintStatus(status);
    return status;
  }
  if (!PwcamIsRunning()) {
    const std::string program = platform::ExeDir() + kProgramName;
    if (access(program.c_str(), X_OK) != 0) {
      status.reason = kReasonMissing;
      PrintStatus(status);
      return status;
    }
    // An earlier run's report must not be taken for this one's.
    unlink(PwcamStatePath().c_str());
    if (!SpawnDetached(program, PwcamRuntimeDir() + kOutputFileName)) {
      status.reason = kReasonNoStart;
      PrintStatus(status);
      return status;
    }
  }
  const uint64_t start = platform::TickMs();
  do {
    status = VirtualCameraState();
    // Stops waiting on a present node, or on any reason other than connecting and stopped, such as
    // the no-daemon reason. "Stopped" is waited out too, because the new process may not hold the
    // lock yet.
    if (status.present || (status.reason != kPwcamReasonConnecting && status.reason != kPwcamReasonStopped)) break;
    platform::SleepMs(kPollMs);
  } while (platform::TickMs() - start < kFirstReportWaitMs);
  PrintStatus(status);
  return status;
}

void WatchVirtualCamera(std::atomic<int32_t>* present) {
  std::thread([present] {
    for (;;) {
      // The thread never ends, so *present must stay valid for the rest of the process.
      present->store(VirtualCameraState().present ? 1 : 0);
      platform::SleepMs(kWatchIntervalMs);
    }
  }).detach();
}

}  // namespace pwcam
