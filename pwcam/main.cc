// velora-pwcam: Velora's picture as a PipeWire camera for every program of
// the desktop. One per user; Velora starts it when none runs.
#include <unistd.h>

#include <cstring>

#include "framebus/shared_section.h"
#include "platform/console.h"
#include "pwcam/camera_node.h"
#include "platform/instance_lock.h"
#include "pwcam/instance.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitLock = 3;

constexpr char kHelpText[] =
    "用法：velora-pwcam [--help]\n"
    "\n"
    "把 Velora 的画面发布为 PipeWire 摄像头“Velora”，供浏览器、OBS、会议软件等程序选用。\n"
    "Velora 启动时会自动运行本程序；每个用户只运行一个，锁文件位于 $XDG_RUNTIME_DIR/velora-pwcam.lock。\n"
    "\n"
    "格式：NV12、YUY2、I420，尺寸为 Velora 当前画面尺寸、1280x720 和 1920x1080，30 帧/秒。\n"
    "Velora 未运行时输出黑画面；Velora 重新启动后画面自动恢复。\n"
    "PipeWire 未运行或重启时自动重连。SIGINT/SIGTERM 结束。\n";

constexpr char kLineAlreadyRunning[] = "[i] velora-pwcam 已在运行，本进程退出\n";
constexpr char kLineLockFailed[] = "[!] 无法创建锁文件：%s\n";
constexpr char kLineUnknownArg[] = "[!] 未知参数：%s（--help 查看用法）\n";

}  // namespace

int main(int argc, char** argv) {
  platform::ConsoleInit();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      platform::ConsolePrint("%s", kHelpText);
      return kExitOk;
    }
    platform::ConsolePrint(kLineUnknownArg, argv[i]);
    return kExitUsage;
  }
  platform::InstanceLock lock;
  if (!lock.Acquire(pwcam::PwcamLockPath())) {
    if (lock.HeldElsewhere()) {
      platform::ConsolePrint(kLineAlreadyRunning);
      return kExitOk;
    }
    platform::ConsolePrint(kLineLockFailed, lock.LastError().c_str());
    return kExitLock;
  }
  // Velora and the tests find the holder by its process id.
  lock.Record(static_cast<int>(getpid()));
  pwcam::CameraNodeOptions options;
  options.busName = framebus::FrameBusObjectName();
  return pwcam::RunCameraNode(options);
}
