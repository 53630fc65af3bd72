/*
 * Routes one request head to its answer and holds the pieces behind the routes: query number
 * parsing, clamping, JSON string escaping, applying /api/set to the shared ConsoleStatus record,
 * and building the /api/state document. Guards run before any route: the Host check covers every
 * route, while the Origin check covers only /api/set, the one route here that writes the record.
 * Each applied set then calls the registered handler, whose pointer is kept in an atomic so it can
 * be replaced from another thread.
 */
#include "console/console_api.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "console/http_request.h"
#include "console/page_texts.h"
#include "console/preview.h"
#include "platform/clock.h"
#include "platform/version.h"

namespace console {

namespace {

constexpr char kJsonType[] = "application/json";
constexpr char kSetAnswer[] = "{\"ok\":true}";
constexpr char kNoFrame[] = "no frame";

// Stored and loaded atomically, so the console thread never reads a half-written pointer while
// SetParamsChangedHandler stores a new one; null means nobody is told.
std::atomic<ParamsChangedHandler> gParamsChanged{nullptr};

// A substring search, so "xsmooth=3" also counts as having "smooth"; QueryInt searches the same
// way, so both settle on the same occurrence.
bool HasKey(std::string_view query, std::string_view key) {
  return query.find(std::string(key) + "=") != std::string_view::npos;
}

// The page with its platform texts filled in; one shared copy serves every request.
const std::shared_ptr<const std::string>& PageBody() {
  // The shared_ptr sits on the heap and is never destroyed, so the returned reference stays valid
  // until the process ends; the local static is initialised only once, even with concurrent first
  // calls.
  static const auto* page =
      new std::shared_ptr<const std::string>(std::make_shared<const std::string>(ConsolePageHtml()));
  return *page;
}

HttpAnswer PreviewAnswer() {
  std::shared_ptr<const std::string> jpeg = PreviewJpeg();
  return jpeg ? JpegAnswer(std::move(jpeg)) : OkAnswer(kNoFrame, "text/plain");
}

HttpAnswer SetAnswer(std::string_view head, std::string_view query, uint16_t port) {
  if (!HeadIsSameOrigin(head, port)) return ErrorAnswer(403, "Forbidden", "forbidden: cross-site request");
  ApplySetQuery(query, GetConsoleStatus());
  return OkAnswer(kSetAnswer, kJsonType);
}

}  // namespace

std::optional<HttpAnswer> AnswerConsoleRequest(std::string_view head, uint16_t port) {
  std::string path, query;
  // A head without a parsable request target gives nullopt, which means closing with no answer;
  // this check comes before the Host guard, so such a head draws no 403 either.
  if (!ParseRequestTarget(head, &path, &query)) return std::nullopt;
  if (!HeadHasLocalHost(head)) return ErrorAnswer(403, "Forbidden", "forbidden: bad host");
  // Paths are matched exactly and case-sensitively, and the method is not looked at here; only
  // /api/set reads the query.
  if (path == "/" || path == "/index.html") return OkAnswer(PageBody(), "text/html; charset=utf-8");
  if (path == "/api/state") return OkAnswer(BuildStateJson(GetConsoleStatus()), kJsonType);
  if (path == "/api/set") return SetAnswer(head, query, port);
  if (path == "/preview.jpg") return PreviewAnswer();
  return NotFoundAnswer();
}

int QueryInt(std::string_view query, std::string_view key, int def) {
  size_t at = query.find(std::string(key) + "=");
  if (at == std::string_view::npos) return def;
  size_t i = at + key.size() + 1;
  // At least one digit must follow the "=", so "-5", "abc" or an empty value all give def.
  if (i >= query.size() || query[i] < '0' || query[i] > '9') return def;
  long long value = 0;
  for (; i < query.size() && query[i] >= '0' && query[i] <= '9'; ++i) {
    value = value * 10 + (query[i] - '0');
    // Capping after each digit keeps value*10+9 well inside long long; "99999999999999999999" ends
    // as INT_MAX.
    if (value > INT_MAX) value = INT_MAX;
  }
  return static_cast<int>(value);
}

int ClampPercent(int value) { return value < 0 ? 0 : (value > 100 ? 100 : value); }

std::string JsonEscape(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", *p);
      out += code;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

void ApplySetQuery(std::string_view query, ConsoleStatus& status) {
  struct Key { const char* name; std::atomic<int32_t> ConsoleStatus::*field; };
  static constexpr Key kStrengths[] = {{"smooth", &ConsoleStatus::smooth},
                                       {"whiten", &ConsoleStatus::whiten},
                                       {"ruddy", &ConsoleStatus::ruddy},
                                       {"sharpen", &ConsoleStatus::sharpen}};
  for (const Key& k : kStrengths) {
    std::atomic<int32_t>& field = status.*k.field;
    // A present key with no leading digit keeps the current value, because that value is
    // QueryInt's default: "smooth=-5" leaves smooth as it was, and "smooth=150" stores 100.
    if (HasKey(query, k.name)) field.store(ClampPercent(QueryInt(query, k.name, field.load())));
  }
  if (HasKey(query, "on")) status.on.store(QueryInt(query, "on", 1) != 0 ? 1 : 0);
  // The "fill" key writes fillp, not fill; any non-zero number means 1, so "on=2" stores 1.
  if (HasKey(query, "fill")) status.fillp.store(QueryInt(query, "fill", 1) != 0 ? 1 : 0);
  // Called even when no key matched, so an empty query still hands the values on.
  if (ParamsChangedHandler handler = gParamsChanged.load()) handler(status);
}

void SetParamsChangedHandler(ParamsChangedHandler handler) { gParamsChanged.store(handler); }

std::string BuildStateJson(const ConsoleStatus& s) {
  int w = 0, h = 0, live = 0;
  PreviewSlot& slot = GetPreviewSlot();
  const uint64_t published = slot.publishMs.load();
  // Live means a publish stamp exists and is younger than kPreviewLiveMs; w and h stay 0 unless
  // the preview is live and the slot holds bytes, read under the slot's lock.
  if (published != 0 && platform::TickMs() - published < kPreviewLiveMs) {
    live = 1;
    std::lock_guard<std::mutex> lock(slot.lock);
    if (!slot.bytes.empty()) {
      w = slot.width;
      h = slot.height;
    }
  }
  char numbers[512];
  std::snprintf(numbers, sizeof numbers,
                "{\"smooth\":%d,\"whiten\":%d,\"ruddy\":%d,\"sharpen\":%d,\"on\":%d,\"fps\":%d,\"ms\":%d,"
                "\"frames\":%d,\"w\":%d,\"h\":%d,\"live\":%d,\"vcam\":%d,\"fill\":%d,\"fillp\":%d,\"bars\":%d,"
                "\"cam\":%d,\"ver\":\"%s\",\"build\":\"%s\",\"hint\":\"",
                s.smooth.load(), s.whiten.load(), s.ruddy.load(), s.sharpen.load(), s.on.load(), s.fps.load(),
                s.ms.load(), s.frames.load(), w, h, live, s.vcam.load(), s.fill.load(), s.fillp.load(),
                s.bars.load(), s.cam.load(), kProductVersion, kProductBuild);
  // The hint may fill its buffer without a terminating NUL; never read past it.
  char hint[kConsoleHintBytes + 1] = {};
  std::memcpy(hint, s.hint, kConsoleHintBytes);
  return std::string(numbers) + JsonEscape(hint) + "\"}";
}

}  // namespace console
