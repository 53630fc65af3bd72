// What Velora takes from its positional command line and its start-up
// switches. Positions: 1 linger seconds, 2 camera index, 3 capture size
// "WxH", 4..7 smooth, whiten, ruddy, sharpen; later positions are ignored.
#pragma once

#include <string>

#include "settings/beauty_params.h"

namespace host {

struct StartupOptions {
  double lingerSeconds = 30.0;
  int cameraIndex = 0;
  unsigned captureWidth = 1920;
  unsigned captureHeight = 1080;
  bool paramsGiven = false;  // position 4 present
  int smooth = 0, whiten = 0, ruddy = 0, sharpen = 0;
  // Run-time switches (BEAUTY_NOSHM belongs to the frame bus writer, which
  // reads it when it creates the bus).
  bool noCopy = false;             // BEAUTY_NOCOPY
  bool beautyEnabled = true;       // not BEAUTY_PASSTHROUGH
  bool cpuPacking = false;         // BEAUTY_CPUYUV (exists)
  bool probe = false;              // BEAUTY_PROBE (exists)
  bool dump = false;               // BEAUTY_DUMP (exists)
  int simBreakSeconds = 0;         // BEAUTY_SIM_BREAK; 0 or less: off
  std::string previewTestPath;     // BEAUTY_PREVIEW_TEST; empty: off
};

// argv as main receives it (argv[0] is the program).
void ParseCommandLine(int argc, const char* const* argv, StartupOptions* options);

// Every run-time switch of the capture host, read once at start-up.
void ReadStartupSwitches(StartupOptions* options);

// A strength argument: the number rounded half away from zero, clamped to 0..100.
int StrengthFromArg(const char* text);

// Positions 4..7 replace the four strengths and switch the filter on; fill
// keeps its value.
void ApplyCommandLineParams(const StartupOptions& options, settings::BeautyParams* params);

}  // namespace host
