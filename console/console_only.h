// Console-only mode: when no camera can be used, the console still comes up
// for a while to explain why in the browser, then the program ends with the
// exit code start-up chose.
#pragma once

#include <cstdint>
#include <functional>

#include "settings/beauty_params.h"

namespace console {

constexpr double kConsoleLingerDefaultSeconds = 10;
constexpr double kConsoleLingerMaxSeconds = 600;

constexpr uint32_t kConsoleOnlyStopCheckMs = 50;

// How long console-only mode keeps the console up: lingerSeconds when above 0
// (at most 600 s), else 10 s (also for a value that is not a number).
uint32_t ConsoleLingerMs(double lingerSeconds);

// Fills the console status record (the user's saved parameters, so that a
// change on the page changes only what the user moved), serves the console
// for the linger time or until stopRequested (may be null) says so, stops it
// and returns exitCode. reason (may be null) becomes the page's hint.
// consoleServing (may be empty) is told the console's port once it serves.
int RunConsoleOnly(double lingerSeconds, int camState, bool vcam, int exitCode, const char* reason,
                   const settings::BeautyParams& params, bool (*stopRequested)(),
                   const std::function<void(int port)>& consoleServing = {});

}  // namespace console
