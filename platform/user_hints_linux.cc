// The Linux texts: the camera permission is the `video` group, a busy camera
// is held by a process we can name, and programs other than capturing
// applications that host the filter reach the virtual camera through
// PipeWire.
#include "platform/user_hints.h"

#include "platform/device_users.h"
#include "platform/folders.h"

namespace platform {

namespace {

// A path as a word the user can paste into a shell.
std::string ShellWord(const std::string& path) {
  if (path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-") ==
      std::string::npos)
    return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Beside(const char* file) { return ShellWord(ExeDir() + "/" + file); }

// Keeps the page's hint within its buffer without cutting a character apart.
std::string FitReason(std::string text) {
  if (text.size() <= kCameraReasonMaxBytes) return text;
  size_t n = kCameraReasonMaxBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

}  // namespace

std::string VcamRegisterCommand() { return Beside(kRegistrationTool) + " " + Beside(kVcamLibraryFile); }

CameraHint CameraBusyHint(const std::string& device) {
  CameraHint hint;
  hint.consoleLines.push_back("[i] 摄像头被别的程序占用了（浏览器、会议软件、OBS 预览都可能独占）。\n");
  hint.logLine = "提示：设备被占用";
  DeviceUser user;
  if (!device.empty() && FindDeviceUser(device, &user)) {
    const std::string who = user.program + "（进程 " + std::to_string(user.pid) + "）";
    hint.consoleLines.push_back("[i] 正在占用 " + device + " 的是 " + who + "，关掉它后重新启动本程序。\n");
    hint.logLine += "：" + who;
    hint.reason = FitReason("摄像头正被其他程序占用：" + who);
  } else {
    hint.reason = "摄像头正被其他程序占用（浏览器、会议软件或 OBS 预览）";
  }
  return hint;
}

CameraHint CameraDeniedHint(const std::string& device) {
  const std::string node = device.empty() || device[0] != '/' ? "/dev/video0" : device;
  CameraHint hint;
  hint.consoleLines.push_back("[i] 没有权限打开摄像头：当前用户需要在 video 组里。\n");
  hint.consoleLines.push_back("[i] 查看：id -nG 列出当前用户所在的组，ls -l " + node + " 显示摄像头属于哪个组。\n");
  hint.consoleLines.push_back("[i] 处理：sudo usermod -aG video $USER，注销后重新登录再启动本程序。\n");
  hint.logLine = "提示：没有摄像头权限（video 组）";
  hint.reason = "没有权限访问摄像头，请把当前用户加入 video 组后重新登录";
  return hint;
}

std::string NoCameraBannerBody() {
  return "请确认已插好、系统认得它（终端里 ls -l /dev/video* 能列出设备）；并确认当前用户在 video 组里"
         "（id -nG 查看，不在就运行 sudo usermod -aG video $USER 后重新登录）。插好后重新启动本程序。";
}

std::string VcamMissingBannerBody() {
  return "OBS 里暂时看不到 Velora。请在终端运行 " + VcamRegisterCommand() +
         "（不需要管理员权限）；浏览器和会议软件请选 PipeWire 摄像头「Velora」（运行 " +
         Beside(kPipeWireCameraTool) + " 即可提供）；或先在 OBS 里用「窗口采集」应急。";
}

std::string VcamPromptText() {
  return "需要注册「虚拟摄像头」组件\n\n要在 OBS / 抖音直播伴侣里选到 Velora，\n需要把 glowlens.so "
         "注册到当前用户（会写入本用户的注册表 CLSID）。\n这一步不需要管理员权限。\n\n点「是」= "
         "现在注册（推荐）\n点「否」= 跳过。不影响相机和美颜，只是 OBS 里暂时看不到本设备，\n你仍可用 OBS "
         "的「窗口采集」，或稍后在终端运行 " +
         VcamRegisterCommand() + "。";
}

std::string VcamSkippedLine() { return "[!] 已跳过虚拟摄像头注册，可随时在终端运行 " + VcamRegisterCommand() + "\n"; }

std::string VcamFailedLine() {
  return "[!] 虚拟摄像头注册未完成，请在终端运行 " + VcamRegisterCommand() + " 查看原因\n";
}

}  // namespace platform
