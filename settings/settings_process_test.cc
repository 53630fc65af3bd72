// Settings behaviour across a real process end: the exit handlers and a kill
// in the middle of writing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/clock.h"

namespace settings {

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SettingsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velora_settings_proc_XXXXXX";
    root_ = mkdtemp(pattern);
    params_ = root_ + "/Velora/params.ini";
    const char* bin = std::getenv("VELORA_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    child_ = std::string(bin) + "/settings_child";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Only the forked child sets LOCALAPPDATA, so the helper writes under root_ and the test
  // process's own environment stays as it was. _exit(127) keeps a failed exec from running the
  // rest of the test inside the child.
  pid_t Spawn(const char* mode) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("LOCALAPPDATA", root_.c_str(), 1);
      execl(child_.c_str(), child_.c_str(), mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  std::string root_, params_, child_;
};

TEST_F(SettingsProcessTest, ChangeShortlyBeforeExitIsWritten) {
  // The helper exits about 100 ms after its change, before the 500 ms rest has passed, so this
  // file can only come from the exit handlers.
  pid_t pid = Spawn("exit-after-change");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(params_), "version=1\nsmooth=62\nwhiten=42\nruddy=28\nsharpen=20\non=0\nfill=1\n");
}

TEST_F(SettingsProcessTest, FailingWritesAreLoggedOnce) {
  // A non-empty directory named params.ini makes the final rename fail on each of the three
  // writes.
  fs::create_directories(params_ + "/in-the-way");
  pid_t pid = Spawn("three-writes");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = ReadFile(root_ + "/Velora/Velora.log");
  const std::string line = "] 参数保存失败：" + params_ + "（rename to " + params_ + ": Is a directory）\r\n";
  size_t count = 0;
  // Every occurrence is counted, because only the first failure of the run may be logged.
  for (size_t pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1)) ++count;
  EXPECT_EQ(count, 1u) << log;
}

TEST_F(SettingsProcessTest, KillWhileWritingNeverLeavesBrokenFile) {
  // Only a whole file exactly as the helper writes it matches; a truncated or mixed file does not.
  const std::regex complete("version=1\nsmooth=\\d+\nwhiten=\\d+\nruddy=\\d+\nsharpen=\\d+\non=[01]\nfill=[01]\n");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = Spawn("write-loop");
    ASSERT_GT(pid, 0);
    // Wait for the first complete write, then let it run a varying while.
    uint64_t start = platform::TickMs();
    while (!fs::exists(params_) && platform::TickMs() - start < 20000) platform::SleepMs(1);
    // Kill delays cycle through 5 to 44 ms; round 6, for example, waits 5 + 42 % 40 = 7 ms.
    platform::SleepMs(static_cast<uint32_t>(5 + (round * 7) % 40));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The file seen before the kill must survive it, and whatever is there must be one complete
    // write.
    ASSERT_TRUE(fs::exists(params_));
    EXPECT_TRUE(std::regex_match(ReadFile(params_), complete)) << ReadFile(params_);
  }
}

}  // namespace

}  // namespace settings
