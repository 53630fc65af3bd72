// The console over a real loopback socket.
#include "console/control_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/console_status.h"
#include "console/preview.h"

namespace {

// Generous: a loaded machine may take long, a hang must still end the test.
constexpr int kClientTimeoutSeconds = 30;

int Connect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{kClientTimeoutSeconds, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

std::string ReadToEnd(int s) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string Exchange(uint16_t port, const std::string& request) {
  int s = Connect(port);
  if (s < 0) return "<no connection>";
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = ReadToEnd(s);
  close(s);
  return answer;
}

std::string Get(uint16_t port, const std::string& target, const std::string& headers = "") {
  return Exchange(port, "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
}

std::string Body(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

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

class ConsoleServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = static_cast<uint16_t>(StartControlServer());
    ASSERT_GE(port_, kConsoleFirstPort);
  }
  static void TearDownTestSuite() { StopControlServer(); }
  void SetUp() override { ASSERT_NE(port_, 0); }
  static uint16_t port_;
};
uint16_t ConsoleServerTest::port_ = 0;

TEST_F(ConsoleServerTest, PreviewBeforeAnyFrameSaysNoFrame) {
  EXPECT_EQ(Get(port_, "/preview.jpg"), Ok("text/plain", "no frame"));
}

TEST_F(ConsoleServerTest, HostGuard) {
  struct Case { std::string headers; bool pass; };
  const std::vector<Case> cases = {
      {"", true},
      {"Host: localhost:" + std::to_string(port_) + "\r\n", true},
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
    std::string answer = Get(port_, "/nothing", c.headers);
    EXPECT_EQ(answer, c.pass ? "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nConnection: close\r\n\r\n404"
                             : kBadHost);
  }
}

TEST_F(ConsoleServerTest, OriginGuardOnSet) {
  ConsoleStatus& st = GetConsoleStatus();
  const std::string p = std::to_string(port_);
  const std::string other = std::to_string(port_ + 1);
  struct Case { std::string origin; bool pass; };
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
    std::string answer = Get(port_, "/api/set?smooth=77", c.origin);
    EXPECT_EQ(answer, c.pass ? kSetOk : kCrossSite);
    EXPECT_EQ(st.smooth.load(), c.pass ? 77 : 10);
  }
}

TEST_F(ConsoleServerTest, SetCases) {
  ConsoleStatus& st = GetConsoleStatus();
  struct Fields { int smooth, whiten, ruddy, sharpen, on, fill, fillp; };
  struct Case { const char* query; Fields expected; };
  const Fields start{45, 30, 20, 0, 1, 1, 1};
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    st.smooth = start.smooth; st.whiten = start.whiten; st.ruddy = start.ruddy; st.sharpen = start.sharpen;
    st.on = start.on; st.fill = start.fill; st.fillp = start.fillp;
    EXPECT_EQ(Get(port_, std::string("/api/set") + c.query), kSetOk);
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

TEST_F(ConsoleServerTest, StateDocumentAndAnyMethod) {
  ConsoleStatus& st = GetConsoleStatus();
  st.smooth = 1; st.whiten = 2; st.ruddy = 3; st.sharpen = 4; st.on = 0; st.fps = 253; st.ms = 12; st.frames = 5;
  st.vcam = 1; st.fill = 0; st.fillp = 1; st.bars = 0; st.cam = 1;
  std::strcpy(st.hint, "没有\"摄像头\\\n");
  const std::string doc =
      "{\"smooth\":1,\"whiten\":2,\"ruddy\":3,\"sharpen\":4,\"on\":0,\"fps\":253,\"ms\":12,\"frames\":5,\"w\":0,"
      "\"h\":0,\"live\":0,\"vcam\":1,\"fill\":0,\"fillp\":1,\"bars\":0,\"cam\":1,\"ver\":\"1.0.1\",\"build\":"
      "\"2026-12-08 00:04\",\"hint\":\"没有\\\"摄像头\\\\\\u000a\"}";
  EXPECT_EQ(Get(port_, "/api/state?x=1"), Ok("application/json", doc));
  EXPECT_EQ(Exchange(port_, "POST /api/state HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), Ok("application/json", doc));
  EXPECT_EQ(Exchange(port_, "BREW /api/state X\r\n"), Ok("application/json", doc));
  st.hint[0] = '\0';
}

TEST_F(ConsoleServerTest, PageRoutes) {
  for (const char* path : {"/", "/index.html"}) {
    std::string answer = Get(port_, path);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", 0), 0u) << path;
    EXPECT_NE(Body(answer).find("<html"), std::string::npos);
  }
  EXPECT_EQ(Body(Get(port_, "/INDEX.html")), "404");
  EXPECT_EQ(Body(Get(port_, "/index.html/")), "404");
}

TEST_F(ConsoleServerTest, MalformedRequestLineIsClosedWithoutAnswer) {
  for (const char* request : {"GET\r\n", "GET /api/state", "GET ", "x"}) {
    EXPECT_EQ(Exchange(port_, request), "") << request;
  }
}

TEST_F(ConsoleServerTest, OnlyFirst4095BytesAreRead) {
  // The bad Host line starts beyond byte 4095: it is never seen.
  std::string request = "GET /api/state HTTP/1.1\r\nX-Pad: ";
  request += std::string(4095 - request.size(), 'a');
  request += "\r\nHost: evil.example\r\n\r\n";
  std::string answer = Exchange(port_, request);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  // Within the first 4095 bytes it is.
  std::string early = "GET /api/state HTTP/1.1\r\nHost: evil.example\r\nX-Pad: " + std::string(5000, 'b') + "\r\n\r\n";
  EXPECT_EQ(Exchange(port_, early), kBadHost);
}

TEST_F(ConsoleServerTest, SilentClientIsReleased) {
  int silent = Connect(port_);
  ASSERT_GE(silent, 0);
  // Answered once the silent connection has timed out.
  EXPECT_EQ(Body(Get(port_, "/nothing")), "404");
  EXPECT_EQ(ReadToEnd(silent), "");
  close(silent);
}

TEST_F(ConsoleServerTest, PreviewJpegIsHalfSize) {
  // 1280x720: left half neutral grey, right half black on top and white below.
  const int w = 1280, h = 720;
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) frame[static_cast<size_t>(y) * w + x] = x < w / 2 ? 126 : (y < h / 2 ? 16 : 235);
  PublishPreviewFrame(frame.data(), w, h);
  std::string answer = Get(port_, "/preview.jpg");
  const std::string jpeg = Body(answer);
  EXPECT_EQ(answer.substr(0, answer.size() - jpeg.size()),
            "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  tjhandle d = tjInitDecompress();
  int jw = 0, jh = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &jw, &jh, &sub,
                                &cs), 0);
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
  expectPixel(160, 180, 128);
  expectPixel(480, 90, 0);
  expectPixel(480, 270, 255);
}

// Port handling needs the server stopped, so it has its own suite.
class ConsolePortTest : public ::testing::Test {
 protected:
  // A listener, as another program would hold a port. It reuses addresses
  // like the console does, so a port whose old connections linger in
  // TIME_WAIT counts as free here as it does for the console.
  static int Occupy(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
      close(s);
      return -1;
    }
    return s;
  }
  void TearDown() override {
    for (int s : held_) close(s);
  }
  std::vector<int> held_;
};

// Other programs on the machine may hold ports of the range too, so the
// expected port is the first one still free after ours are taken.
TEST_F(ConsolePortTest, FallsBackToNextFreePort) {
  int first = 0;
  for (int i = 0; i < kConsolePortTries && first == 0; ++i) {
    int s = Occupy(static_cast<uint16_t>(kConsoleFirstPort + i));
    if (s >= 0) {
      held_.push_back(s);
      first = kConsoleFirstPort + i;
    }
  }
  ASSERT_NE(first, 0) << "no free port in the range";
  int expected = 0;
  for (int p = first + 1; p < kConsoleFirstPort + kConsolePortTries && expected == 0; ++p) {
    int s = Occupy(static_cast<uint16_t>(p));
    if (s >= 0) {
      close(s);
      expected = p;
    }
  }
  if (expected == 0) GTEST_SKIP() << "only one free port in the range";
  const int port = StartControlServer();
  EXPECT_EQ(port, expected);
  EXPECT_EQ(ConsolePort(), expected);
  EXPECT_EQ(Body(Get(static_cast<uint16_t>(port), "/nothing")), "404");
  StopControlServer();
  StopControlServer();  // a second stop does nothing
}

// A restarted Velora gets its port back although the last run's answered
// connections still linger in TIME_WAIT.
TEST_F(ConsolePortTest, RestartTakesThePortBackFromLingeringConnections) {
  const int port = StartControlServer();
  ASSERT_GT(port, 0);
  EXPECT_EQ(Body(Get(static_cast<uint16_t>(port), "/nothing")), "404");  // the server closes first: TIME_WAIT
  StopControlServer();
  EXPECT_EQ(StartControlServer(), port);
  StopControlServer();
}

TEST_F(ConsolePortTest, AllPortsTakenGivesZero) {
  for (int i = 0; i < kConsolePortTries; ++i) {
    int s = Occupy(static_cast<uint16_t>(kConsoleFirstPort + i));
    if (s >= 0) held_.push_back(s);
  }
  EXPECT_EQ(StartControlServer(), 0);
  StopControlServer();
}

TEST_F(ConsolePortTest, StopIsPromptWhileWaitingOrHeldBySilentClient) {
  const int port = StartControlServer();
  ASSERT_NE(port, 0);
  StopControlServer();  // waiting in accept
  const int again = StartControlServer();
  ASSERT_NE(again, 0);
  int silent = Connect(static_cast<uint16_t>(again));
  ASSERT_GE(silent, 0);
  StopControlServer();
  EXPECT_EQ(ReadToEnd(silent), "");
  close(silent);
}

}  // namespace
