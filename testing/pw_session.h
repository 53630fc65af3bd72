// A private PipeWire session for tests and benchmarks: `pipewire` and
// `wireplumber` as child processes in a runtime folder of their own, so
// nothing meets the user's desktop session. WirePlumber runs without D-Bus:
// a small config switches its ALSA, V4L2, libcamera and Bluetooth monitors
// and the flatpak portal check off. The constructor points this process's
// environment (XDG_RUNTIME_DIR, XDG_CONFIG_HOME) at the session, so every
// program started afterwards joins it. Children are stopped by PID, also
// when a test fails half-way (destructor).
//
// Browsers reach cameras through the desktop portal instead: for them the
// session also runs a private session D-Bus, the permission store and
// xdg-desktop-portal, and WirePlumber keeps its portal check, which grants
// the portal's clients the camera nodes.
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

  // ownGroup: the child leads a process group of its own, and Terminate and
  // Kill signal the whole group (a browser with its helper processes).
  bool Start(const std::vector<std::string>& argv, const std::string& outputPath, bool ownGroup = false);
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
  void Signal(int sig);
  pid_t pid_ = -1;
  bool ownGroup_ = false;
  int exitCode_ = -1;
  std::string outputPath_;
};

// Runs a program to its end under a time-out (the child is killed when it
// runs over); its standard output in *out. The exit code, -2 on time-out.
int RunCommand(const std::vector<std::string>& argv, int timeoutMs, std::string* out = nullptr);

// What the session offers besides PipeWire's own socket.
enum class SessionBus {
  kNone,    // no D-Bus; WirePlumber's portal check off
  kPortal,  // a session D-Bus, the permission store and the desktop portal
};

class PwSession {
 public:
  explicit PwSession(SessionBus bus = SessionBus::kNone);
  ~PwSession();
  PwSession(const PwSession&) = delete;
  PwSession& operator=(const PwSession&) = delete;

  // Each waits (bounded) until the daemon answers.
  bool StartPipeWire();
  bool StartWirePlumber();
  // With SessionBus::kPortal the bus comes first: PipeWire and WirePlumber
  // look for the portal and the permission store on it.
  bool Start();
  // SIGKILL to the daemon (WirePlumber ends with it).
  void KillPipeWire();
  void Stop();

  // pw-dump's JSON, "" when it fails.
  std::string Dump() const;
  // Waits until pw-dump shows a node with node.name = name.
  bool WaitForNode(const std::string& name, int timeoutMs);

  // SessionBus::kPortal only. The session D-Bus and the permission store.
  bool StartBus();
  // Stores the camera as allowed for appId, so that the portal never asks
  // ("" is the id of every program that runs unsandboxed).
  bool AllowCamera(const std::string& appId);
  // The desktop portal. Start it once the camera node is up: portal 1.16
  // was seen to keep IsCameraPresent false for a node that came after it.
  bool StartPortal();
  // The address programs of the session find in DBUS_SESSION_BUS_ADDRESS.
  std::string BusAddress() const;

  const std::string& dir() const { return dir_; }

 private:
  // Waits until a program owns name on the session bus.
  bool WaitForBusName(const std::string& name, ChildProcess& owner);

  SessionBus bus_;
  std::string dir_;
  ChildProcess dbus_;
  ChildProcess permissionStore_;
  ChildProcess portal_;
  ChildProcess pipewire_;
  ChildProcess wireplumber_;
  int runs_ = 0;
};

std::string BinDir();

}  // namespace test_support
