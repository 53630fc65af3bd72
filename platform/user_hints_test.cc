/*
 * Tests the Linux user hints. No text may point to Windows places, the registration texts must
 * carry the real command, reasons must fit the page and end on a whole UTF-8 character, and the
 * denied hint must name the right device node. The busy hint must name a child that holds a file
 * open, and FindDeviceUser must ignore this process's own handle and paths that do not exist.
 */
#include "platform/user_hints.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/device_users.h"
#include "platform/folders.h"

// Passed to posix_spawnp, so the child gets this process's environment.
extern char** environ;

namespace platform {

namespace {

// Words that send the user to Windows places.
const char* const kWindowsPlaces[] = {".bat", "管理员身份", "设备管理器", "隐私", "regsvr32.exe", "这一步需要管理员权限"};

// Covers every text, including the console, log and reason lines of both camera hints for
// /dev/video0.
std::vector<std::string> AllTexts() {
  std::vector<std::string> texts = {NoCameraBannerBody(), VcamMissingBannerBody(), VcamPromptText(),
                                    VcamSkippedLine(), VcamFailedLine()};
  for (const CameraHint& h : {CameraBusyHint("/dev/video0"), CameraDeniedHint("/dev/video0")}) {
    texts.insert(texts.end(), h.consoleLines.begin(), h.consoleLines.end());
    texts.push_back(h.logLine);
    texts.push_back(h.reason);
  }
  return texts;
}

// Steps back over continuation bytes (10xxxxxx) to the last lead byte, derives the sequence length
// from the lead's high bits, and compares it with the bytes that follow. For example, a lead of
// 0xE5 followed by only one continuation byte gives a length of 3, but size minus i is 2, so the
// result is false.
bool EndsWithWholeCharacter(const std::string& s) {
  if (s.empty()) return true;
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  const unsigned char lead = static_cast<unsigned char>(s[i]);
  const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  return s.size() - i == length;
}

// A `sleep` child whose standard input is `path`: a stand-in for a program
// that holds a camera's device node open.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens path read-only as its standard input before it runs sleep.
    posix_spawn_file_actions_addopen(&actions, 0, path.c_str(), O_RDONLY, 0);
    std::string prog = "sleep", seconds = "30";
    char* argv[] = {prog.data(), seconds.data(), nullptr};
    // On a failed spawn pid_ stays 0, which the test's ASSERT catches.
    if (posix_spawnp(&pid_, "sleep", &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Holder() {
    if (pid_ > 0) {
      // Kill and then reap, so no zombie child outlives the scope.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

std::string TempFile() {
  char path[] = "/tmp/velora_hints_XXXXXX";
  const int fd = mkstemp(path);
  // Only the name is needed, so the descriptor is closed at once. If mkstemp fails, the template
  // itself comes back.
  if (fd >= 0) close(fd);
  return path;
}

TEST(UserHintsTest, NoTextSendsTheUserToWindowsPlaces) {
  for (const std::string& text : AllTexts())
    for (const char* place : kWindowsPlaces) EXPECT_EQ(text.find(place), std::string::npos) << text;
}

TEST(UserHintsTest, RegistrationTextsCarryTheRealCommand) {
  const std::string command = VcamRegisterCommand();
  EXPECT_EQ(command, ExeDir() + "/regsvr32 " + ExeDir() + "/glowlens.so");
  for (const std::string& text : {VcamMissingBannerBody(), VcamPromptText(), VcamSkippedLine(), VcamFailedLine()})
    EXPECT_NE(text.find(command), std::string::npos) << text;
  EXPECT_NE(VcamMissingBannerBody().find(ExeDir() + "/velora-pwcam"), std::string::npos);
}

TEST(UserHintsTest, ReasonsFitThePageAndEndOnAWholeCharacter) {
  // An empty device takes the fallback reason, which must fit the page as well.
  for (const CameraHint& h : {CameraBusyHint("/dev/video0"), CameraDeniedHint("/dev/video0"), CameraBusyHint("")}) {
    EXPECT_LE(h.reason.size(), kCameraReasonMaxBytes) << h.reason;
    EXPECT_TRUE(EndsWithWholeCharacter(h.reason)) << h.reason;
    EXPECT_FALSE(h.consoleLines.empty());
    for (const std::string& line : h.consoleLines) EXPECT_EQ(line.substr(0, 4), "[i] ") << line;
  }
}

TEST(UserHintsTest, DeniedHintSaysHowToCheckTheGroup) {
  struct Case { const char* device; const char* node; };
  // A device that is not a path, or an empty one, falls back to /dev/video0.
  for (const Case& c : {Case{"/dev/video2", "/dev/video2"}, Case{"gst:videotestsrc", "/dev/video0"}, Case{"", "/dev/video0"}}) {
    const CameraHint h = CameraDeniedHint(c.device);
    std::string all;
    for (const std::string& line : h.consoleLines) all += line;
    EXPECT_NE(all.find("id -nG"), std::string::npos);
    EXPECT_NE(all.find(std::string("ls -l ") + c.node), std::string::npos) << c.device;
    EXPECT_NE(h.reason.find("video 组"), std::string::npos);
  }
}

TEST(UserHintsTest, BusyHintNamesTheProgramHoldingTheDevice) {
  const std::string device = TempFile();
  // While nothing holds the file, the hint gives the generic reason and a single console line.
  const CameraHint nobody = CameraBusyHint(device);
  EXPECT_EQ(nobody.reason, "摄像头正被其他程序占用（浏览器、会议软件或 OBS 预览）");
  EXPECT_EQ(nobody.consoleLines.size(), 1u);
  {
    Holder holder(device);
    ASSERT_GT(holder.pid(), 0);
    // The child opens the file before it runs sleep; wait for that.
    const std::string who = "sleep（进程 " + std::to_string(holder.pid()) + "）";
    CameraHint held;
    // Polls up to 200 times at 10 ms each, about two seconds in all, until the child's open shows
    // up.
    for (int i = 0; i < 200 && held.reason.find(who) == std::string::npos; ++i) {
      held = CameraBusyHint(device);
      if (held.reason.find(who) == std::string::npos) usleep(10000);
    }
    EXPECT_EQ(held.reason, "摄像头正被其他程序占用：" + who);
    ASSERT_EQ(held.consoleLines.size(), 2u);
    EXPECT_NE(held.consoleLines[1].find(device), std::string::npos);
    EXPECT_NE(held.logLine.find(who), std::string::npos);
  }
  // The holder's scope has ended, so the child is already killed and reaped before the file goes.
  unlink(device.c_str());
}

TEST(DeviceUsersTest, OwnProcessAndUnopenedFilesAreNotReported) {
  const std::string device = TempFile();
  const int fd = open(device.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  DeviceUser user;
  EXPECT_FALSE(FindDeviceUser(device, &user));  // only this process has it open
  close(fd);
  // A path that does not exist is never reported.
  EXPECT_FALSE(FindDeviceUser("/nonexistent/video9", &user));
  unlink(device.c_str());
}

}  // namespace

}  // namespace platform
