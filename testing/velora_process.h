// A real Velora process for end-to-end tests: its own data folder, test
// cameras, console output captured to a file, and the console and frame bus
// read from outside as a user's browser and a capturing application would.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct BusFrame {
  uint64_t frameNo = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;
};

class VeloraProcess {
 public:
  VeloraProcess();
  // A later run in an earlier run's data folder (which that run removes).
  explicit VeloraProcess(const std::string& dataRoot);
  ~VeloraProcess();

  // env: extra variables (BEAUTY_TEST_CAMERA and so on); args: command line.
  bool Start(const std::map<std::string, std::string>& env, const std::vector<std::string>& args = {});
  // Waits until the console output contains text; false after timeoutMs.
  bool WaitForOutput(const std::string& text, int timeoutMs = 60000);
  // SIGTERM, then the exit code (-1 when it died of a signal or hung).
  int Terminate(int timeoutMs = 30000);
  // The exit code once the process ends by itself.
  int WaitForExit(int timeoutMs);
  // Sends a signal at once, whatever the process is doing.
  void Signal(int sig);

  // User plus system CPU time of the ended process.
  double cpuSeconds() const { return cpuSeconds_; }
  // User plus system CPU time of the running process so far (clock-tick
  // resolution); -1 when it does not run.
  double CpuSecondsSoFar() const;

  std::string Output() const;
  std::string Log() const;
  size_t CountInOutput(const std::string& text) const;
  const std::string& dataRoot() const { return root_; }
  const std::string& busName() const { return busName_; }
  // The bus header's alive flag; -1 when the bus cannot be opened.
  int BusAlive() const;

  // The console's port from its start-up line; 0 before it.
  int ConsolePort() const;
  // Plain GET on the console; the whole answer with headers.
  std::string HttpGet(const std::string& target) const;
  // A member of /api/state as a number; INT32_MIN when absent.
  int StateValue(const std::string& member) const;

  // The newest complete frame on the bus, waiting up to timeoutMs for one
  // with a frame number above afterFrameNo.
  bool ReadBusFrame(BusFrame* frame, uint64_t afterFrameNo = 0, int timeoutMs = 30000);

 private:
  std::string root_;
  bool ownsRoot_;
  std::string busName_;
  std::string outputPath_;
  pid_t pid_ = -1;
  double cpuSeconds_ = 0;
};

}  // namespace test_support
