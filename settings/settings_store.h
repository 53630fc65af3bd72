// params.ini: the user's BeautyParams across runs. Callers never wait for the
// disk: a save request only records the value; a background thread writes it
// once changes have rested, and exit handlers write what is still pending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "settings/beauty_params.h"

namespace settings {

// Full path of params.ini in the per-user data folder (the folder is created).
std::string ParamsFilePath();

// Fills *params from params.ini. False, with *params untouched, when there is
// no usable file (missing, empty, or fewer than kParamsMinRecognisedLines).
bool LoadParams(BeautyParams* params);

// The parsing half of LoadParams, on text already read (at most
// kParamsMaxReadBytes are looked at; reading stops at a NUL byte). Does not log.
bool ParseParamsText(const char* text, size_t length, BeautyParams* params);

// Records a value to be written; no file access. Cheap enough for every change.
void RequestParamsSave(const BeautyParams& params);

// Starts the saver thread once per process and registers StopParamsSaver to
// run at exit.
void StartParamsSaver();

// Exit handler: writes a pending change.
void FlushParamsOnExit();

// Exit handler: stops and joins the saver thread, then writes a pending change.
void StopParamsSaver();

// Writes the pending value through a temporary file that replaces params.ini
// in one rename, so a crash never leaves a missing or half-written file.
// A failure leaves the previous file as it was; the first failure (after
// start or after a success) prints one console line and one log line, the
// next success says that saving works again.
void WriteParamsFile();

// Number of successful replacements of params.ini in this process (for tests).
uint64_t ParamsFileWriteCount();

constexpr size_t kParamsMaxReadBytes = 511;
constexpr int kParamsMinRecognisedLines = 3;
constexpr uint32_t kParamsSaverPeriodMs = 250;
constexpr uint64_t kParamsSaveRestMs = 500;

}  // namespace settings
