// The console over real loopback sockets: delivery, deadlines, limits, ports.
// What each request is answered is tested without sockets (console_routes_test).
#include "console/control_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "console/console_status.h"
#include "console/preview.h"
#include "platform/clock.h"

namespace console {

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

std::string Forbidden(const std::string& body) {
  return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

const std::string kBadHost = Forbidden("forbidden: bad host");
const std::string kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 31\r\nCache-Control: no-store\r\nConnection: close\r\n\r\nrequest header fields too large";

class ConsoleServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = static_cast<uint16_t>(StartControlServer());
    ASSERT_GE(port_, kConsoleFirstPort);
  }
  static void TearDownTestSuite() { StopControlServer(); }
  void SetUp() override { ASSERT_NE(port_, 0); }
  // What the server answers to these bytes, decided without a socket.
  static std::string Expected(const std::string& request) {
    ReceivedVerdict v = ConsiderReceived(request, port_);
    return v.kind == ReceivedVerdict::kAnswer ? FormatAnswerHead(v.answer) + std::string(v.answer.Body()) : "";
  }
  static uint16_t port_;
};
uint16_t ConsoleServerTest::port_ = 0;

// True while the server keeps the connection open and has sent nothing.
bool StillOpen(int s) {
  char c;
  return recv(s, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST_F(ConsoleServerTest, AnswersGoOutWhole) {
  std::vector<uint8_t> frame(static_cast<size_t>(1280) * 720 * 3 / 2, 128);
  PublishPreviewFrame(frame.data(), 1280, 720);
  for (const char* target : {"/", "/api/state", "/nothing", "/preview.jpg", "/api/set?fill=1"}) {
    const std::string request = std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string expected = Expected(request);
    EXPECT_EQ(Exchange(port_, request), expected) << target;
  }
  EXPECT_EQ(Get(port_, "/nothing", "Host: evil.example\r\n"), kBadHost);
}

TEST_F(ConsoleServerTest, MalformedRequestLineIsClosedWithoutAnswer) {
  // Sent together: each waits for the head deadline, and they wait side by side.
  const std::vector<std::string> requests = {"GET\r\n", "GET /api/state", "GET ", "x"};
  std::vector<int> sockets;
  for (const std::string& request : requests) {
    sockets.push_back(Connect(port_));
    ASSERT_GE(sockets.back(), 0);
    send(sockets.back(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(ReadToEnd(sockets[i]), "") << requests[i];
    close(sockets[i]);
  }
}

// A head that does not end within 4095 bytes is refused whole: a guarded
// line beyond the limit can no longer hide.
TEST_F(ConsoleServerTest, OversizeHeadIsRefused) {
  ConsoleStatus& st = GetConsoleStatus();
  st.smooth = 10;
  std::string request = "GET /api/set?smooth=77 HTTP/1.1\r\nX-Pad: ";
  request += std::string(4095 - request.size(), 'a');
  request += "\r\nHost: evil.example\r\n\r\n";
  EXPECT_EQ(Exchange(port_, request), kTooLarge);
  std::string early = "GET /api/state HTTP/1.1\r\nHost: evil.example\r\nX-Pad: " + std::string(5000, 'b') + "\r\n\r\n";
  EXPECT_EQ(Exchange(port_, early), kTooLarge);
  EXPECT_EQ(st.smooth.load(), 10);
}

// Browsers send long requests in several segments: the guards see them all.
TEST_F(ConsoleServerTest, SplitRequestIsGuardedOnTheWholeHead) {
  ConsoleStatus& st = GetConsoleStatus();
  st.ruddy = 63;
  int s = Connect(port_);
  ASSERT_GE(s, 0);
  const std::string line = "GET /api/set?ruddy=7 HTTP/1.1\r\n";
  const std::string rest = "Host: evil.example\r\nOrigin: http://evil.example\r\n\r\n";
  send(s, line.data(), line.size(), MSG_NOSIGNAL);
  platform::SleepMs(100);
  EXPECT_TRUE(StillOpen(s));  // nothing answered on the request line alone
  send(s, rest.data(), rest.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadToEnd(s), kBadHost);
  close(s);
  EXPECT_EQ(st.ruddy.load(), 63);
}

TEST_F(ConsoleServerTest, SilentClientIsReleased) {
  int silent = Connect(port_);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(Body(Get(port_, "/nothing")), "404");
  EXPECT_EQ(ReadToEnd(silent), "");
  close(silent);
}

// Idle and slow clients are held side by side with the others: a request is
// answered while they still wait for their deadline.
TEST_F(ConsoleServerTest, IdleAndSlowClientsDoNotHoldOthers) {
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(Connect(port_));
    ASSERT_GE(idle.back(), 0);
    if (i % 2) send(idle.back(), "GET /api/st", 11, MSG_NOSIGNAL);  // slow: a part of a request
  }
  EXPECT_EQ(Body(Get(port_, "/nothing")), "404");
  for (int s : idle) {
    EXPECT_TRUE(StillOpen(s));
    close(s);
  }
}

TEST_F(ConsoleServerTest, OldestIdleIsDroppedBeyondTheLimit) {
  std::vector<int> idle;
  for (size_t i = 0; i <= kConsoleMaxConnections; ++i) {
    idle.push_back(Connect(port_));
    ASSERT_GE(idle.back(), 0);
  }
  EXPECT_EQ(ReadToEnd(idle.front()), "");
  EXPECT_TRUE(StillOpen(idle.back()));
  for (int s : idle) close(s);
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

}  // namespace console
