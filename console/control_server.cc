#include "console/control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "console/console_api.h"
#include "console/http_request.h"
#include "platform/alt_signal_stack.h"
#include "platform/clock.h"

namespace console {

namespace {

constexpr char kTooLargeReason[] = "Request Header Fields Too Large";
constexpr char kTooLargeBody[] = "request header fields too large";
constexpr int kEventsPerWait = 64;
// Event ids of the two descriptors that are not connections.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kStopId = 1;

int gListenSock = -1;
int gEpoll = -1;
int gStopEvent = -1;
uint16_t gBoundPort = kConsoleFirstPort;
std::atomic<bool> gStop{false};
// On the heap and never destroyed: a process that exits without stopping the
// server must not die in the destructor of a joinable thread.
std::thread* gConsoleThread = nullptr;

struct Connection {
  enum Phase { kReading, kSending, kDraining };
  int fd = -1;
  Phase phase = kReading;
  uint64_t acceptedMs = 0;
  uint64_t deadlineMs = 0;
  uint32_t watched = 0;      // epoll events asked for
  std::string received;      // the request so far
  std::string answerHead;
  std::shared_ptr<const std::string> body;
  size_t sent = 0;           // bytes of answerHead and body gone
  bool drainAfter = false;
};

void CloseQuietly(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool Watch(int fd, uint64_t id, uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  return epoll_ctl(gEpoll, op, fd, &ev) == 0;
}

// All connections of the console thread. Connections are found by id, not
// by pointer, so an event for one that an earlier event of the same wait
// dropped is simply not found.
class ConnectionLoop {
 public:
  ~ConnectionLoop() {
    for (auto& [id, c] : connections_) CloseQuietly(c.fd);
  }

  void Run() {
    epoll_event events[kEventsPerWait];
    while (!gStop.load()) {
      const int n = epoll_wait(gEpoll, events, kEventsPerWait, WaitTimeoutMs());
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kStopId) return;
        if (id == kListenerId) {
          AcceptWaiting();
        } else {
          auto it = connections_.find(id);
          if (it != connections_.end()) Step(it);
        }
      }
      DropExpired();
    }
  }

 private:
  using Iterator = std::unordered_map<uint64_t, Connection>::iterator;

  int WaitTimeoutMs() const {
    if (connections_.empty()) return -1;
    const uint64_t now = platform::TickMs();
    uint64_t soonest = UINT64_MAX;
    for (const auto& [id, c] : connections_) soonest = std::min(soonest, c.deadlineMs);
    return soonest <= now ? 0 : static_cast<int>(std::min<uint64_t>(soonest - now, kConsoleIoTimeoutMs));
  }

  void AcceptWaiting() {
    for (size_t i = 0; i < kConsoleAcceptBatch; ++i) {
      const int fd = accept4(gListenSock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) platform::SleepMs(kConsoleAcceptRetryMs);  // out of descriptors
        return;
      }
      if (connections_.size() >= kConsoleMaxConnections) DropOldestIdle();
      const uint64_t id = nextId_++;
      Connection& c = connections_[id];
      c.fd = fd;
      c.acceptedMs = platform::TickMs();
      c.deadlineMs = c.acceptedMs + kConsoleIoTimeoutMs;
      c.watched = EPOLLIN;
      if (!Watch(fd, id, EPOLLIN, EPOLL_CTL_ADD)) {
        Drop(connections_.find(id));
        continue;
      }
      Step(connections_.find(id));  // the request is often there already
    }
  }

  // The oldest connection that waits for its client; the oldest of all when
  // every one is being answered.
  void DropOldestIdle() {
    Iterator oldest = connections_.end(), oldestIdle = connections_.end();
    auto older = [](Iterator a, Iterator b) {
      return a->second.acceptedMs != b->second.acceptedMs ? a->second.acceptedMs < b->second.acceptedMs
                                                          : a->first < b->first;
    };
    for (Iterator it = connections_.begin(); it != connections_.end(); ++it) {
      if (oldest == connections_.end() || older(it, oldest)) oldest = it;
      if (it->second.phase != Connection::kSending &&
          (oldestIdle == connections_.end() || older(it, oldestIdle)))
        oldestIdle = it;
    }
    Drop(oldestIdle != connections_.end() ? oldestIdle : oldest);
  }

  void DropExpired() {
    const uint64_t now = platform::TickMs();
    for (Iterator it = connections_.begin(); it != connections_.end();) {
      if (it->second.deadlineMs <= now) {
        it = Drop(it);
      } else {
        ++it;
      }
    }
  }

  Iterator Drop(Iterator it) {
    CloseQuietly(it->second.fd);  // closing also removes it from the epoll set
    return connections_.erase(it);
  }

  // Takes a connection as far as it goes without blocking.
  void Step(Iterator it) {
    Connection& c = it->second;
    bool keep = true;
    if (c.phase == Connection::kReading) keep = ReadRequest(c);
    if (keep && c.phase == Connection::kSending) keep = SendAnswer(c);
    if (keep && c.phase == Connection::kDraining) keep = DrainInput(c);
    if (!keep) {
      Drop(it);
      return;
    }
    const uint32_t wanted = c.phase == Connection::kSending ? EPOLLOUT : EPOLLIN;
    if (wanted != c.watched) {
      c.watched = wanted;
      if (!Watch(c.fd, it->first, wanted, EPOLL_CTL_MOD)) Drop(it);
    }
  }

  // False when the connection ends without an answer.
  bool ReadRequest(Connection& c) {
    char buffer[kConsoleMaxRequestBytes];
    for (;;) {
      const ssize_t n = recv(c.fd, buffer, kConsoleMaxRequestBytes - c.received.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;  // closed or failed before a complete head
      c.received.append(buffer, static_cast<size_t>(n));
      ReceivedVerdict verdict = ConsiderReceived(c.received, gBoundPort);
      if (verdict.kind == ReceivedVerdict::kClose) return false;
      if (verdict.kind == ReceivedVerdict::kAnswer) {
        c.answerHead = FormatAnswerHead(verdict.answer);
        c.body = std::move(verdict.answer.body);
        c.drainAfter = verdict.moreInput;
        c.phase = Connection::kSending;
        c.deadlineMs = platform::TickMs() + kConsoleIoTimeoutMs;
        return true;
      }
    }
  }

  // False when the connection is done: answered, or the client went away.
  bool SendAnswer(Connection& c) {
    const size_t total = c.answerHead.size() + c.body->size();
    while (c.sent < total) {
      iovec parts[2];
      int count = 0;
      if (c.sent < c.answerHead.size()) {
        parts[count++] = {c.answerHead.data() + c.sent, c.answerHead.size() - c.sent};
        parts[count++] = {const_cast<char*>(c.body->data()), c.body->size()};
      } else {
        const size_t at = c.sent - c.answerHead.size();
        parts[count++] = {const_cast<char*>(c.body->data()) + at, c.body->size() - at};
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<size_t>(count);
      const ssize_t n = sendmsg(c.fd, &message, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      c.sent += static_cast<size_t>(n);
    }
    if (!c.drainAfter) return false;
    shutdown(c.fd, SHUT_WR);
    c.phase = Connection::kDraining;
    c.deadlineMs = platform::TickMs() + kConsoleDrainMs;
    return true;
  }

  // False once the client has closed its side.
  bool DrainInput(Connection& c) {
    char buffer[kConsoleMaxRequestBytes];
    for (;;) {
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
    }
  }

  std::unordered_map<uint64_t, Connection> connections_;
  uint64_t nextId_ = kStopId + 1;
};

void ConsoleThreadMain() {
  platform::AltSignalStack altStack;
  ConnectionLoop loop;
  loop.Run();
}

bool BindLoopback(int sock, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr) != 1) return false;
  return bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

void CloseServerDescriptors() {
  CloseQuietly(gListenSock);
  CloseQuietly(gEpoll);
  CloseQuietly(gStopEvent);
}

}  // namespace

int StartControlServer() {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) return 0;
  // SO_REUSEADDR lets a restarted Velora take its port back while the last
  // run's closed connections linger in TIME_WAIT; Linux still refuses a port
  // that another socket listens on, so the console never shares a port.
  const int reuse = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  int port = 0;
  for (int i = 0; i < kConsolePortTries; ++i) {
    if (BindLoopback(sock, static_cast<uint16_t>(kConsoleFirstPort + i))) {
      port = kConsoleFirstPort + i;
      break;
    }
  }
  if (port == 0 || listen(sock, kConsoleBacklog) != 0) {
    close(sock);
    return 0;
  }
  gListenSock = sock;
  gEpoll = epoll_create1(EPOLL_CLOEXEC);
  gStopEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (gEpoll < 0 || gStopEvent < 0 || !Watch(gListenSock, kListenerId, EPOLLIN, EPOLL_CTL_ADD) ||
      !Watch(gStopEvent, kStopId, EPOLLIN, EPOLL_CTL_ADD)) {
    CloseServerDescriptors();
    return 0;
  }
  gBoundPort = static_cast<uint16_t>(port);
  gStop.store(false);
  gConsoleThread = new std::thread(ConsoleThreadMain);
  return port;
}

void StopControlServer() {
  gStop.store(true);
  if (gStopEvent >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(gStopEvent, &one, sizeof one);  // wakes the loop
  }
  if (gConsoleThread) {
    gConsoleThread->join();
    delete gConsoleThread;
    gConsoleThread = nullptr;
  }
  // Closed only after the join, so the loop never sees a reused descriptor.
  CloseServerDescriptors();
}

uint16_t ConsolePort() { return gBoundPort; }

ReceivedVerdict ConsiderReceived(std::string_view received, uint16_t port) {
  ReceivedVerdict verdict;
  size_t headBytes = 0;
  switch (CheckRequestHead(received, &headBytes)) {
    case HeadStatus::kIncomplete:
      return verdict;
    case HeadStatus::kMalformed:
      verdict.kind = ReceivedVerdict::kClose;
      return verdict;
    case HeadStatus::kTooLarge:
      verdict.kind = ReceivedVerdict::kAnswer;
      verdict.answer = ErrorAnswer(431, kTooLargeReason, kTooLargeBody);
      verdict.moreInput = true;
      return verdict;
    case HeadStatus::kComplete:
      break;
  }
  std::optional<HttpAnswer> answer = AnswerConsoleRequest(received.substr(0, headBytes), port);
  if (!answer) {
    verdict.kind = ReceivedVerdict::kClose;
    return verdict;
  }
  verdict.kind = ReceivedVerdict::kAnswer;
  verdict.answer = std::move(*answer);
  verdict.moreInput = received.size() > headBytes;
  return verdict;
}

std::string FormatAnswerHead(const HttpAnswer& answer) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  for (const HttpHeader& h : answer.headers) head += h.name + ": " + h.value + "\r\n";
  head += "\r\n";
  return head;
}

}  // namespace console
