#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "console/browser_opener.h"
#include "console/console_api.h"
#include "console/console_only.h"
#include "console/console_status.h"
#include "console/control_server.h"
#include "console/preview.h"
#include "diag/applog.h"
#include "diag/crash.h"
#include "framebus/framebus_writer.h"
#include "gpu/beauty_pipeline.h"
#include "gpu/bgra_to_nv12.h"
#include "gpu/yuv_to_bgra.h"
#include "host/command_line.h"
#include "host/exit_codes.h"
#include "host/frame_loop.h"
#include "host/frame_source.h"
#include "host/info_switches.h"
#include "host/shutdown_signal.h"
#include "host/single_instance.h"
#include "platform/capture/capture.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/gfx/gfx.h"
#include "platform/user_hints.h"
#include "platform/version.h"
#include "pwcam/launcher.h"
#include "settings/settings_store.h"
#include "vcamreg/vcamreg.h"

namespace {

constexpr char kConsoleTitle[] = "澄映 — 岚序网络";
constexpr uint32_t kCrashSelfTestDelayMs = 2000;

// Proves the crash capture works on this machine: a write to address 0.
[[noreturn]] void RunCrashSelfTest() {
  platform::ConsolePrint("[i] 崩溃自检：2 秒后主动触发访问违例\n");
  diag::AppLogWrite("崩溃自检：即将主动触发访问违例");
  platform::SleepMs(kCrashSelfTestDelayMs);
  // Read through a volatile so the compiler cannot see the null and turn
  // the store into a trap instruction (which would be SIGILL).
  volatile int* volatile target = nullptr;
  *target = 0;
  __builtin_unreachable();
}

// Prints the advice for a camera that did not open and returns the console's
// reason. `device` is the camera's node, so a busy camera's holder can be named.
std::string OpenFailureReason(const std::string& error, const std::string& device) {
  if (error.find("0xC00D7167") != std::string::npos) {
    platform::ConsolePrint("[i] 这是 MF_E_REBOOT_REQUIRED：摄像头设备被禁用/启用过，Windows 要求重启后才能再用。\n");
    platform::ConsolePrint("[i] 处理：重启电脑；仍不行就把摄像头拔插一次。\n");
    diag::AppLogWrite("提示：MF_E_REBOOT_REQUIRED，需重启");
    return "摄像头需要重启电脑后才能再次使用（MF_E_REBOOT_REQUIRED）";
  }
  platform::CameraHint hint;
  if (error.find("0xC00D3704") != std::string::npos) {
    hint = platform::CameraBusyHint(device);
  } else if (error.find("0x80070005") != std::string::npos) {
    hint = platform::CameraDeniedHint(device);
  } else {
    return "摄像头打不开";
  }
  for (const std::string& line : hint.consoleLines) platform::ConsolePrint("%s", line.c_str());
  diag::AppLogWrite("%s", hint.logLine.c_str());
  return hint.reason;
}

settings::BeautyParams LoadStartupParams(const host::StartupOptions& options) {
  settings::BeautyParams params;
  const bool loaded = settings::LoadParams(&params);
  if (options.paramsGiven) {
    host::ApplyCommandLineParams(options, &params);
    platform::ConsolePrint("[i] 参数来自命令行，已记为新的默认值\n");
  } else if (loaded) {
    platform::ConsolePrint("[i] 已恢复上次参数：磨皮 %d / 美白 %d / 红润 %d / 清晰 %d\n", params.smooth, params.whiten,
                 params.ruddy, params.sharpen);
  }
  settings::StartParamsSaver();
  std::atexit(settings::FlushParamsOnExit);
  if (options.paramsGiven || loaded) settings::RequestParamsSave(params);
  return params;
}

// While the filter cannot run, the state reports it off although the user
// left it on; -1 while the filter runs. The saved setting keeps the user's
// choice, so a slider moved meanwhile does not turn the filter off for good.
std::atomic<int> g_onWhileFilterCannotRun{-1};

// Every /api/set hands the console's live values to the settings saver.
void SaveConsoleParams(const console::ConsoleStatus& s) {
  const int kept = g_onWhileFilterCannotRun.load();
  const int on = kept >= 0 ? kept : s.on.load();
  settings::RequestParamsSave({s.smooth.load(), s.whiten.load(), s.ruddy.load(), s.sharpen.load(), on, s.fillp.load()});
}

int RunPreviewTest(const std::string& path) {
  const bool passed = console::RunPreviewSelfTest(path);
  diag::AppLogWrite("预览自检：%s", passed ? "通过" : "失败");
  platform::ConsolePrint(passed ? "[i] 预览自检通过，已写出测试图\n" : "[!] 预览自检失败\n");
  return passed ? host::kExitOk : host::kExitPreviewTest;
}

void FillConsoleStatus(const settings::BeautyParams& params, bool beautyEnabled) {
  console::ConsoleStatus& status = console::GetConsoleStatus();
  status.smooth = params.smooth;
  status.whiten = params.whiten;
  status.ruddy = params.ruddy;
  status.sharpen = params.sharpen;
  status.on = beautyEnabled && params.on ? 1 : 0;
  if (!beautyEnabled) g_onWhileFilterCannotRun = params.on ? 1 : 0;
  status.vcam = pwcam::VirtualCameraState().present ? 1 : 0;
  status.fillp = params.fill ? 1 : 0;
}

// Returns whether the filter is ready. When it is not, the state reports the
// filter as off, so that the page does not claim a filter that no frame gets.
bool InitBeauty(gpu::BeautyPipeline& pipeline, const settings::BeautyParams& params, const gfx::Ref<gfx::Device>& device,
                const gfx::Ref<gfx::DeviceContext>& context) {
  pipeline.strengths = gpu::BeautyStrengths{static_cast<float>(params.smooth), static_cast<float>(params.whiten),
                                       static_cast<float>(params.ruddy), static_cast<float>(params.sharpen)};
  const double t0 = platform::NowSeconds();
  const bool ok = pipeline.Init(device, context);
  const double ms = (platform::NowSeconds() - t0) * 1000.0;
  platform::ConsolePrint("[i] 美颜初始化 %.1f ms\n", ms);
  diag::AppLogWrite("美颜初始化 %.1f ms", ms);
  if (!ok) {
    const std::string& reason = pipeline.ErrorText();
    platform::ConsolePrint("[!] 美颜初始化失败：%s\n", reason.c_str());
    diag::AppLogWrite("美颜初始化失败：%s", reason.c_str());
    platform::ConsolePrint("[i] 退回直通模式\n");
    g_onWhileFilterCannotRun = params.on ? 1 : 0;
    console::GetConsoleStatus().on = 0;
    return false;
  }
  platform::ConsolePrint("[i] 美颜已启用：磨皮 %.0f / 美白 %.0f / 红润 %.0f\n", pipeline.strengths.smooth,
               pipeline.strengths.whiten, pipeline.strengths.ruddy);
  return true;
}

// The camera was opened for the filter and may deliver BGRA, which
// passthrough cannot publish: open it again preferring NV12, so that the
// picture still reaches the frame bus unfiltered. False when the camera did
// not open again; the old source is left closed then.
bool ReopenForPassthrough(scene::ICameraProvider& cameras, const scene::CameraInfo& info,
                          std::shared_ptr<scene::IFrameSource>& source) {
  if (source->GetInfo().format == gfx::FORMAT_NV12) return true;
  source->Close();
  std::shared_ptr<scene::IFrameSource> nv12 = cameras.Create(info.symbolicLink, scene::SourceOptions{false, true});
  const bool reopened = nv12 && nv12->Open(info);
  diag::AppLogWrite("美颜不可用，摄像头改用 NV12 重新打开：%s", reopened ? "成功" : scene::LastCaptureError().c_str());
  if (reopened) source = std::move(nv12);
  return reopened;
}

// A failing start of the media framework ends the program, like a missing
// graphics device.
bool StartMediaFramework() {
  std::string error;
  if (capture::CaptureStartup(&error)) return true;
  platform::ConsolePrint("[!] GStreamer 初始化失败：%s\n", error.c_str());
  diag::AppLogWrite("GStreamer 初始化失败：%s", error.c_str());
  return false;
}

// The frame loop with the bus marked stopped and closed on every way out of
// it, also an exception (which then goes on to the crash handlers).
void RunFrameLoop(host::FrameLoop& loop, framebus::FrameBusWriter& bus) {
  try {
    loop.Run();
  } catch (...) {
    bus.MarkStopped();
    bus.Close();
    throw;
  }
}

// Returns the console's port, 0 when none could be bound.
int StartConsole() {
  const int port = console::StartControlServer();
  if (port > 0) {
    platform::ConsolePrint("[i] 控制台：http://127.0.0.1:%d/\n", port);
    console::OpenConsoleInBrowser(port);
  } else {
    platform::ConsolePrint("[!] 控制台端口被占用（%d），仅命令行参数生效\n", console::kConsoleFirstPort);
  }
  return port;
}

// The frame loop drops frames outside its limits: a capture size beyond them
// would only grow the process and show nothing.
bool CaptureSizeAccepted(const host::StartupOptions& options) {
  if (host::FrameSizeAccepted(options.captureWidth, options.captureHeight)) return true;
  platform::ConsolePrint("[!] 采集尺寸 %ux%u 超出范围（%ux%u 到 %ux%u）\n", options.captureWidth, options.captureHeight,
               host::kMinFrameSide, host::kMinFrameSide, host::kMaxFrameWidth, host::kMaxFrameHeight);
  return false;
}

void PrintReportAndLog(const host::FrameLoop& loop) {
  platform::ConsolePrint("%s", loop.stats().Report(platform::NowSeconds() - loop.startSeconds()).c_str());
  diag::AppLogWrite("%s", loop.stats().LogSummary().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  platform::ConsoleInit();
  int infoExit = host::kExitOk;
  if (host::RunInfoSwitch(argc, argv, &infoExit)) return infoExit;
  platform::ConsoleSetTitle(kConsoleTitle);
  diag::InstallCrashHandlers();
  // Before the log rotation: a second Velora must not touch the first one's files.
  platform::InstanceLock instanceLock;
  if (!host::ClaimSingleInstance(&instanceLock)) return host::kExitAlreadyRuns;
  diag::AppLogRotate();
  diag::AppLogWrite("==== 启动 %s ====", kVersionText);
  platform::ConsolePrint("[i] %s\n", kVersionText);
  if (platform::EnvSwitchOn("BEAUTY_CRASH_TEST")) RunCrashSelfTest();
  // Before anything that a signal must not cut short: the frame bus (which
  // must be marked stopped), settings not yet written, console-only mode.
  host::InstallShutdownSignals();

  host::StartupOptions options;
  host::ReadStartupSwitches(&options);
  host::ParseCommandLine(argc, argv, &options);
  if (!CaptureSizeAccepted(options)) return host::kExitBadCommandLine;
  const settings::BeautyParams params = LoadStartupParams(options);
  console::SetParamsChangedHandler(SaveConsoleParams);

  if (!options.previewTestPath.empty()) return RunPreviewTest(options.previewTestPath);

  if (!StartMediaFramework()) return host::kExitDevice;
  vcamreg::EnsureVcamRegistered();
  const pwcam::VirtualCameraStatus vcam = pwcam::StartVirtualCamera();
  diag::AppLogWrite("虚拟摄像头（PipeWire）：%s", vcam.present ? "Velora" : vcam.reason.c_str());
  pwcam::WatchVirtualCamera(&console::GetConsoleStatus().vcam);

  gfx::Ref<gfx::Device> device;
  gfx::Ref<gfx::DeviceContext> context;
  std::string deviceError;
  if (FAILED(gfx::CreateDevice(gfx::DeviceOptions{}, &device, &context, &deviceError))) {
    platform::ConsolePrint("[!] D3D11 创建失败\n");
    if (!deviceError.empty()) diag::AppLogWrite("图形设备创建失败：%s", deviceError.c_str());
    return host::kExitDevice;
  }
  platform::ConsolePrint("[i] 图形设备：%s\n", device->Name().c_str());
  diag::AppLogWrite("图形设备：%s", device->Name().c_str());

  // A second Velora names the console also while this one shows only the console.
  const auto recordPort = [&instanceLock](int port) { instanceLock.Record(port); };
  const std::shared_ptr<scene::ICameraProvider> provider = scene::MakeSystemCameraProvider(device, context);
  std::vector<scene::CameraInfo> cameras = provider->Enumerate();
  if (cameras.empty() || options.cameraIndex < 0 || options.cameraIndex >= static_cast<int>(cameras.size())) {
    platform::ConsolePrint("[!] 没有检测到可用的摄像头\n");
    diag::AppLogWrite("枚举摄像头：%zu 个，请求序号 %d，无可用设备", cameras.size(), options.cameraIndex);
    platform::ConsolePrint("[i] 插上摄像头后重新启动即可\n");
    return console::RunConsoleOnly(options.lingerSeconds, console::kCamNone, pwcam::VirtualCameraState().present, host::kExitNoCamera,
                          "没有检测到可用的摄像头设备", params, host::ShutdownRequested, recordPort);
  }

  scene::CameraInfo info = cameras[static_cast<size_t>(options.cameraIndex)];
  info.width = options.captureWidth;
  info.height = options.captureHeight;
  std::shared_ptr<scene::IFrameSource> source =
      provider->Create(info.symbolicLink, scene::SourceOptions{options.beautyEnabled, true});
  if (!source || !source->Open(info)) {
    const std::string error = scene::LastCaptureError();
    platform::ConsolePrint("[!] 采集启动失败：%s\n", error.c_str());
    diag::AppLogWrite("采集启动失败：%s", error.c_str());
    source.reset();
    const std::string reason = OpenFailureReason(error, info.symbolicLink);
    return console::RunConsoleOnly(options.lingerSeconds, console::kCamFailed, pwcam::VirtualCameraState().present, host::kExitOpenFailed,
                          reason.c_str(), params, host::ShutdownRequested, recordPort);
  }

  const scene::CameraInfo opened = source->GetInfo();
  platform::ConsolePrint("[i] 采集：%s %ux%u @ %u/%u（属性档位 %d）\n", opened.name.c_str(), opened.width, opened.height,
               opened.fpsNum, opened.fpsDen, scene::ReaderAttributeLevel);

  auto bus = std::make_unique<framebus::FrameBusWriter>();
  if (!bus->Create(opened.width, opened.height, opened.fpsNum, opened.fpsDen)) {
    platform::ConsolePrint("[!] 共享内存创建失败：%s\n", bus->LastError().c_str());
    diag::AppLogWrite("共享内存创建失败：%s", bus->LastError().c_str());
    return host::kExitFrameBus;
  }
  platform::ConsolePrint("[i] 共享内存已就绪：%s（3 槽 × 4MB）\n", bus->Name().c_str());

  bool beautyEnabled = options.beautyEnabled;
  FillConsoleStatus(params, beautyEnabled);

  auto yuvToBgra = std::make_unique<gpu::YuvToBgra>();
  auto bgraToNv12 = std::make_unique<gpu::BgraToNv12>();
  auto pipeline = std::make_unique<gpu::BeautyPipeline>();
  yuvToBgra->Init(device, context, 0, 0, gfx::FORMAT_UNKNOWN);
  bgraToNv12->Init(device, context, 0, 0);
  bool sourceUsable = true;
  if (beautyEnabled) {
    beautyEnabled = InitBeauty(*pipeline, params, device, context);
    if (!beautyEnabled) sourceUsable = ReopenForPassthrough(*provider, info, source);
  } else {
    platform::ConsolePrint("[i] 直通模式（未启用美颜）\n");
  }

  instanceLock.Record(StartConsole());

  host::FrameLoopSettings settings;
  settings.beautyEnabled = beautyEnabled;
  settings.noCopy = options.noCopy;
  settings.cpuPacking = options.cpuPacking;
  settings.probe = options.probe;
  settings.dump = options.dump;
  settings.simBreakSeconds = options.simBreakSeconds;
  settings.cameraIndex = options.cameraIndex;
  settings.cameraInfo = info;
  settings.sourceOptions.preferBgra = beautyEnabled;

  host::FrameLoopParts parts{device,           context,          source,          provider,     &console::GetConsoleStatus(),
                       console::PublishPreviewFrame, yuvToBgra.get(), bgraToNv12.get(), pipeline.get(), bus.get()};
  source.reset();  // the loop holds the current source from here on
  host::FrameLoop loop(settings, parts, opened.width, opened.height);
  if (!sourceUsable) loop.TreatSourceAsLost();
  RunFrameLoop(loop, *bus);

  console::StopControlServer();
  bus->MarkStopped();
  loop.CloseSource();
  PrintReportAndLog(loop);
  loop.ReleaseResources();
  bgraToNv12.reset();
  yuvToBgra.reset();
  pipeline.reset();
  bus->Close();
  bus.reset();
  parts.source.reset();
  context.reset();
  device.reset();
  return host::kExitOk;
}
