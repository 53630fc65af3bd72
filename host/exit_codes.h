// Velora's exit codes; the README and `Velora --help` list them.
#pragma once

namespace host {

constexpr int kExitOk = 0;
constexpr int kExitDevice = 1;        // the graphics device could not be created
constexpr int kExitNoCamera = 2;      // no usable camera (after console-only mode)
constexpr int kExitOpenFailed = 3;    // the camera did not open (after console-only mode)
constexpr int kExitFrameBus = 4;      // the frame bus could not be created
constexpr int kExitPreviewTest = 5;   // BEAUTY_PREVIEW_TEST failed
// 6: a fatal C++ runtime error, written by the crash capture.
constexpr int kExitAlreadyRuns = 7;   // another Velora of this user runs
constexpr int kExitBadCommandLine = 8;  // a capture size or switch Velora cannot take

}  // namespace host
