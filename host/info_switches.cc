/*
 * Handles the switches that only print something and end the program, before any positional
 * argument is read. RunInfoSwitch scans the words from argv[1] on and acts on the first recognised
 * switch, or on the first other word starting with "--". That word ends the run with the
 * bad-command-line code. HelpText builds the usage text from the frame size limits and the data
 * folder passed in. ListCameras prints the enumerated cameras with the index that the positional
 * camera argument takes.
 */
#include "host/info_switches.h"

#include <cstdio>
#include <cstring>

#include "diag/applog.h"
#include "host/exit_codes.h"
#include "host/frame_loop.h"
#include "host/frame_source.h"
#include "platform/console.h"
#include "platform/folders.h"
#include "platform/version.h"

namespace host {

namespace {

// Only an exact, case-sensitive match counts.
bool Is(const char* arg, const char* name) { return std::strcmp(arg, name) == 0; }

int ListCameras() {
  const std::vector<scene::CameraInfo> cameras = scene::EnumerateCameras();
  if (cameras.empty()) {
    platform::ConsolePrint("[!] 没有检测到可用的摄像头\n");
    return kExitNoCamera;
  }
  // Each line is the index, the name and the link, separated by tabs. The index is the position in
  // the enumeration order.
  for (size_t i = 0; i < cameras.size(); ++i)
    platform::ConsolePrint("%zu\t%s\t%s\n", i, cameras[i].name.c_str(), cameras[i].symbolicLink.c_str());
  return kExitOk;
}

}  // namespace

std::string HelpText(const std::string& dataFolder) {
  // snprintf cuts the text at the buffer size rather than writing past it.
  char sizes[96];
  std::snprintf(sizes, sizeof sizes, "%ux%u 到 %ux%u", kMinFrameSide, kMinFrameSide, kMaxFrameWidth,
                kMaxFrameHeight);
  return std::string(kVersionText) +
         "\n"
         "用法：Velora [等待秒数 [摄像头序号 [采集尺寸 [磨皮 [美白 [红润 [清晰]]]]]]]\n"
         "      Velora --help | --version | --list-cameras\n"
         "\n"
         "位置参数（给后面的就要给出前面的全部）：\n"
         "  等待秒数      没有可用摄像头时控制台开多久：默认 30，0 表示 10 秒，最多 600\n"
         "  摄像头序号    --list-cameras 列出的序号，默认 0\n"
         "  采集尺寸      宽x高，例如 1280x720；默认 1920x1080，范围 " +
         sizes +
         "\n"
         "  磨皮 美白 红润 清晰  0–100；给出磨皮时记为新的默认值，没给的三项记为 0\n"
         "\n"
         "开关：\n"
         "  -h, --help      显示本说明\n"
         "  --version       显示版本\n"
         "  --list-cameras  列出摄像头：序号、名称、设备\n"
         "\n"
         "文件（数据文件夹 " +
         dataFolder +
         "）：\n"
         "  params.ini                  上次的美颜参数\n"
         "  Velora.log, Velora.old.log  日志\n"
         "  shaders/                    编译好的着色器\n"
         "  crashes/                    崩溃报告\n"
         "  Velora.lock                 正在运行的 Velora 持有它\n"
         "环境变量（BEAUTY_NOOPEN、BEAUTY_GPU 等）见 README。\n"
         "\n"
         "退出码：\n"
         "  0 正常结束    1 图形设备创建失败    2 没有可用的摄像头    3 摄像头打不开\n"
         "  4 共享内存创建失败    5 预览自检失败    6 C++ 运行时致命错误\n"
         "  7 Velora 已在运行    8 命令行无法接受（采集尺寸超出范围、不认识的开关）\n";
}

bool RunInfoSwitch(int argc, const char* const* argv, int* exitCode) {
  // Words are checked in order and the first match decides. For example, "Velora 5 --version
  // --bogus" prints the version and exits with kExitOk. Words without a leading "--", other than
  // "-h", pass through to positional parsing.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (Is(arg, "--help") || Is(arg, "-h")) {
      platform::ConsolePrint("%s", HelpText(platform::AppDataDir()).c_str());
      *exitCode = kExitOk;
      return true;
    }
    if (Is(arg, "--version")) {
      platform::ConsolePrint("%s\n", kVersionText);
      *exitCode = kExitOk;
      return true;
    }
    if (Is(arg, "--list-cameras")) {
      *exitCode = ListCameras();
      return true;
    }
    // An unknown "--" word is rejected where it stands, so a later --help is never reached. For
    // example, "Velora --bogus --help" exits with kExitBadCommandLine.
    if (std::strncmp(arg, "--", 2) == 0) {
      platform::ConsolePrint("[!] 不认识的开关：%s（Velora --help 查看用法）\n", arg);
      *exitCode = kExitBadCommandLine;
      return true;
    }
  }
  return false;
}

}  // namespace host
