/*
 * Exercises EnsureVcamRegistered and IsVcamRegistered end to end inside a temporary folder, with
 * stdin swapped for /dev/null or a pseudo-terminal and stdout captured in a file. The fixture's
 * Register writes the filter's class key directly, Ensure runs one call with the swapped
 * descriptors and restores them, and the tests then compare the captured console text, the
 * application log and the registry state. AnswerOnTheTerminal runs its cases in order within one
 * fixture, so the "n" case must come first, while nothing is registered yet.
 */
#include "vcamreg/vcamreg.h"

#include <fcntl.h>
#include <string.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/com/registry.h"
#include "platform/folders.h"

namespace vcamreg {

namespace {

// The tests treat this as the class key that vcamreg reads and that registration writes.
constexpr char kServerKey[] = "CLSID\\{7F3A9C10-2B44-4E8A-9D31-5C0E6A1F8B22}\\InprocServer32";

// Runs with a temporary registry and data folder, and with standard input
// and output replaced for the duration of one call.
class VcamRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so dir holds the created folder's name
    // afterwards.
    char dir[] = "/tmp/velora_vcamreg_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // Both variables point at the temporary folder, so the registry and log this code writes start
    // empty in each test; GLOWLENS_NOASK is cleared so the prompt is not skipped by accident.
    setenv("XDG_CONFIG_HOME", dir, 1);
    setenv("LOCALAPPDATA", dir, 1);
    unsetenv("GLOWLENS_NOASK");
    // Copies of the real descriptors, restored after each Ensure and again in TearDown.
    savedIn_ = dup(STDIN_FILENO);
    savedOut_ = dup(STDOUT_FILENO);
  }
  void TearDown() override {
    dup2(savedIn_, STDIN_FILENO);
    dup2(savedOut_, STDOUT_FILENO);
    close(savedIn_);
    close(savedOut_);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("LOCALAPPDATA");
    unsetenv("GLOWLENS_NOASK");
    std::filesystem::remove_all(dir_);
  }

  void Register(const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, kServerKey, &key), ERROR_SUCCESS);
    // The size includes the terminating NUL of the string.
    RegSetValueEx(key, "", REG_SZ, path.c_str(), static_cast<DWORD>(path.size() + 1));
    RegCloseKey(key);
  }

  // Calls EnsureVcamRegistered with stdin from `input` and stdout to a file.
  bool Ensure(int input, std::string* console) {
    std::string outPath = dir_ + "/console.txt";
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(input, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    close(out);
    bool result = EnsureVcamRegistered();
    // Flushes before stdout is restored, otherwise buffered text would go to the real terminal
    // instead of console.txt.
    std::fflush(stdout);
    dup2(savedIn_, STDIN_FILENO);
    dup2(savedOut_, STDOUT_FILENO);
    *console = ReadFile(outPath);
    return result;
  }

  // Returns an empty string when no log file was created, which the no-op tests rely on.
  std::string AppLog() { return ReadFile(dir_ + "/Velora/Velora.log"); }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  int savedIn_ = -1, savedOut_ = -1;
};

TEST_F(VcamRegTest, RegisteredFromThisFolderNeedsNothing) {
  EXPECT_FALSE(IsVcamRegistered());
  Register(VcamLibraryPath());
  EXPECT_TRUE(IsVcamRegistered());
  std::string console;
  // /dev/null is not a terminal, so any prompt would count as no; here the path already matches
  // and no prompt is reached.
  int devnull = open("/dev/null", O_RDONLY);
  EXPECT_TRUE(Ensure(devnull, &console));
  close(devnull);
  EXPECT_EQ(console, "");
  EXPECT_EQ(AppLog(), "");
}

// The library registered through a symbolic link to this folder is the
// same file: no prompt.
TEST_F(VcamRegTest, RegisteredThroughASymbolicLinkCountsAsThisFolder) {
  const std::string link = dir_ + "/linked";
  // The registered path goes through the link, but resolving it gives the library next to the
  // program.
  std::filesystem::create_directory_symlink(platform::ExeDir(), link);
  Register(link + "/glowlens.so");
  std::string console;
  int devnull = open("/dev/null", O_RDONLY);
  EXPECT_TRUE(Ensure(devnull, &console));
  close(devnull);
  EXPECT_EQ(console, "");
  EXPECT_EQ(AppLog(), "");
}

// A key pointing elsewhere satisfies IsVcamRegistered but not EnsureVcamRegistered, which then
// reaches the GLOWLENS_NOASK switch.
TEST_F(VcamRegTest, RegisteredFromAnotherFolderWithNoAskGivesTheTwoSkipLines) {
  Register("/elsewhere/glowlens.so");
  EXPECT_TRUE(IsVcamRegistered());  // the key exists; the path is not compared here
  setenv("GLOWLENS_NOASK", "1", 1);
  std::string console;
  int devnull = open("/dev/null", O_RDONLY);
  EXPECT_FALSE(Ensure(devnull, &console));
  close(devnull);
  EXPECT_EQ(console, "[!] 虚拟摄像头未注册（已跳过自动注册）\n");
  std::string log = AppLog();
  EXPECT_NE(log.find("] vcam 未注册，GLOWLENS_NOASK=1，跳过询问与注册\r\n"), std::string::npos) << log;
}

// Nothing is registered, and isatty fails on /dev/null, so the skip branch runs without waiting
// for the prompt timeout.
TEST_F(VcamRegTest, NoTerminalCountsAsNoAtOnce) {
  std::string console;
  int devnull = open("/dev/null", O_RDONLY);
  EXPECT_FALSE(Ensure(devnull, &console));
  close(devnull);
  // The line gives the command that registers the library next to the program.
  EXPECT_EQ(console, "[!] 已跳过虚拟摄像头注册，可随时在终端运行 " + platform::ExeDir() + "/regsvr32 " + VcamLibraryPath() + "\n");
  EXPECT_NE(AppLog().find("] vcam 注册：用户选择跳过\r\n"), std::string::npos);
  EXPECT_FALSE(IsVcamRegistered());
}

TEST_F(VcamRegTest, AnswerOnTheTerminal) {
  struct Case {
    const char* answer;
    bool registered;
  } cases[] = {{"n\n", false}, {"y\n", true}};
  for (const Case& c : cases) {
    int master = -1, slave = -1;
    // The slave end is a terminal, so AskUser prints the prompt and reads the answer already
    // queued on the master end.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The answer is written before the call, so the read returns at once instead of waiting out
    // the 30-second timeout.
    ASSERT_EQ(write(master, c.answer, strlen(c.answer)), static_cast<ssize_t>(strlen(c.answer)));
    std::string console;
    EXPECT_EQ(Ensure(slave, &console), c.registered) << c.answer;
    close(slave);
    close(master);
    EXPECT_NE(console.find("澄映 · 首次运行"), std::string::npos);
    EXPECT_EQ(IsVcamRegistered(), c.registered);
    if (c.registered) {
      EXPECT_NE(console.find("[i] 虚拟摄像头已注册完成\n"), std::string::npos) << console;
      EXPECT_NE(AppLog().find("] vcam 提权注册：成功\r\n"), std::string::npos);
      // Registered through regsvr32 from the library next to the program.
      HKEY key = nullptr;
      ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, kServerKey, KEY_READ, &key), ERROR_SUCCESS);
      std::string path;
      DWORD type = 0;
      // 1038 matches the byte limit vcamreg uses when it reads the same value.
      RegQueryString(key, "", &path, &type, 1038);
      RegCloseKey(key);
      // Compared with the canonical path because registration stores the resolved path of the
      // library.
      EXPECT_EQ(path, std::filesystem::canonical(VcamLibraryPath()).string());
    } else {
      EXPECT_NE(console.find("[!] 已跳过虚拟摄像头注册"), std::string::npos);
    }
  }
}

}  // namespace

}  // namespace vcamreg
