// Console-only mode: when no camera can be used, the console still comes up
// for a while to explain why in the browser, then the program ends with the
// exit code start-up chose. Also the opener of the console page and the
// synthetic test picture for trying the console without a camera.
#pragma once

#include <cstdint>

#include "settings/beauty_params.h"

constexpr double kConsoleLingerDefaultSeconds = 10;
constexpr double kConsoleLingerMaxSeconds = 600;

constexpr int kSyntheticWidth = 960;
constexpr int kSyntheticHeight = 540;
constexpr uint32_t kSyntheticFrameMs = 160;  // about 6 frames per second
constexpr uint32_t kConsoleOnlyStopCheckMs = 50;

// How long console-only mode keeps the console up: lingerSeconds when above 0
// (at most 600 s), else 10 s (also for a value that is not a number).
uint32_t ConsoleLingerMs(double lingerSeconds);

// Fills the console status record (the user's saved parameters, so that a
// change on the page changes only what the user moved), serves the console
// for the linger time or until stopRequested (may be null) says so, stops it
// and returns exitCode. reason (may be null) becomes the page's hint.
int RunConsoleOnly(double lingerSeconds, int camState, bool vcam, int exitCode, const char* reason,
                   const BeautyParams& params, bool (*stopRequested)());

// Opens http://127.0.0.1:<port>/ in the user's default browser, detached;
// nothing for a port <= 0 or when BEAUTY_NOOPEN is on. The result is not examined.
void OpenConsoleInBrowser(int port);

// Draws the synthetic picture into a packed 960x540 NV12 frame: bright bands
// at top and bottom, white bars every 260 px shifted by barPhase, a diagonal
// luma gradient and a drifting red/green chroma wave shifted by wavePhase.
void DrawSyntheticFrame(uint8_t* nv12, int64_t wavePhase, int64_t barPhase);

// Body of the synthetic-preview thread: publishes a moving test picture into
// the preview slot about six times a second until console-only mode ends.
void SyntheticPreviewLoop();
