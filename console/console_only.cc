#include "console/console_only.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console/console_status.h"
#include "console/control_server.h"
#include "console/preview.h"
#include "platform/alt_signal_stack.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/event.h"

extern char** environ;

namespace {

constexpr int kBandTop = 38;        // rows above are a bright band
constexpr int kBandBottom = 502;    // rows below are a bright band
constexpr int kBarPeriod = 260;
constexpr int kBarWidth = 14;
constexpr uint8_t kBright = 240;
constexpr int kWaveAmplitude = 55;
constexpr double kWaveStep = 0.018;
constexpr int kWaveAdvance = 4;     // chroma pairs per frame
constexpr int kBarAdvance = 7;      // pixels per frame

// Ends the synthetic preview. The thread must be gone before the process
// exits: the preview slot it writes into is destroyed with the statics.
ManualResetEvent gSyntheticStop;

// Cuts a UTF-8 text to at most limit bytes without splitting a character.
size_t Utf8PrefixLength(const char* text, size_t limit) {
  size_t n = std::strlen(text);
  if (n <= limit) return n;
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return limit;
}

void FillConsoleOnlyStatus(int camState, bool vcam, const char* reason, const BeautyParams& params) {
  ConsoleStatus& st = GetConsoleStatus();
  st.smooth = params.smooth;
  st.whiten = params.whiten;
  st.ruddy = params.ruddy;
  st.sharpen = params.sharpen;
  st.on = params.on ? 1 : 0;
  st.fillp = params.fill ? 1 : 0;
  st.vcam = vcam ? 1 : 0;
  st.cam = camState;
  st.frames = 0;
  if (reason) {
    size_t n = Utf8PrefixLength(reason, kConsoleHintBytes - 1);
    std::memcpy(st.hint, reason, n);
    st.hint[n] = '\0';
  }
}

// Sleeps ms, in short steps while a stop can be asked for.
void Linger(uint32_t ms, bool (*stopRequested)()) {
  const uint64_t start = TickMs();
  for (;;) {
    if (stopRequested && stopRequested()) return;
    const uint64_t waited = TickMs() - start;
    if (waited >= ms) return;
    const uint64_t left = ms - waited;
    SleepMs(static_cast<uint32_t>(stopRequested && left > kConsoleOnlyStopCheckMs ? kConsoleOnlyStopCheckMs : left));
  }
}

}  // namespace

uint32_t ConsoleLingerMs(double lingerSeconds) {
  double seconds = lingerSeconds > 0 ? std::fmin(lingerSeconds, kConsoleLingerMaxSeconds)
                                     : kConsoleLingerDefaultSeconds;  // also NaN
  return static_cast<uint32_t>(seconds * 1000);
}

int RunConsoleOnly(double lingerSeconds, int camState, bool vcam, int exitCode, const char* reason,
                   const BeautyParams& params, bool (*stopRequested)()) {
  FillConsoleOnlyStatus(camState, vcam, reason, params);
  int port = StartControlServer();
  std::thread synthetic;
  if (port > 0) {
    ConsolePrint("[i] 控制台：http://127.0.0.1:%d/（当前无画面）\n", port);
    if (EnvSwitchOn("BEAUTY_FAKE_PREVIEW")) {
      gSyntheticStop.Reset();
      synthetic = std::thread(SyntheticPreviewLoop);
      ConsolePrint("[i] 已启用合成画面（BEAUTY_FAKE_PREVIEW）\n");
    }
    OpenConsoleInBrowser(port);
  } else {
    ConsolePrint("[!] 控制台端口被占用，无法打开页面\n");
  }
  Linger(ConsoleLingerMs(lingerSeconds), stopRequested);
  StopControlServer();
  if (synthetic.joinable()) {
    gSyntheticStop.Set();
    synthetic.join();
  }
  return exitCode;
}

void OpenConsoleInBrowser(int port) {
  if (port <= 0 || EnvSwitchOn("BEAUTY_NOOPEN")) return;
  char url[64];
  std::snprintf(url, sizeof url, "http://127.0.0.1:%d/", port);

  // The URL goes to xdg-open as one argument (no shell); its output would
  // only clutter our console, and it must outlive neither the terminal
  // session nor wait on us, hence its own session.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char prog[] = "xdg-open";
  char* argv[] = {prog, url, nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Reaped in the background so no zombie stays behind while we run on.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

void DrawSyntheticFrame(uint8_t* nv12, int64_t wavePhase, int64_t barPhase) {
  uint8_t* y = nv12;
  for (int row = 0; row < kSyntheticHeight; ++row) {
    uint8_t* line = y + static_cast<size_t>(row) * kSyntheticWidth;
    bool band = row < kBandTop || row > kBandBottom;
    int rowPart = 40 * row / kSyntheticHeight + 24;
    for (int x = 0; x < kSyntheticWidth; ++x) {
      bool bar = (barPhase + x) % kBarPeriod < kBarWidth;
      line[x] = band || bar ? kBright : static_cast<uint8_t>(170 * x / kSyntheticWidth + rowPart);
    }
  }
  uint8_t* uv = nv12 + static_cast<size_t>(kSyntheticWidth) * kSyntheticHeight;
  for (int i = 0; i < kSyntheticWidth / 2; ++i) {
    uv[2 * i] = 128;
    uv[2 * i + 1] = static_cast<uint8_t>(static_cast<int>(std::sin((wavePhase + i) * kWaveStep) * kWaveAmplitude + 128));
  }
  for (int row = 1; row < kSyntheticHeight / 2; ++row) {
    std::memcpy(uv + static_cast<size_t>(row) * kSyntheticWidth, uv, kSyntheticWidth);
  }
}

void SyntheticPreviewLoop() {
  AltSignalStack altStack;
  std::vector<uint8_t> frame(static_cast<size_t>(kSyntheticWidth) * kSyntheticHeight * 3 / 2, 0);
  int64_t wave = 0;
  int64_t bar = 0;
  do {
    DrawSyntheticFrame(frame.data(), wave, bar);
    PublishPreviewFrame(frame.data(), kSyntheticWidth, kSyntheticHeight);
    bar = (bar + kBarAdvance) % kBarPeriod;  // the bars repeat every period
    wave += kWaveAdvance;
  } while (!gSyntheticStop.Wait(kSyntheticFrameMs));
}
