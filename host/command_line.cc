/*
 * Turns positional arguments and environment switches into StartupOptions, and copies the
 * command-line strengths into the beauty parameters. ParseCommandLine overwrites only the fields
 * whose position is present, so the struct's defaults stand for the rest. ReadStartupSwitches
 * works independently of it.
 */
#include "host/command_line.h"

#include <cmath>
#include <cstdio>

#include "platform/env.h"
#include "platform/numparse.h"

namespace host {

namespace {

constexpr int kMaxPosition = 7;

}  // namespace

int StrengthFromArg(const char* text) {
  const double v = platform::ParseDoubleLikeAtof(text);
  // Clamped before rounding, so "nan", "1e300" and huge negatives stay defined.
  if (!(v > 0.0)) return 0;
  if (v >= 100.0) return 100;
  // Example: 49.4 gives 49, 49.5 gives 50 and 0.5 gives 1.
  return static_cast<int>(std::lround(v));
}

void ParseCommandLine(int argc, const char* const* argv, StartupOptions* o) {
  // given counts the arguments after argv[0], capped at 7, so position 8 and later are never read
  // and arg returns null for absent positions.
  const int given = argc - 1 < kMaxPosition ? argc - 1 : kMaxPosition;
  auto arg = [&](int position) { return position <= given ? argv[position] : nullptr; };
  if (arg(1)) o->lingerSeconds = platform::ParseDoubleLikeAtof(arg(1));
  if (arg(2)) o->cameraIndex = platform::ParseIntLikeAtoi(arg(2));
  if (arg(3)) {
    unsigned w = 0, h = 0;
    // Both numbers must parse; "1280X720" reads only one, so the default size stays.
    if (std::sscanf(arg(3), "%ux%u", &w, &h) == 2) {
      o->captureWidth = w;
      o->captureHeight = h;
    }
  }
  if (arg(4)) {
    o->paramsGiven = true;
    o->smooth = StrengthFromArg(arg(4));
    // Once position 4 is given, missing positions 5..7 become 0 rather than keeping earlier
    // values.
    o->whiten = arg(5) ? StrengthFromArg(arg(5)) : 0;
    o->ruddy = arg(6) ? StrengthFromArg(arg(6)) : 0;
    o->sharpen = arg(7) ? StrengthFromArg(arg(7)) : 0;
  }
}

void ReadStartupSwitches(StartupOptions* o) {
  o->noCopy = platform::EnvSwitchOn("BEAUTY_NOCOPY");
  o->beautyEnabled = !platform::EnvSwitchOn("BEAUTY_PASSTHROUGH");
  o->cpuPacking = platform::EnvExists("BEAUTY_CPUYUV");
  o->probe = platform::EnvExists("BEAUTY_PROBE");
  o->dump = platform::EnvExists("BEAUTY_DUMP");
  // The value is read only when the variable exists; otherwise 0 keeps the hook off.
  o->simBreakSeconds = platform::EnvExists("BEAUTY_SIM_BREAK") ? platform::EnvInt("BEAUTY_SIM_BREAK") : 0;
  o->previewTestPath = platform::EnvText("BEAUTY_PREVIEW_TEST");
}

void ApplyCommandLineParams(const StartupOptions& o, settings::BeautyParams* p) {
  p->smooth = o.smooth;
  p->whiten = o.whiten;
  p->ruddy = o.ruddy;
  p->sharpen = o.sharpen;
  // The filter is switched on even when all four strengths are 0.
  p->on = 1;
}

}  // namespace host
