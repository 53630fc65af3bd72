// Velora.log: one time-stamped line per event, from any thread.
#pragma once

#include <cstddef>

// Appends "[hh:mm:ss.mmm] message" with CR LF to Velora.log. The message is
// printf-formatted UTF-8, cut at 2047 bytes; failures drop the line silently.
void AppLogWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same line for a message already formatted, for crash handlers that may
// run in a signal handler: the log is dataDir + "/Velora.log" (the folder is
// created), nothing is allocated and no lock or stdio is used. The time
// stamp uses the offset cached by CacheLocalTimeOffset (diag/signalsafe.h).
void AppLogWriteSignalSafe(const char* dataDir, const char* message);

// Moves a log larger than 8 MiB to Velora.old.log (replacing it). Called once
// at start-up before other threads run.
void AppLogRotate();

// Exposed for tests.
constexpr unsigned long long kAppLogRotateBytes = 8388608ull;
constexpr size_t kAppLogMaxMessageBytes = 2047;
