// Velora.log: one time-stamped line per event, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace diag {

// Appends "[hh:mm:ss.mmm] message" with CR LF to Velora.log. The message is
// printf-formatted UTF-8, cut at 2047 bytes; failures drop the line silently.
// A line that repeats word for word is written once a minute, followed by
// how often it came in between (see LogRepeatLimiter).
void AppLogWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same line for a message already formatted, for crash handlers that may
// run in a signal handler: the log is dataDir + "/Velora.log" (the folder is
// created), nothing is allocated and no lock or stdio is used. The time
// stamp uses the offset cached by CacheLocalTimeOffset (diag/signalsafe.h).
void AppLogWriteSignalSafe(const char* dataDir, const char* message);

// Moves a log larger than 8 MiB to Velora.old.log (replacing it). Called once
// at start-up before other threads run. When the move fails, logging goes on
// in the large file and one console line and one log line say so.
void AppLogRotate();

// Keeps a repeating event (a camera that fails over and over) from filling
// the log: the first of identical lines is written, the same line again
// within kAppLogRepeatWindowMs only counted; the first one after the window
// is written again with the count of those left out. Not thread-safe.
class LogRepeatLimiter {
 public:
  enum class Verdict { kWrite, kSkip };
  // *skipped: how many of this line were left out since it was last written.
  Verdict Check(const char* message, uint64_t nowMs, unsigned* skipped);

 private:
  static constexpr int kSlots = 32;
  struct Slot {
    uint64_t hash = 0;
    uint64_t writtenMs = 0;
    uint64_t usedMs = 0;
    unsigned skipped = 0;
    bool used = false;
  };
  Slot slots_[kSlots];
};

// Exposed for tests.
constexpr unsigned long long kAppLogRotateBytes = 8388608ull;
constexpr size_t kAppLogMaxMessageBytes = 2047;
constexpr uint64_t kAppLogRepeatWindowMs = 60000;

}  // namespace diag
