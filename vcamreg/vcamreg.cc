#include "vcamreg/vcamreg.h"

#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "diag/applog.h"
#include "platform/clock.h"
#include "platform/com/registry.h"
#include "platform/com/velora_clsid.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "platform/user_hints.h"

extern char** environ;

namespace vcamreg {

namespace {

constexpr size_t kRegisteredPathMaxBytes = 1038;
constexpr uint32_t kChildPollMs = 10;
constexpr size_t kAnswerMaxBytes = 256;

constexpr char kPromptCaption[] = "澄映 · 首次运行";
constexpr char kPromptChoices[] = "是(Y) / 否(N)：";

std::string ServerKey() { return "CLSID\\" + GuidToString(CLSID_VeloraCamera) + "\\InprocServer32"; }

std::string RegisteredPath() {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, ServerKey().c_str(), KEY_READ, &key) != ERROR_SUCCESS) return {};
  std::string path;
  DWORD type = 0;
  if (RegQueryString(key, "", &path, &type, kRegisteredPathMaxBytes) != ERROR_SUCCESS || type != REG_SZ) path.clear();
  RegCloseKey(key);
  return path;
}

// Symbolic links, "." and ".." resolved; the path itself when it cannot be.
std::string ResolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : path;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool IsYes(const std::string& answer) {
  size_t i = answer.find_first_not_of(" \t");
  if (i == std::string::npos) return false;
  return answer[i] == 'y' || answer[i] == 'Y' || answer.compare(i, 3, "是") == 0;
}

// The question on the terminal. Without a terminal on standard input nobody
// can answer, which counts as unanswered at once.
bool AskUser() {
  if (!isatty(STDIN_FILENO)) return false;
  platform::ConsolePrint("\n%s\n\n%s\n%s", kPromptCaption, platform::VcamPromptText().c_str(), kPromptChoices);
  std::fflush(stdout);
  const uint64_t deadline = platform::TickMs() + kPromptTimeoutMs;
  std::string answer;
  while (answer.size() < kAnswerMaxBytes) {
    uint64_t now = platform::TickMs();
    if (now >= deadline) break;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(deadline - now));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return IsYes(answer);
    answer += c;
  }
  platform::ConsolePrint("\n");
  return false;
}

// Starts our regsvr32 on the library (argument vector, no shell) and waits
// at most kRegistrationWaitMs. Returns false with errno set when it could
// not be started.
bool RunRegistration(const std::string& dllPath) {
  const std::string tool = platform::ExeDir() + "/" + platform::kRegistrationTool;
  std::string silent = "/s";
  std::string arg0 = "regsvr32";
  std::string dll = dllPath;
  char* argv[] = {arg0.data(), silent.data(), dll.data(), nullptr};
  pid_t pid = 0;
  int err = posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ);
  if (err != 0) {
    errno = err;
    return false;
  }
  const uint64_t deadline = platform::TickMs() + kRegistrationWaitMs;
  while (platform::TickMs() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    platform::SleepMs(kChildPollMs);
  }
  // Still running: the outcome is what the registry says now, and the child
  // is reaped whenever it ends.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace

std::string VcamLibraryPath() { return platform::ExeDir() + "/" + platform::kVcamLibraryFile; }

bool IsVcamRegistered() {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, ServerKey().c_str(), KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool EnsureVcamRegistered() {
  const std::string dllPath = VcamLibraryPath();
  const std::string registered = RegisteredPath();
  // Registration stores the resolved path; file names on Linux differ by
  // letter case, so the resolved paths must be equal as they are.
  if (!registered.empty() && ResolvedPath(registered) == ResolvedPath(dllPath)) return true;

  if (!FileExists(dllPath)) {
    platform::ConsolePrint("[!] 找不到 glowlens.so，虚拟摄像头不可用\n");
    diag::AppLogWrite("vcam 自检失败：缺 glowlens.so");
    return false;
  }
  if (platform::EnvSwitchOn("GLOWLENS_NOASK")) {
    diag::AppLogWrite("vcam 未注册，GLOWLENS_NOASK=1，跳过询问与注册");
    platform::ConsolePrint("[!] 虚拟摄像头未注册（已跳过自动注册）\n");
    return false;
  }
  if (!AskUser()) {
    diag::AppLogWrite("vcam 注册：用户选择跳过");
    platform::ConsolePrint("%s", platform::VcamSkippedLine().c_str());
    return false;
  }
  bool outcome = false;
  if (RunRegistration(dllPath)) {
    outcome = IsVcamRegistered();
  } else {
    diag::AppLogWrite("vcam 注册：ShellExecuteEx 失败，GetLastError=%lu%s", static_cast<unsigned long>(errno), "");
  }
  diag::AppLogWrite("vcam 提权注册：%s", outcome ? "成功" : "失败");
  platform::ConsolePrint("%s", outcome ? "[i] 虚拟摄像头已注册完成\n" : platform::VcamFailedLine().c_str());
  return outcome;
}

}  // namespace vcamreg
