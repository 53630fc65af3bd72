/*
 * Serves the console when no camera can be used. It copies the saved parameters and the camera
 * state into the shared status record and starts the control server. Only when a port was bound
 * does it announce that port, tell consoleServing, possibly start a synthetic preview, and open
 * the browser. It then waits out the linger time or a stop request, stops the server and the
 * preview, and returns the caller's exit code.
 */
#include "console/console_only.h"

#include <cmath>
#include <cstring>

#include "console/browser_opener.h"
#include "console/console_status.h"
#include "console/control_server.h"
#include "console/synthetic_preview.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/env.h"

namespace console {

namespace {

// Cuts a UTF-8 text to at most limit bytes without splitting a character.
size_t Utf8PrefixLength(const char* text, size_t limit) {
  size_t n = std::strlen(text);
  // A UTF-8 continuation byte has 10 as its top two bits; stepping back over such bytes leaves
  // limit on a lead byte, which the prefix then leaves out.
  if (n <= limit) return n;
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  // For 70 three-byte characters and a limit of 191, bytes 191 and 190 are continuations, so limit
  // stops at 189, which is 63 whole characters.
  return limit;
}

void FillConsoleOnlyStatus(int camState, bool vcam, const char* reason, const settings::BeautyParams& params) {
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
  // A null reason leaves the previous hint in place.
  if (reason) {
    size_t n = Utf8PrefixLength(reason, kConsoleHintBytes - 1);
    std::memcpy(st.hint, reason, n);
    st.hint[n] = '\0';
  }
}

// Sleeps ms, in short steps while a stop can be asked for.
void Linger(uint32_t ms, bool (*stopRequested)()) {
  const uint64_t start = platform::TickMs();
  for (;;) {
    if (stopRequested && stopRequested()) return;
    const uint64_t waited = platform::TickMs() - start;
    if (waited >= ms) return;
    const uint64_t left = ms - waited;
    // Without a stop callback, the remaining time is slept in one go; elapsed ticks, not the
    // number of sleeps, decide when the wait ends.
    platform::SleepMs(static_cast<uint32_t>(stopRequested && left > kConsoleOnlyStopCheckMs ? kConsoleOnlyStopCheckMs : left));
  }
}

}  // namespace

uint32_t ConsoleLingerMs(double lingerSeconds) {
  double seconds = lingerSeconds > 0 ? std::fmin(lingerSeconds, kConsoleLingerMaxSeconds)
                                     : kConsoleLingerDefaultSeconds;  // also NaN
  // The cast truncates, so 0.0004 s becomes 0 ms; infinity has already been cut to 600 s by fmin.
  return static_cast<uint32_t>(seconds * 1000);
}

int RunConsoleOnly(double lingerSeconds, int camState, bool vcam, int exitCode, const char* reason,
                   const settings::BeautyParams& params, bool (*stopRequested)(),
                   const std::function<void(int port)>& consoleServing) {
  FillConsoleOnlyStatus(camState, vcam, reason, params);
  int port = StartControlServer();
  SyntheticPreview synthetic;
  if (port > 0) {
    platform::ConsolePrint("[i] 控制台：http://127.0.0.1:%d/（当前无画面）\n", port);
    if (consoleServing) consoleServing(port);
    if (platform::EnvSwitchOn("BEAUTY_FAKE_PREVIEW")) {
      synthetic.Start();
      platform::ConsolePrint("[i] 已启用合成画面（BEAUTY_FAKE_PREVIEW）\n");
    }
    OpenConsoleInBrowser(port);
  } else {
    platform::ConsolePrint("[!] 控制台端口被占用，无法打开页面\n");
  }
  Linger(ConsoleLingerMs(lingerSeconds), stopRequested);
  StopControlServer();
  synthetic.Stop();
  return exitCode;
}

}  // namespace console
