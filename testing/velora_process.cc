/*
 * Starts the Velora executable as a child process for end-to-end tests and reads back what it
 * shows: its console output file, its log, its HTTP console on the loopback port it prints, and
 * frames from a shared-memory frame bus whose name is unique per object. Start forks the program
 * with a fixed set of test variables that callers can override. The wait, terminate and read
 * helpers poll with short pauses and clear pid_ once the child is reaped. The destructor kills a
 * running child, removes a data root the object made, and unlinks the bus.
 */
#include "testing/velora_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "framebus/framebus_reader.h"

namespace test_support {

namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The start of the console line Velora prints once its console is up; the port number follows it
// directly.
constexpr char kConsoleLine[] = "[i] 控制台：http://127.0.0.1:";

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

namespace {

// Each run gets a bus of its own, so runs of the tests side by side, or a
// Velora the user has running, never read each other's frames.
std::string UniqueBusName() {
  // The PID keeps names apart across test processes, and the counter keeps them apart between
  // objects in one process.
  static int counter = 0;
  return "/VeloraE2E." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

}  // namespace

VeloraProcess::VeloraProcess() : ownsRoot_(true), busName_(UniqueBusName()) {
  char pattern[] = "/tmp/velora_e2e_XXXXXX";
  root_ = mkdtemp(pattern);
  outputPath_ = root_ + "/console.txt";
}

// The caller owns this data root, so it is kept. The object's address in the console file name
// lets several objects share one root.
VeloraProcess::VeloraProcess(const std::string& dataRoot)
    : root_(dataRoot), ownsRoot_(false), busName_(UniqueBusName()) {
  outputPath_ = root_ + "/console." + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".txt";
}

VeloraProcess::~VeloraProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (ownsRoot_) fs::remove_all(root_);
  shm_unlink(busName_.c_str());
}

bool VeloraProcess::Start(const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
  const char* bin = getenv("VELORA_BIN_DIR");
  if (!bin) return false;
  const std::string velora = std::string(bin) + "/Velora";
  // Defaults for every run. Entries in env override them, and only the child's environment
  // receives them.
  std::map<std::string, std::string> vars = {
      {"LOCALAPPDATA", root_}, {"XDG_CONFIG_HOME", root_ + "/config"}, {"GLOWLENS_NOASK", "1"},
      {"BEAUTY_NOOPEN", "1"},  {"BEAUTY_GPU", "cpu"}, {"BEAUTY_TEST_FRAMEBUS", busName_},
      // velora-pwcam outlives Velora: only tests that stop it themselves start it.
      {"BEAUTY_NOPWCAM", "1"},
  };
  for (const auto& [k, v] : env) vars[k] = v;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    int fd = open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(velora.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(velora.c_str(), argv.data());
    _exit(127);
  }
  return true;
}

std::string VeloraProcess::Output() const { return ReadWhole(outputPath_); }
std::string VeloraProcess::Log() const { return ReadWhole(root_ + "/Velora/Velora.log"); }

// Counts matches that do not overlap, since each search resumes after the previous match: "aa" in
// "aaaa" counts 2, not 3.
size_t VeloraProcess::CountInOutput(const std::string& text) const {
  const std::string out = Output();
  size_t count = 0;
  for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + text.size())) ++count;
  return count;
}

// If the child exits during the wait, the output is checked once more and that answer is final.
// pid_ is cleared there, so a later WaitForExit returns -1 and records no CPU time.
bool VeloraProcess::WaitForOutput(const std::string& text, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (Output().find(text) != std::string::npos) return true;
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return Output().find(text) != std::string::npos;
    }
    Pause(50);
  }
  return false;
}

// wait4 reports the reaped child's total CPU time, kept in cpuSeconds_. The result is -1 for a
// signal, a time-out or no child alike.
int VeloraProcess::WaitForExit(int timeoutMs) {
  if (pid_ <= 0) return -1;
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    int status = 0;
    rusage usage{};
    if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
      pid_ = -1;
      cpuSeconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    Pause(20);
  }
  return -1;
}

// Only while the child runs: 150 utime plus 50 stime ticks at 100 per second give 2.0 s. Once it
// is reaped the result is -1.
double VeloraProcess::CpuSecondsSoFar() const {
  if (pid_ <= 0) return -1;
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid_) + "/stat");
  // Fields after the command name, which ends in the last ')': state is
  // field 3, utime and stime are fields 14 and 15.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int VeloraProcess::Terminate(int timeoutMs) {
  if (pid_ <= 0) return -1;
  // Signals start the orderly shutdown once the frame loop runs, which is
  // right after the console line.
  WaitForOutput(kConsoleLine);
  // WaitForOutput may have reaped a child that exited before printing the line.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return WaitForExit(timeoutMs);
}

void VeloraProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

// The alive field of the bus header, or -1 when the bus cannot be opened.
int VeloraProcess::BusAlive() const {
  framebus::FrameBusReader reader(busName_);
  if (!reader.Open()) return -1;
  return static_cast<int>(reader.Header().alive);
}

// atoi reads the digits after the marker and stops at the first non-digit; 0 when the line has not
// appeared.
int VeloraProcess::ConsolePort() const {
  const std::string marker = kConsoleLine;
  const std::string out = Output();
  size_t pos = out.find(marker);
  return pos == std::string::npos ? 0 : std::atoi(out.c_str() + pos + marker.size());
}

// Sends one HTTP/1.1 GET and returns the raw answer, headers included, read until recv returns 0
// or fails. Empty when no port is known or the connect fails.
std::string VeloraProcess::HttpGet(const std::string& target) const {
  const int port = ConsolePort();
  if (port <= 0) return {};
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[65536];
    ssize_t n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  close(s);
  return answer;
}

// Reads the integer after the first "member": in the raw answer. INT_MIN when the key is absent,
// so a real 0 stays distinct.
int VeloraProcess::StateValue(const std::string& member) const {
  const std::string body = HttpGet("/api/state");
  const std::string key = "\"" + member + "\":";
  size_t pos = body.find(key);
  return pos == std::string::npos ? INT_MIN : std::atoi(body.c_str() + pos + key.size());
}

bool VeloraProcess::ReadBusFrame(BusFrame* frame, uint64_t afterFrameNo, int timeoutMs) {
  // The section outlives a run: before this run has made it anew (it does so
  // before the console starts), it still holds an earlier run's frames.
  if (!WaitForOutput(kConsoleLine)) return false;
  framebus::FrameBusReader reader(busName_);
  // One slot's worth of payload, the most a single frame can hold.
  std::vector<uint8_t> buffer(framebus::kFrameBusSlotPayloadBytes);
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    // Opening is retried every 20 ms until it succeeds. Only a frame numbered above afterFrameNo
    // is accepted, and info.size bytes of it are copied.
    if (reader.IsOpen() || reader.Open()) {
      framebus::FrameBusFrameInfo info;
      if (reader.ReadNewest(buffer.data(), buffer.size(), &info) == framebus::FrameBusRead::kFrame &&
          info.frameNo > afterFrameNo) {
        frame->frameNo = info.frameNo;
        frame->width = info.width;
        frame->height = info.height;
        frame->bytes.assign(buffer.begin(), buffer.begin() + info.size);
        return true;
      }
    }
    Pause(20);
  }
  return false;
}

}  // namespace test_support
