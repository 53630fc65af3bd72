/*
 * Runs and stops the private session's programs as child processes, and drives them with short
 * command-line tools. ChildProcess forks a program with its output in a file, and RunCommand wraps
 * one under a time-out to run dbus-send, pw-cli or pw-dump. PwSession's constructor makes a
 * temporary folder, writes the WirePlumber and bus configs into it and repoints this process's
 * environment. Start then brings up the bus programs (kPortal only), PipeWire and WirePlumber in
 * that order, each polling until the program answers or exits. Stop ends them in reverse order,
 * and the destructor removes the folder.
 */
#include "testing/pw_session.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

namespace {

namespace fs = std::filesystem;

// Time limits in milliseconds: a daemon's whole start, the pause between polls, and one helper
// command's run.
constexpr int kDaemonStartMs = 15000;
constexpr int kPollMs = 50;
constexpr int kCommandMs = 10000;

// With these monitors off, no ALSA, V4L2 or libcamera device of the machine enters the session.
constexpr char kMonitorsConfig[] =
    "alsa_monitor.enabled = false\n"
    "v4l2_monitor.enabled = false\n"
    "libcamera_monitor.enabled = false\n";
// Without a session bus the portal check would make WirePlumber exit.
constexpr char kNoPortalConfig[] = "default_access.properties[\"enable-flatpak-portal\"] = false\n";
constexpr char kBluetoothConfig[] = "bluez_monitor.enabled = false\n";

// A session bus that activates nothing: every program on it is a child of
// the session, stopped by PID.
constexpr char kBusConfigHead[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n";
constexpr char kBusConfigTail[] = "</busconfig>\n";

// Fixed install paths, started directly by the session since its bus activates nothing; the names
// are what WaitForBusName polls for.
constexpr char kPermissionStoreProgram[] = "/usr/libexec/xdg-permission-store";
constexpr char kPermissionStoreName[] = "org.freedesktop.impl.portal.PermissionStore";
constexpr char kPortalProgram[] = "/usr/libexec/xdg-desktop-portal";
constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A missing or unreadable file gives an empty string, which callers treat as no output yet.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A name with a slash is used as it is. Other names are looked up in three fixed folders rather
// than PATH, and a name found in none comes back unchanged, so execv fails and the child exits
// with 127.
std::string FindInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

}  // namespace

// Folder of the built programs, from VELORA_BIN_DIR; the current folder when it is unset.
std::string BinDir() {
  const char* d = std::getenv("VELORA_BIN_DIR");
  return d ? d : ".";
}

// Any earlier child is killed and reaped first, so one object never holds two processes. argv must
// not be empty, since argv[0] names the program.
bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& outputPath, bool ownGroup) {
  Kill();
  outputPath_ = outputPath;
  ownGroup_ = ownGroup;
  const std::string program = FindInPath(argv[0]);
  pid_ = fork();
  if (pid_ < 0) return false;
  // Both sides set the group, so that no signal meets the child before it.
  if (ownGroup && pid_ > 0) setpgid(pid_, pid_);
  if (pid_ == 0) {
    if (ownGroup) setpgid(0, 0);
    // In the child, stdout and stderr both go to a file truncated on each start, and stdin reads
    // /dev/null so nothing waits on a terminal.
    const int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    _exit(127);
  }
  return true;
}

// Returns the exit code once waitpid reports the child, -1 when a signal ended it, and -2 when
// waitpid does not report it (e.g. WNOHANG with the child still running). After reaping, pid_ is
// -1 and later calls return the stored code.
int ChildProcess::Reap(int options) {
  if (pid_ <= 0) return exitCode_;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, options);
  if (r != pid_) return -2;
  pid_ = -1;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exitCode_;
}

// A child that has already ended is reaped here, so Running also records its exit code.
bool ChildProcess::Running() { return pid_ > 0 && Reap(WNOHANG) == -2; }

// Polls every 10 ms. With timeoutMs 25 it checks at 0, 10, 20 and 30 ms and then returns -2, so
// the wait can run one step past the limit.
int ChildProcess::WaitForExit(int timeoutMs) {
  for (int waited = 0; pid_ > 0; waited += 10) {
    if (Reap(WNOHANG) != -2) break;
    if (waited >= timeoutMs) return -2;
    Pause(10);
  }
  return exitCode_;
}

// With its own group, the negative PID reaches every member of the group, not just the leader.
void ChildProcess::Signal(int sig) { kill(ownGroup_ ? -pid_ : pid_, sig); }

int ChildProcess::Terminate(int timeoutMs) {
  if (pid_ <= 0) return exitCode_;
  // Kept because reaping sets pid_ to -1, while the group-wide SIGKILL below still needs the
  // leader's PID.
  const pid_t pid = pid_;
  Signal(SIGTERM);
  if (WaitForExit(timeoutMs) == -2) Kill();
  // Helpers of the group that outlived their leader.
  if (ownGroup_) kill(-pid, SIGKILL);
  return exitCode_;
}

// A child ended this way reports -1, whatever status waitpid gave.
void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  Signal(SIGKILL);
  Reap(0);
  exitCode_ = -1;
}

// The process name in /proc stat may hold spaces or parentheses, so parsing starts two characters
// after the last ')'. Ticks are divided by the clock-tick rate: 250 ticks at 100 per second give
// 2.5 s. Once the child is reaped the result is 0.
double ChildProcess::CpuSeconds() const {
  if (pid_ <= 0) return 0;
  std::string stat = ReadWhole("/proc/" + std::to_string(pid_) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime is 14, stime 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string ChildProcess::Output() const { return ReadWhole(outputPath_); }

// Rereads the whole file on each poll; the check after the loop catches text written during the
// last pause.
bool ChildProcess::WaitForOutput(const std::string& text, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += kPollMs) {
    if (Output().find(text) != std::string::npos) return true;
    Pause(kPollMs);
  }
  return Output().find(text) != std::string::npos;
}

// Output goes to a fresh temporary file that is removed afterwards, so *out holds stderr too. On
// time-out the child is killed, and -2 comes back with whatever it wrote so far. A failed fork
// gives -1.
int RunCommand(const std::vector<std::string>& argv, int timeoutMs, std::string* out) {
  char pattern[] = "/tmp/velora_cmd_XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd >= 0) close(fd);
  ChildProcess child;
  if (!child.Start(argv, pattern)) return -1;
  int code = child.WaitForExit(timeoutMs);
  if (code == -2) child.Kill();
  if (out) *out = child.Output();
  unlink(pattern);
  return code;
}

// The setenv calls change this whole process's environment, so every program started afterwards
// uses this folder. Clearing PIPEWIRE_REMOTE and PIPEWIRE_RUNTIME_DIR leaves XDG_RUNTIME_DIR to
// locate the socket.
PwSession::PwSession(SessionBus bus) : bus_(bus) {
  char pattern[] = "/tmp/velora_pw_XXXXXX";
  dir_ = mkdtemp(pattern);
  const std::string config = dir_ + "/config/wireplumber";
  fs::create_directories(config + "/main.lua.d");
  fs::create_directories(config + "/bluetooth.lua.d");
  // After the packaged 50-*.lua settings, before their 90-enable-all.lua.
  WriteWhole(config + "/main.lua.d/60-velora-test.lua",
             std::string(kMonitorsConfig) + (bus == SessionBus::kNone ? kNoPortalConfig : ""));
  WriteWhole(config + "/bluetooth.lua.d/60-velora-test.lua", kBluetoothConfig);
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  unsetenv("PIPEWIRE_REMOTE");
  unsetenv("PIPEWIRE_RUNTIME_DIR");
  if (bus == SessionBus::kNone) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return;
  }
  // The bus listens on a socket inside the session folder, the same address BusAddress hands to
  // clients.
  WriteWhole(dir_ + "/bus.conf",
             std::string(kBusConfigHead) + "  <listen>unix:path=" + dir_ + "/bus</listen>\n" + kBusConfigTail);
  setenv("DBUS_SESSION_BUS_ADDRESS", BusAddress().c_str(), 1);
  // The permission store keeps its tables here.
  setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
}

// Children are stopped before their sockets and logs are removed; errors from the removal are
// ignored.
PwSession::~PwSession() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// With kNone no bus starts. The portal is never started here, because StartPortal must wait for
// the camera node.
bool PwSession::Start() {
  if (bus_ == SessionBus::kPortal && !StartBus()) return false;
  return StartPipeWire() && StartWirePlumber();
}

std::string PwSession::BusAddress() const { return "unix:path=" + dir_ + "/bus"; }

// Asks the bus daemon whether name has an owner, until the deadline passes or owner exits. A
// dbus-send that fails, for instance before the bus listens, counts as not yet.
bool PwSession::WaitForBusName(const std::string& name, ChildProcess& owner) {
  const std::vector<std::string> ask = {"dbus-send", "--session", "--print-reply", "--reply-timeout=2000",
                                        "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus.NameHasOwner", "string:" + name};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDaemonStartMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!owner.Running()) return false;
    std::string out;
    if (RunCommand(ask, kCommandMs, &out) == 0 && out.find("boolean true") != std::string::npos) return true;
    Pause(kPollMs);
  }
  return false;
}

// The permission store is started only after the bus answers, since it registers its name on that
// bus.
bool PwSession::StartBus() {
  if (bus_ != SessionBus::kPortal) return false;
  if (!dbus_.Start({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork"}, dir_ + "/dbus.log") ||
      !WaitForBusName("org.freedesktop.DBus", dbus_))
    return false;
  return permissionStore_.Start({kPermissionStoreProgram}, dir_ + "/permission-store.log") &&
         WaitForBusName(kPermissionStoreName, permissionStore_);
}

// Writes the camera entry of the devices table for appId; true only when dbus-send exits with 0.
bool PwSession::AllowCamera(const std::string& appId) {
  return RunCommand({"dbus-send", "--session", "--print-reply", std::string("--dest=") + kPermissionStoreName,
                     "/org/freedesktop/impl/portal/PermissionStore",
                     std::string(kPermissionStoreName) + ".SetPermission", "string:devices", "boolean:true",
                     "string:camera", "string:" + appId, "array:string:yes"},
                    kCommandMs) == 0;
}

// The portal offers its Camera interface only where a backend declares the
// access dialog; xdg-desktop-portal-gtk does (the portal falls back to it on
// any desktop). The backend itself never runs: the stored permission answers
// before any dialog.
bool PwSession::StartPortal() {
  // False at once without kPortal; otherwise true only once the portal owns its name on the bus.
  return bus_ == SessionBus::kPortal &&
         portal_.Start({kPortalProgram}, dir_ + "/portal.log") && WaitForBusName(kPortalName, portal_);
}

// Each start gets a new log number, so the log of a run ended by KillPipeWire stays for
// inspection. pw-cli info 0 succeeding means the daemon accepts clients.
bool PwSession::StartPipeWire() {
  ++runs_;
  if (!pipewire_.Start({"pipewire"}, dir_ + "/pipewire." + std::to_string(runs_) + ".log")) return false;
  for (int waited = 0; waited < kDaemonStartMs; waited += kPollMs) {
    if (!pipewire_.Running()) return false;
    if (RunCommand({"pw-cli", "info", "0"}, kCommandMs) == 0) return true;
    Pause(kPollMs);
  }
  return false;
}

// Shares runs_ with the PipeWire start it follows, so both logs of one run carry the same number.
bool PwSession::StartWirePlumber() {
  if (!wireplumber_.Start({"wireplumber"}, dir_ + "/wireplumber." + std::to_string(runs_) + ".log")) return false;
  for (int waited = 0; waited < kDaemonStartMs; waited += kPollMs) {
    if (!wireplumber_.Running()) return false;
    // Its second connection, for the objects it exports, comes once its
    // scripts have loaded.
    if (Dump().find("\"application.name\": \"WirePlumber [export]\"") != std::string::npos) return true;
    Pause(kPollMs);
  }
  return false;
}

// WirePlumber is reaped too, so StartPipeWire and StartWirePlumber can bring both up again.
void PwSession::KillPipeWire() {
  pipewire_.Kill();
  wireplumber_.Terminate();
}

// Reverse of the start order. Terminate on a child that never started, or has already ended,
// returns at once.
void PwSession::Stop() {
  portal_.Terminate();
  wireplumber_.Terminate();
  pipewire_.Terminate();
  permissionStore_.Terminate();
  dbus_.Terminate();
}

std::string PwSession::Dump() const {
  std::string out;
  return RunCommand({"pw-dump"}, kCommandMs, &out) == 0 ? out : std::string();
}

// The key matches the spacing pw-dump prints between a JSON key and its value.
bool PwSession::WaitForNode(const std::string& name, int timeoutMs) {
  const std::string key = "\"node.name\": \"" + name + "\"";
  // A deadline, not a count of pauses: each pw-dump takes time of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Dump().find(key) != std::string::npos) return true;
    Pause(200);
  }
  return false;
}

}  // namespace test_support
