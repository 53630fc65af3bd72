// Runs the real Velora with BEAUTY_CRASH_TEST=1 and checks what the crash
// leaves behind: the console lines, death by SIGSEGV, the nine-line report,
// the log lines, and a minidump that lldb opens on the crashing thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/version.h"

namespace fs = std::filesystem;

namespace {

// Returns the file's bytes; it is used for the report and for the log, which has a BOM and CRLF
// line endings.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keeps the files whose name ends in suffix and is longer than it, so a file named just ".txt" is
// skipped. The names are sorted so that back() is the last one by name, and a missing folder gives
// an empty list instead of an exception from directory_iterator.
std::vector<fs::path> FilesEndingIn(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> files;
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// pid stays -1 when the pipe cannot be made; status is the raw value from waitpid, to be read with
// the W macros.
struct ChildResult {
  pid_t pid = -1;
  int status = 0;
  std::string output;
};

// Starts the program with extra environment entries, without a core file,
// and collects its standard output.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& env) {
  // In the child, standard output goes to the pipe and both pipe ends are closed. RLIMIT_CORE is
  // set to 0 so the SIGSEGV writes no core file, the entries are added with putenv, and the
  // program is run with no arguments. Exit code 127 means exec failed. Standard error is
  // inherited, not captured.
  ChildResult r;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return r;
  r.pid = fork();
  if (r.pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must close its write end, or the read loop would never see end of file after the
  // child dies.
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) r.output.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  waitpid(r.pid, &r.status, 0);
  return r;
}

// Captures standard output only; the command's exit status is ignored.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

bool HaveLldb() { return std::system("command -v lldb >/dev/null 2>&1") == 0; }

class CrashSelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("VELORA_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "VELORA_BIN_DIR is set by the test registration";
    velora_ = fs::path(bin) / "Velora";
    char pattern[] = "/tmp/velora_selftest_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path velora_;
  fs::path root_;
};

// The crash handler writes its files and then lets the process die of the original signal, so a
// normal exit fails here.
TEST_F(CrashSelfTest, AccessViolationLeavesReportLogAndADumpLldbOpens) {
  ChildResult r = RunChild(velora_.string(), {"BEAUTY_CRASH_TEST=1", "LOCALAPPDATA=" + root_.string()});
  ASSERT_GT(r.pid, 0);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << ", output: " << r.output;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV) << "the process dies of its signal";
  fs::path crashes = root_ / "Velora" / "crashes";
  // The crash is told on the console once, naming where its files went.
  const std::string told = std::string("[i] ") + kVersionText + "\n[i] 崩溃自检：2 秒后主动触发访问违例\n" +
                           "[!] 程序崩溃，诊断文件已写入：" + crashes.string() + "/crash_";
  EXPECT_EQ(r.output.rfind(told, 0), 0u) << r.output;
  // Exactly three lines are printed: the version, the self-test notice and the crash line.
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 3) << r.output;
  std::vector<fs::path> reports = FilesEndingIn(crashes, ".txt");
  std::vector<fs::path> dumps = FilesEndingIn(crashes, ".dmp");
  // The vectored and the unhandled dump share one base path within a second.
  ASSERT_GE(reports.size(), 1u);
  ASSERT_LE(reports.size(), 2u);
  ASSERT_EQ(dumps.size(), reports.size());
  std::string pid = std::to_string(r.pid);
  EXPECT_NE(reports.back().filename().string().find("_pid" + pid + ".txt"), std::string::npos);

  std::string report = ReadFile(reports.back());
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 9) << report;
  EXPECT_NE(report.find("reason    : unhandled exception\nexception : 0xC0000005\naddress   : "), std::string::npos)
      << report;
  EXPECT_NE(report.find("\npid       : " + pid + "\n"), std::string::npos) << report;
  // The address is the 16 characters after the 12-character label "address   : ".
  std::string address = report.substr(report.find("address   : ") + 12, 16);

  std::string log = ReadFile(root_ / "Velora" / "Velora.log");
  // The log begins with a UTF-8 byte order mark and then the bracket of its first time stamp.
  EXPECT_EQ(log.rfind("\xEF\xBB\xBF[", 0), 0u);
  EXPECT_NE(log.find(std::string("] ==== 启动 ") + kVersionText + " ====\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] 崩溃自检：即将主动触发访问违例\r\n"), std::string::npos) << log;
  // The log names the report's path without its extension, the base path shared by the .txt and
  // .dmp files.
  std::string dumped = "崩溃已转储：code=0xC0000005 addr=" + address + " → " + fs::path(reports.back()).replace_extension().string();
  EXPECT_NE(log.find(dumped), std::string::npos) << log;

  // All file checks have already run by this point; only opening the dump needs lldb.
  if (!HaveLldb()) GTEST_SKIP() << "lldb is not installed (apt-get install lldb): the dump was not opened";
  // --batch runs the two commands and exits, --no-lldbinit ignores user settings, and -c loads the
  // minidump as a core file.
  std::string out = RunCommand("lldb --batch --no-lldbinit -c '" + dumps.back().string() +
                               "' -o 'thread list' -o 'bt' 2>&1");
  EXPECT_NE(out.find("was loaded"), std::string::npos) << out;
  // The selected thread is #1 and its tid equals the pid, so the crash happened on the main
  // thread.
  EXPECT_NE(out.find("* thread #1: tid = " + pid + ","), std::string::npos) << out;
  EXPECT_NE(out.find("stop reason = signal SIGSEGV"), std::string::npos) << out;
  EXPECT_NE(out.find("Velora`main"), std::string::npos) << "the crashing frame is symbolised: " << out;
}

}  // namespace
