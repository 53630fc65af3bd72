/*
 * Keeps BeautyParams in params.ini. Loading splits the text at CR or LF, lets each line set one of
 * six keys, needs kParamsMinRecognisedLines recognised lines and clamps the result.
 * RequestParamsSave records the value under gPendingLock, stamps gLastRequestMs and sets gDirty.
 * SaverLoop writes once kParamsSaveRestMs have passed since the last request, and the exit
 * handlers write whatever is still dirty. Each writer claims a change with gDirty.exchange(false),
 * and gWriteLock runs writes one at a time.
 */
#include "settings/settings_store.h"

#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "diag/applog.h"
#include "platform/alt_signal_stack.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace settings {

namespace {

constexpr char kParamsFileName[] = "params.ini";
// A params.ini longer than this is not one the program wrote: not read.
constexpr size_t kParamsMaxFileBytes = 65536;
// The version line is written, but it is not one of the parser's keys, so it never counts on load.
constexpr char kFileFormat[] = "version=1\nsmooth=%d\nwhiten=%d\nruddy=%d\nsharpen=%d\non=%d\nfill=%d\n";

std::mutex gPendingLock;
BeautyParams gPending;
std::atomic<uint64_t> gLastRequestMs{0};
std::atomic<bool> gDirty{false};
std::atomic<bool> gRunning{false};
// Kept on the heap until exit: the exit handlers join it after static
// destructors of other units may already have run.
std::thread* gSaver = nullptr;
std::mutex gWriteLock;
std::atomic<uint64_t> gWriteCount{0};

int ClampStrength(int v) { return v < 0 ? 0 : (v > 100 ? 100 : v); }

// scanf "%d" after "key=": optional white space, an optional sign and at least
// one digit; what follows is ignored. Saturates instead of overflowing.
bool ReadKeyValue(const std::string& line, const char* key, int* value) {
  size_t keyLen = std::strlen(key);
  // The key must start the line, match case exactly and be followed directly by '=': " smooth=80",
  // "SMOOTH=5" and "smooth 5" all fail.
  if (line.compare(0, keyLen, key) != 0 || line.size() <= keyLen || line[keyLen] != '=') return false;
  size_t i = keyLen + 1;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  long long v = 0;
  for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
    v = v * 10 + (line[i] - '0');
    // Capping at INT_MAX+1 lets the negative side reach INT_MIN: "-99999999999999" stops at
    // 2147483648 and becomes -2147483648, while a positive value is cut to INT_MAX below.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  *value = v > INT_MAX ? INT_MAX : static_cast<int>(v);
  return true;
}

// The first matching key is assigned through its member pointer, so a later line for the same key
// overwrites an earlier one.
bool ParseLine(const std::string& line, BeautyParams* p) {
  struct Key { const char* name; int32_t BeautyParams::*member; };
  static constexpr Key kKeys[] = {{"smooth", &BeautyParams::smooth}, {"whiten", &BeautyParams::whiten},
                                  {"ruddy", &BeautyParams::ruddy},   {"sharpen", &BeautyParams::sharpen},
                                  {"on", &BeautyParams::on},         {"fill", &BeautyParams::fill}};
  for (const Key& k : kKeys) {
    int v = 0;
    if (ReadKeyValue(line, k.name, &v)) {
      p->*k.member = v;
      return true;
    }
  }
  return false;
}

// Under gWriteLock. A change that cannot be stored is told once when saving
// starts failing and once when it works again, not on every change: the
// user learns that changes are not kept, and the next change tries again.
bool gWriteFailing = false;

void ReportWriteOutcome(bool written, const std::string& path, const std::string& reason) {
  // Returns when the outcome matches the current state. Traced: a success at start returns; the
  // first failure sets gWriteFailing and reports; a second failure returns; the next success
  // clears the flag and reports recovery.
  if (written == !gWriteFailing) return;
  gWriteFailing = !written;
  if (written) {
    platform::ConsolePrint("[i] 参数已能重新保存：%s\n", path.c_str());
    diag::AppLogWrite("参数保存恢复正常：%s", path.c_str());
    return;
  }
  platform::ConsolePrint("[!] 参数保存失败：%s（%s），改动暂未存盘，下次改动时再试\n", path.c_str(), reason.c_str());
  diag::AppLogWrite("参数保存失败：%s（%s）", path.c_str(), reason.c_str());
}

void SaverLoop() {
  platform::AltSignalStack altStack;
  while (gRunning.load()) {
    platform::SleepMs(kParamsSaverPeriodMs);
    // The exchange claims the change only if no exit handler took it after the check; a request
    // that arrives during the write sets gDirty again for a later pass.
    if (gDirty.load() && platform::TickMs() - gLastRequestMs.load() >= kParamsSaveRestMs && gDirty.exchange(false))
      WriteParamsFile();
  }
}

}  // namespace

std::string ParamsFilePath() { return platform::AppDataDir() + "/" + kParamsFileName; }

bool ParseParamsText(const char* text, size_t length, BeautyParams* params) {
  if (!params || !text) return false;
  if (length > kParamsMaxReadBytes) length = kParamsMaxReadBytes;
  length = strnlen(text, length);
  BeautyParams parsed;
  int recognised = 0;
  size_t pos = 0;
  while (pos < length) {
    size_t end = pos;
    while (end < length && text[end] != '\r' && text[end] != '\n') ++end;
    // Every recognised line counts, so repeats of one key also count toward the minimum.
    if (end > pos && ParseLine(std::string(text + pos, end - pos), &parsed)) ++recognised;
    pos = end + 1;
  }
  if (recognised < kParamsMinRecognisedLines) return false;
  parsed.smooth = ClampStrength(parsed.smooth);
  parsed.whiten = ClampStrength(parsed.whiten);
  parsed.ruddy = ClampStrength(parsed.ruddy);
  parsed.sharpen = ClampStrength(parsed.sharpen);
  parsed.on = parsed.on != 0 ? 1 : 0;
  parsed.fill = parsed.fill != 0 ? 1 : 0;
  *params = parsed;
  return true;
}

bool LoadParams(BeautyParams* params) {
  if (!params) return false;
  std::string text;
  if (!platform::ReadWholeFile(ParamsFilePath(), kParamsMaxFileBytes, &text)) return false;
  if (text.empty() || !ParseParamsText(text.data(), text.size(), params)) return false;
  diag::AppLogWrite("读取存档参数：磨皮%d 美白%d 红润%d 清晰%d 开关%d", params->smooth, params->whiten, params->ruddy,
              params->sharpen, params->on);
  return true;
}

void RequestParamsSave(const BeautyParams& params) {
  {
    std::lock_guard<std::mutex> lock(gPendingLock);
    gPending = params;
  }
  // The time is stored before gDirty, so once the saver sees the flag, the rest period is measured
  // from this request.
  gLastRequestMs.store(platform::TickMs());
  gDirty.store(true);
}

void WriteParamsFile() {
  // Held for the whole write, so the saver and any direct or exit-time caller never write at the
  // same time.
  std::lock_guard<std::mutex> writeLock(gWriteLock);
  BeautyParams p;
  {
    std::lock_guard<std::mutex> lock(gPendingLock);
    // Only the latest requested value is written; the values it replaced are never stored.
    p = gPending;
  }
  char text[256];
  int n = std::snprintf(text, sizeof text, kFileFormat, p.smooth, p.whiten, p.ruddy, p.sharpen, p.on, p.fill);
  // The file's own convention names the temporary file "params.ini.tmp".
  const std::string path = ParamsFilePath();
  std::string error;
  const bool written = platform::WriteFileAtomically(path, std::string_view(text, static_cast<size_t>(n)),
                                           platform::TempFileName::kPathDotTmp, &error);
  if (written) gWriteCount.fetch_add(1);
  ReportWriteOutcome(written, path, error);
}

void StartParamsSaver() {
  // A second call does nothing, so the thread start and the atexit registration happen only once.
  if (gRunning.exchange(true)) return;
  gSaver = new std::thread(SaverLoop);
  std::atexit(StopParamsSaver);
}

void FlushParamsOnExit() {
  // Leaves the saver running; the exchange keeps the saver and this handler from both writing the
  // same change.
  if (gDirty.exchange(false)) WriteParamsFile();
}

void StopParamsSaver() {
  if (!gRunning.exchange(false)) return;
  // The join waits out the current sleep of up to kParamsSaverPeriodMs and any write in progress;
  // only then is the last pending change written.
  if (gSaver && gSaver->joinable()) gSaver->join();
  if (gDirty.exchange(false)) WriteParamsFile();
}

uint64_t ParamsFileWriteCount() { return gWriteCount.load(); }

}  // namespace settings
