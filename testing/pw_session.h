// A private PipeWire session for tests and benchmarks: `pipewire` and
// `wireplumber` as child processes in a runtime folder of their own, so
// nothing meets the user's desktop session. WirePlumber runs without D-Bus:
// a small config switches its ALSA, V4L2, libcamera and Bluetooth monitors
// and the flatpak portal check off. The constructor points this process's
// environment (XDG_RUNTIME_DIR, XDG_CONFIG_HOME) at the session, so every
// program started afterwards joins it. Children are stopped by PID, also
// when a test fails half-way (destructor).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

// One child process with its output in a file.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start(const std::vector<std::string>& argv, const std::string& outputPath);
  bool Running();
  // SIGTERM, then SIGKILL after timeoutMs; the exit code, -1 for a signal.
  int Terminate(int timeoutMs = 5000);
  void Kill();
  // Waits for the process to end by itself; -2 on time-out.
  int WaitForExit(int timeoutMs);
  // User plus system CPU seconds so far (from /proc while it runs).
  double CpuSeconds() const;
  std::string Output() const;
  // Waits until the output holds text; false after timeoutMs.
  bool WaitForOutput(const std::string& text, int timeoutMs);
  pid_t pid() const { return pid_; }

 private:
  int Reap(int options);
  pid_t pid_ = -1;
  int exitCode_ = -1;
  std::string outputPath_;
};

// Runs a program to its end under a time-out (the child is killed when it
// runs over); its standard output in *out. The exit code, -2 on time-out.
int RunCommand(const std::vector<std::string>& argv, int timeoutMs, std::string* out = nullptr);

class PwSession {
 public:
  PwSession();
  ~PwSession();
  PwSession(const PwSession&) = delete;
  PwSession& operator=(const PwSession&) = delete;

  // Each waits (bounded) until the daemon answers.
  bool StartPipeWire();
  bool StartWirePlumber();
  bool Start() { return StartPipeWire() && StartWirePlumber(); }
  // SIGKILL to the daemon (WirePlumber ends with it).
  void KillPipeWire();
  void Stop();

  // pw-dump's JSON, "" when it fails.
  std::string Dump() const;
  // Waits until pw-dump shows a node with node.name = name.
  bool WaitForNode(const std::string& name, int timeoutMs);

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  ChildProcess pipewire_;
  ChildProcess wireplumber_;
  int runs_ = 0;
};

std::string BinDir();

}  // namespace test_support
