#include <cstdlib>

#include "console/preview.h"
#include "diag/applog.h"
#include "host/command_line.h"
#include "platform/console.h"
#include "platform/env.h"
#include "settings/settings_store.h"

int main(int argc, char** argv) {
  ConsoleInit();
  ConsoleSetTitle("澄映 — 岚序网络");
  ConsolePrint("[i] %s\n", "Velora 1.0.1 (build 2026-12-08 00:04)");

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
