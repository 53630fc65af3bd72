#include <cstdint>
#include <cstdlib>

#include "console/preview.h"
#include "diag/applog.h"
#include "diag/crash.h"
#include "host/command_line.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "settings/settings_store.h"

namespace {

constexpr char kConsoleTitle[] = "澄映 — 岚序网络";
constexpr char kVersionText[] = "Velora 1.0.1 (build 2026-12-08 00:04)";
constexpr uint32_t kCrashSelfTestDelayMs = 2000;

// Proves the crash capture works on this machine: a write to address 0.
[[noreturn]] void RunCrashSelfTest() {
  ConsolePrint("[i] 崩溃自检：2 秒后主动触发访问违例\n");
  AppLogWrite("崩溃自检：即将主动触发访问违例");
  SleepMs(kCrashSelfTestDelayMs);
  // Read through a volatile so the compiler cannot see the null and turn
  // the store into a trap instruction (which would be SIGILL).
  volatile int* volatile target = nullptr;
  *target = 0;
  __builtin_unreachable();
}

}  // namespace

int main(int argc, char** argv) {
  ConsoleInit();
  ConsoleSetTitle(kConsoleTitle);
  InstallCrashHandlers();
  AppLogRotate();
  AppLogWrite("==== 启动 %s ====", kVersionText);
  ConsolePrint("[i] %s\n", kVersionText);
  if (EnvSwitchOn("BEAUTY_CRASH_TEST")) RunCrashSelfTest();

  StartupOptions options;
  ReadStartupSwitches(&options);
  ParseCommandLine(argc, argv, &options);

  BeautyParams params;
  const bool loaded = LoadParams(&params);
  if (options.paramsGiven) {
    ApplyCommandLineParams(options, &params);
    ConsolePrint("[i] 参数来自命令行，已记为新的默认值\n");
  } else if (loaded) {
    ConsolePrint("[i] 已恢复上次参数：磨皮 %d / 美白 %d / 红润 %d / 清晰 %d\n", params.smooth, params.whiten,
                 params.ruddy, params.sharpen);
  }
  StartParamsSaver();
  std::atexit(FlushParamsOnExit);
  if (options.paramsGiven || loaded) RequestParamsSave(params);

  const std::string previewTestPath = EnvText("BEAUTY_PREVIEW_TEST");
  if (!previewTestPath.empty()) {
    const bool passed = RunPreviewSelfTest(previewTestPath);
    AppLogWrite("预览自检：%s", passed ? "通过" : "失败");
    ConsolePrint(passed ? "[i] 预览自检通过，已写出测试图\n" : "[!] 预览自检失败\n");
    return passed ? 0 : 5;
  }
  return 0;
}
