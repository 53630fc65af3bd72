#include "console/console_api.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "console/control_server.h"
#include "console/http_request.h"
#include "console/page_texts.h"
#include "console/preview.h"
#include "platform/clock.h"
#include "platform/version.h"
#include "settings/settings_store.h"

namespace {

constexpr char kJsonType[] = "application/json";
constexpr char kSetAnswer[] = "{\"ok\":true}";
constexpr char kNoFrame[] = "no frame";

bool HasKey(std::string_view query, std::string_view key) {
  return query.find(std::string(key) + "=") != std::string_view::npos;
}

// The preview frame is converted and encoded outside the slot's lock, in
// buffers kept by the answering thread.
void AnswerPreview(int sock) {
  thread_local std::vector<uint8_t> nv12, bgra, jpeg;
  int w = 0, h = 0, ow = 0, oh = 0;
  if (!CopyPreviewFrame(&nv12, &w, &h) || !Nv12ToBgraHalf(nv12.data(), w, h, &bgra, &ow, &oh) ||
      !EncodeJpeg(bgra.data(), ow, oh, &jpeg)) {
    SendOk(sock, kNoFrame, "text/plain");
    return;
  }
  char header[kConsoleHeaderBytes];
  int n = std::snprintf(header, sizeof header,
                        "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n"
                        "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
                        jpeg.size());
  SendAll(sock, header, static_cast<size_t>(n));
  SendAll(sock, jpeg.data(), jpeg.size());
}

void AnswerSet(int sock, std::string_view request, std::string_view query, uint16_t port) {
  if (!IsLocalOrigin(FindHeader(request, "Origin"), port) ||
      !IsSameOriginFetch(FindHeader(request, "Sec-Fetch-Site"))) {
    SendError(sock, 403, "Forbidden", "forbidden: cross-site request");
    return;
  }
  ApplySetQuery(query, GetConsoleStatus());
  SendOk(sock, kSetAnswer, kJsonType);
}

}  // namespace

void AnswerConsoleRequest(int sock, std::string_view request, uint16_t port) {
  std::string path, query;
  if (!ParseRequestTarget(request, &path, &query)) return;
  if (!IsLocalHost(FindHeader(request, "Host"))) {
    SendError(sock, 403, "Forbidden", "forbidden: bad host");
    return;
  }
  if (path == "/" || path == "/index.html") {
    SendOk(sock, ConsolePageHtml().c_str(), "text/html; charset=utf-8");
  } else if (path == "/api/state") {
    SendOk(sock, BuildStateJson(GetConsoleStatus()).c_str(), kJsonType);
  } else if (path == "/api/set") {
    AnswerSet(sock, request, query, port);
  } else if (path == "/preview.jpg") {
    AnswerPreview(sock);
  } else {
    SendNotFound(sock);
  }
}

int QueryInt(std::string_view query, std::string_view key, int def) {
  size_t at = query.find(std::string(key) + "=");
  if (at == std::string_view::npos) return def;
  size_t i = at + key.size() + 1;
  if (i >= query.size() || query[i] < '0' || query[i] > '9') return def;
  long long value = 0;
  for (; i < query.size() && query[i] >= '0' && query[i] <= '9'; ++i) {
    value = value * 10 + (query[i] - '0');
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
    if (HasKey(query, k.name)) field.store(ClampPercent(QueryInt(query, k.name, field.load())));
  }
  if (HasKey(query, "on")) status.on.store(QueryInt(query, "on", 1) != 0 ? 1 : 0);
  if (HasKey(query, "fill")) status.fillp.store(QueryInt(query, "fill", 1) != 0 ? 1 : 0);
  BeautyParams p;
  p.smooth = status.smooth.load();
  p.whiten = status.whiten.load();
  p.ruddy = status.ruddy.load();
  p.sharpen = status.sharpen.load();
  p.on = status.on.load();
  p.fill = status.fillp.load();
  RequestParamsSave(p);
}

std::string BuildStateJson(const ConsoleStatus& s) {
  int w = 0, h = 0, live = 0;
  PreviewSlot& slot = GetPreviewSlot();
  const uint64_t published = slot.publishMs.load();
  if (published != 0 && TickMs() - published < kPreviewLiveMs) {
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
