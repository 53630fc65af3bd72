// The console's guards and routes as the server drives them, without sockets:
// bytes in, the answer's bytes out.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "console/console_api.h"
#include "console/console_status.h"
#include "console/control_server.h"
#include "console/http_request.h"
#include "console/preview.h"

namespace console {

namespace {

using namespace std::string_literals;

// Every guard case here uses this port; origins carrying the next port up must be refused.
constexpr uint16_t kPort = kConsoleFirstPort;
const std::string kPortText = std::to_string(kPort);

// What goes back for the bytes a client sent: the answer's bytes, "" when the
// connection is closed without one, "<wait>" while the head is incomplete.
std::string Answer(const std::string& received) {
  // The whole byte string received so far is judged on each call, as the server does after each
  // read.
  ReceivedVerdict v = ConsiderReceived(received, kPort);
  if (v.kind == ReceivedVerdict::kWait) return "<wait>";
  if (v.kind == ReceivedVerdict::kClose) return "";
  // An answer's bytes are its formatted head followed by its body, just as they go on the wire.
  return FormatAnswerHead(v.answer) + std::string(v.answer.Body());
}

std::string Get(const std::string& target, const std::string& headers = "") {
  // The empty line after the headers completes the head; without it, the verdict is to wait.
  return Answer("GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
}

std::string Body(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// The exact header sequence of an OkAnswer; the JPEG answer lacks the nosniff line, and so do the
// 403, 404 and 431 answers spelled out below.
std::string Ok(const char* type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
         std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + body;
}

std::string Forbidden(const std::string& body) {
  return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

const std::string kSetOk = Ok("application/json", "{\"ok\":true}");
const std::string kBadHost = Forbidden("forbidden: bad host");
const std::string kCrossSite = Forbidden("forbidden: cross-site request");
// A 404 carries no Content-Type and no Cache-Control, unlike the other answers.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nConnection: close\r\n\r\n404";
// The 31 in Content-Length is the length of "request header fields too large".
const std::string kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 31\r\nCache-Control: no-store\r\nConnection: close\r\n\r\nrequest header fields too large";

void ForgetPreview() {
  PreviewSlot& slot = GetPreviewSlot();
  std::lock_guard<std::mutex> lock(slot.lock);
  slot.bytes.clear();
  slot.jpeg.reset();
  // A zero stamp means never published: the state document then shows live 0, and the preview
  // route answers "no frame".
  slot.publishMs.store(0);
}

TEST(ConsoleRoutes, PreviewBeforeAnyFrameSaysNoFrame) {
  ForgetPreview();
  EXPECT_EQ(Get("/preview.jpg"), Ok("text/plain", "no frame"));
}

TEST(ConsoleRoutes, HostGuard) {
  struct Case { std::string headers; bool pass; };
  // The header name is matched case-insensitively, with spaces or tabs allowed around the colon;
  // no Host header at all passes, while a Host naming any other machine is refused.
  const std::vector<Case> cases = {
      {"", true},
      {"Host: localhost:" + kPortText + "\r\n", true},
      {"Host: LOCALHOST\r\n", true},
      {"Host: 127.0.0.1\r\n", true},
      {"Host: [::1]\r\n", true},
      {"Host: [::1]:8765\r\n", true},
      {"host: 127.0.0.1\r\n", true},
      {"HOST : \t localhost\r\n", true},
      {"Host: 192.168.1.5:8765\r\n", false},
      {"host: evil.example\r\n", false},
      {"HOST :\t192.168.1.5\r\n", false},
      {"X-Host: evil\r\nHost: evil.example\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // The Host guard runs before routing, so a path with no route shows a pass as 404.
    EXPECT_EQ(Get("/nothing", c.headers), c.pass ? kNotFound : kBadHost);
  }
}

TEST(ConsoleRoutes, OriginGuardOnSet) {
  ConsoleStatus& st = GetConsoleStatus();
  const std::string p = kPortText;
  const std::string other = std::to_string(kPort + 1);
  struct Case { std::string origin; bool pass; };
  // An Origin passes only with http, a loopback name and exactly the server's port; without an
  // Origin, a Sec-Fetch-Site of cross-site or same-site is refused, while none passes.
  const std::vector<Case> cases = {
      {"", true},
      {"Origin: http://127.0.0.1:" + p + "\r\n", true},
      {"origin: http://localhost:" + p + "\r\n", true},
      {"ORIGIN : http://[::1]:" + p + "\r\n", true},
      {"Origin: http://127.0.0.1:" + other + "\r\n", false},
      {"Origin: http://localhost\r\n", false},
      {"Origin: https://127.0.0.1:" + p + "\r\n", false},
      {"Origin: https://localhost:" + p + "\r\n", false},
      {"Origin: null\r\n", false},
      {"Origin: http://evil.example\r\n", false},
      // A cross-site <img> GET carries no Origin, only the fetch metadata.
      {"Sec-Fetch-Site: cross-site\r\n", false},
      {"Sec-Fetch-Site: same-site\r\n", false},
      {"Sec-Fetch-Site: same-origin\r\nOrigin: http://localhost:" + p + "\r\n", true},
      {"Sec-Fetch-Site: none\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    st.smooth = 10;
    EXPECT_EQ(Get("/api/set?smooth=77", c.origin), c.pass ? kSetOk : kCrossSite);
    // The value is reset before each case, so a refused request can be seen to leave the record
    // alone.
    EXPECT_EQ(st.smooth.load(), c.pass ? 77 : 10);
  }
}

TEST(ConsoleRoutes, SetCases) {
  ConsoleStatus& st = GetConsoleStatus();
  struct Fields { int smooth, whiten, ruddy, sharpen, on, fill, fillp; };
  struct Case { const char* query; Fields expected; };
  const Fields start{45, 30, 20, 0, 1, 1, 1};
  // Negative values or values without digits leave the field as it was, large ones clamp to 100,
  // on=2 counts as 1, and fill=0 changes fillp.
  const std::vector<Case> cases = {
      {"", start},
      {"?", start},
      {"?smooth=150", {100, 30, 20, 0, 1, 1, 1}},
      {"?smooth=-5", start},
      {"?smooth=abc", start},
      {"?smooth=", start},
      {"?smooth=99999999999999999999", {100, 30, 20, 0, 1, 1, 1}},
      {"?on=abc", start},
      {"?on=2", start},
      {"?on=0", {45, 30, 20, 0, 0, 1, 1}},
      {"?fill=0", {45, 30, 20, 0, 1, 1, 0}},
      {"?fill=1", start},
      {"?smooth=1&whiten=2&ruddy=3&sharpen=4&on=0&fill=0", {1, 2, 3, 4, 0, 1, 0}},
      {"?whiten=5%26ruddy=6", {45, 5, 6, 0, 1, 1, 1}},
  };
  // Nothing is percent-decoded: in "whiten=5%26ruddy=6", whiten reads 5 and stops at '%', while
  // the substring search still finds "ruddy=6", so both fields change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    st.smooth = start.smooth; st.whiten = start.whiten; st.ruddy = start.ruddy; st.sharpen = start.sharpen;
    st.on = start.on; st.fill = start.fill; st.fillp = start.fillp;
    EXPECT_EQ(Get(std::string("/api/set") + c.query), kSetOk);
    const Fields& e = c.expected;
    EXPECT_EQ(st.smooth.load(), e.smooth);
    EXPECT_EQ(st.whiten.load(), e.whiten);
    EXPECT_EQ(st.ruddy.load(), e.ruddy);
    EXPECT_EQ(st.sharpen.load(), e.sharpen);
    EXPECT_EQ(st.on.load(), e.on);
    EXPECT_EQ(st.fill.load(), e.fill);
    EXPECT_EQ(st.fillp.load(), e.fillp);
  }
}

TEST(ConsoleRoutes, StateDocumentAndAnyMethod) {
  ForgetPreview();
  ConsoleStatus& st = GetConsoleStatus();
  st.smooth = 1; st.whiten = 2; st.ruddy = 3; st.sharpen = 4; st.on = 0; st.fps = 253; st.ms = 12; st.frames = 5;
  st.vcam = 1; st.fill = 0; st.fillp = 1; st.bars = 0; st.cam = 1;
  std::strcpy(st.hint, "没有\"摄像头\\\n");
  const std::string doc =
      "{\"smooth\":1,\"whiten\":2,\"ruddy\":3,\"sharpen\":4,\"on\":0,\"fps\":253,\"ms\":12,\"frames\":5,\"w\":0,"
      "\"h\":0,\"live\":0,\"vcam\":1,\"fill\":0,\"fillp\":1,\"bars\":0,\"cam\":1,\"ver\":\"1.0.1\",\"build\":"
      "\"2026-12-08 00:04\",\"hint\":\"没有\\\"摄像头\\\\\\u000a\"}";
  // The query, the method and even an unknown version word make no difference to the state route.
  EXPECT_EQ(Get("/api/state?x=1"), Ok("application/json", doc));
  EXPECT_EQ(Answer("POST /api/state HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), Ok("application/json", doc));
  EXPECT_EQ(Answer("BREW /api/state X\r\n\r\n"), Ok("application/json", doc));
  // Cleared so that later tests start with an empty hint in the shared record.
  st.hint[0] = '\0';
}

TEST(ConsoleRoutes, PageRoutes) {
  for (const char* path : {"/", "/index.html"}) {
    std::string answer = Get(path);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", 0), 0u) << path;
    EXPECT_NE(Body(answer).find("<html"), std::string::npos);
  }
  // Route paths compare exactly, so a different case or a trailing slash gives 404.
  EXPECT_EQ(Body(Get("/INDEX.html")), "404");
  EXPECT_EQ(Body(Get("/index.html/")), "404");
}

TEST(ConsoleRoutes, MalformedRequestLineIsClosedWithoutAnswer) {
  // A head with no target, or with nothing after the target, is closed with no answer at all.
  for (const char* request : {"GET\r\n\r\n", "GET /api/state\r\n\r\n", "GET \r\n\r\n", "x\r\n\r\n", "\r\n\r\n"}) {
    EXPECT_EQ(Answer(request), "") << request;
  }
}

TEST(ConsoleRoutes, PreviewJpegIsHalfSize) {
  // 1280x720: left half neutral grey, right half black on top and white below.
  const int w = 1280, h = 720;
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2, 128);
  // Luma 126 with neutral chroma on the left; on the right, 16 and 235, the ends of video range,
  // which are expected back as 0 and 255 after decoding.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) frame[static_cast<size_t>(y) * w + x] = x < w / 2 ? 126 : (y < h / 2 ? 16 : 235);
  PublishPreviewFrame(frame.data(), w, h);
  std::string answer = Get("/preview.jpg");
  const std::string jpeg = Body(answer);
  EXPECT_EQ(answer.substr(0, answer.size() - jpeg.size()),
            "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  // The query is ignored, and the same frame yields identical bytes.
  EXPECT_EQ(Get("/preview.jpg?t=2"), answer);  // the same frame gives the same bytes
  tjhandle d = tjInitDecompress();
  int jw = 0, jh = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &jw, &jh, &sub,
                                &cs), 0);
  // Half of 1280x720 in each direction.
  ASSERT_EQ(jw, 640);
  ASSERT_EQ(jh, 360);
  std::vector<unsigned char> bgra(static_cast<size_t>(jw) * jh * 4);
  ASSERT_EQ(tjDecompress2(d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), bgra.data(), jw, 0, jh,
                          TJPF_BGRA, 0), 0);
  tjDestroy(d);
  auto expectPixel = [&](int x, int y, int value) {
    const unsigned char* px = &bgra[(static_cast<size_t>(y) * jw + x) * 4];
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], value, 2) << "at " << x << "," << y << " channel " << c;
  };
  // (160,180) lies in the left half, (480,90) in the upper right quarter and (480,270) in the
  // lower right quarter of the 640x360 image.
  expectPixel(160, 180, 128);
  expectPixel(480, 90, 0);
  expectPixel(480, 270, 255);
}

// ---- Hostile heads: none of them may reach a route. ----

const std::string kSetLine = "GET /api/set?smooth=77 HTTP/1.1\r\n";

// A request whose header line `line` starts at byte `at` of the head, pushed
// there by a padding header in front of it.
std::string WithLineAt(const std::string& line, size_t at) {
  const std::string padStart = "X-Pad: ";
  std::string head = kSetLine + padStart;
  // kSetLine is 33 bytes, so head is 40 here; for at = 4090 the pad is 4048 'a's, and after its
  // CRLF the next line begins at byte 4090. at must be at least 42.
  head += std::string(at - head.size() - 2, 'a') + "\r\n";
  return head + line + "\r\n";
}

// The same, with the whole head (blank line included) ending at byte `end`.
std::string WithHeadEndingAt(const std::string& line, size_t end) {
  // The line, its CRLF and the blank line's CRLF take line.size() + 4 bytes, so for "Host:
  // localhost" and end = 4100 the line starts at byte 4081.
  return WithLineAt(line, end - line.size() - 4) + "\r\n";
}

std::vector<std::string> HostileHeads() {
  std::vector<std::string> heads;
  const std::vector<std::string> evilLines = {"Host: evil.example", "Origin: http://evil.example",
                                              "Sec-Fetch-Site: cross-site"};
  for (const std::string& line : evilLines) {
    // Each evil line starts at every byte from 4090 to 4100, and in the next loop each head ends
    // at every byte of that range, so the deciding bytes fall on both sides of where Deliver stops
    // reading.
    for (size_t at = 4090; at <= 4100; ++at) heads.push_back(WithLineAt(line, at) + "\r\n");
    for (size_t end = 4090; end <= 4100; ++end) heads.push_back(WithHeadEndingAt(line, end));
    // Cut off where the limit ends: the line is never complete.
    heads.push_back(WithLineAt(line, 4090));
  }
  // Duplicates in either order, trailing text after an address or port, suffix domains, empty
  // values, bare CR or LF line ends, folded lines and embedded NUL bytes: each must be refused or
  // left undecided, never applied.
  const std::vector<std::string> headerBlocks = {
      "Host: localhost\r\nHost: evil.example\r\n",
      "Host: evil.example\r\nHost: localhost\r\n",
      "Host: [::1]evil\r\n",
      "Host: [::1]:8765evil\r\n",
      "Host: 127.0.0.1:80@evil\r\n",
      "Host: localhost.evil.example\r\n",
      "Host: localhost:\r\n",
      "Host:\r\n",
      "Host: localhost\rHost: evil.example\r\n",
      "Host: localhost\r\n evil.example\r\n",  // folded
      "Host: localhost\r\n\tevil.example\r\n",
      "X-A: b\r\n Host: evil.example\r\n",
      "Host: localhost\0.evil.example\r\n"s,
      "X-A: \0\r\nHost: evil.example\r\n"s,
      "X-A: b\nHost: evil.example\r\n",  // an LF-only line end hides the Host line from a CRLF reader
      "Origin: http://localhost:8765\r\nOrigin: http://evil.example\r\n",
      "Origin: http://evil.example\r\nOrigin: http://localhost:8765\r\n",
      "Origin:\r\nSec-Fetch-Site: cross-site\r\n",
      "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n",
      "Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n",
  };
  for (const std::string& block : headerBlocks) heads.push_back(kSetLine + block + "\r\n");
  heads.push_back("GET /api/set?smooth=77 HTTP/1.1\nHost: evil.example\n\n");  // LF only
  heads.push_back("GET /api/set?smooth=77 HTTP/1.1\r\nHost: evil.example\n\r\n");
  // The s suffix makes a std::string that keeps the NUL inside the target instead of ending the
  // literal there.
  heads.push_back("GET /api/set?smooth=77\0 HTTP/1.1\r\n\r\n"s);
  heads.push_back("GET /api/set?smooth=77 HTTP/1.1\r\nHost: localhost\r\n");  // never completed
  // The request line alone, with no headers and no blank line.
  heads.push_back(kSetLine);
  return heads;
}

// Cut points: every line end, and every byte for short heads.
std::vector<std::vector<size_t>> Deliveries(const std::string& head) {
  // A 10-byte head with newlines at indexes 3 and 9 gets the cut lists {10}, {4, 10, 10} and {1,
  // …, 10}; Deliver skips the repeated 10.
  std::vector<std::vector<size_t>> ways = {{head.size()}};
  std::vector<size_t> lines;
  for (size_t i = 0; i < head.size(); ++i)
    if (head[i] == '\n') lines.push_back(i + 1);
  lines.push_back(head.size());
  ways.push_back(lines);
  if (head.size() < 256) {
    std::vector<size_t> bytes;
    for (size_t i = 1; i <= head.size(); ++i) bytes.push_back(i);
    ways.push_back(bytes);
  }
  return ways;
}

// Delivers the pieces as the server reads them (at most
// kConsoleMaxRequestBytes in all) until it decides.
ReceivedVerdict Deliver(const std::string& head, const std::vector<size_t>& cuts) {
  std::string received;
  for (size_t end : cuts) {
    // Bytes past kConsoleMaxRequestBytes never reach ConsiderReceived, and a cut that adds no
    // bytes is skipped.
    end = std::min(end, kConsoleMaxRequestBytes);
    if (end <= received.size()) continue;
    received = head.substr(0, end);
    ReceivedVerdict v = ConsiderReceived(received, kPort);
    // The first decision is final, so a verdict reached on a partial head is exactly what the
    // server would act on.
    if (v.kind != ReceivedVerdict::kWait) return v;
  }
  // Reached when every cut left the head undecided; the caller then sees a default-constructed
  // verdict.
  return {};
}

TEST(ConsoleRoutes, HostileHeadsReachNoRoute) {
  ConsoleStatus& st = GetConsoleStatus();
  for (const std::string& head : HostileHeads()) {
    // Long heads differ only near their end, so the trace shows their last 120 bytes.
    SCOPED_TRACE(testing::PrintToString(head.size() > 120 ? head.substr(head.size() - 120) : head));
    for (const std::vector<size_t>& cuts : Deliveries(head)) {
      st.smooth = 10;
      const ReceivedVerdict v = Deliver(head, cuts);
      // The record must keep 10 whatever the cuts, also when the verdict is a close or no
      // decision.
      EXPECT_EQ(st.smooth.load(), 10) << cuts.size() << " pieces";
      if (v.kind == ReceivedVerdict::kAnswer) {
        const std::string answer = FormatAnswerHead(v.answer) + std::string(v.answer.Body());
        // Any answer must be one of the three refusals; a route answer here would also have
        // changed smooth.
        EXPECT_TRUE(answer == kBadHost || answer == kCrossSite || answer == kTooLarge) << answer;
      }
    }
  }
}

// The harness sees a route run: the same heads without the hostile part are
// applied, also right at the limit.
TEST(ConsoleRoutes, WellFormedHeadsReachTheRouteHoweverDelivered) {
  ConsoleStatus& st = GetConsoleStatus();
  // Each head is valid, and the two built by WithHeadEndingAt end exactly at
  // kConsoleMaxRequestBytes, so a head of the largest size still reaches the route however it is
  // cut.
  const std::vector<std::string> heads = {
      kSetLine + "Host: localhost:8765\r\nOrigin: http://localhost:8765\r\nSec-Fetch-Site: same-origin\r\n\r\n",
      WithHeadEndingAt("Host: localhost", kConsoleMaxRequestBytes),
      WithHeadEndingAt("Sec-Fetch-Site: same-origin", kConsoleMaxRequestBytes),
  };
  for (const std::string& head : heads) {
    for (const std::vector<size_t>& cuts : Deliveries(head)) {
      st.smooth = 10;
      const ReceivedVerdict v = Deliver(head, cuts);
      EXPECT_EQ(v.kind, ReceivedVerdict::kAnswer);
      EXPECT_EQ(FormatAnswerHead(v.answer) + std::string(v.answer.Body()), kSetOk);
      EXPECT_EQ(st.smooth.load(), 77);
    }
  }
}

TEST(ConsoleRoutes, HeadCutBeforeItsEvilLineWaits) {
  const std::string head = kSetLine + "Host: evil.example\r\nOrigin: http://evil.example\r\n\r\n";
  // Every strict prefix waits, even one ending right after the request line, so no guard decides
  // before the head is complete.
  for (size_t end = 1; end < head.size(); ++end) {
    EXPECT_EQ(ConsiderReceived(head.substr(0, end), kPort).kind, ReceivedVerdict::kWait) << end;
  }
  // Host is checked before routing and Origin only inside the set route, so the complete head
  // draws the bad-host refusal.
  EXPECT_EQ(Answer(head), kBadHost);
}

TEST(ConsoleRoutes, OversizeHeadGets431) {
  const std::string head = "GET /api/state HTTP/1.1\r\nX-Pad: " + std::string(5000, 'b') + "\r\n\r\n";
  // Cut at the limit before its blank line arrives, the head draws 431 rather than a wait.
  EXPECT_EQ(Answer(head.substr(0, kConsoleMaxRequestBytes)), kTooLarge);
  EXPECT_TRUE(ConsiderReceived(head.substr(0, kConsoleMaxRequestBytes), kPort).moreInput);
}

}  // namespace

}  // namespace console
