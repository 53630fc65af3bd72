#include "console/control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "console/console_api.h"
#include "console/http_request.h"
#include "platform/alt_signal_stack.h"
#include "platform/clock.h"

namespace {

int gListenSock = -1;
uint16_t gBoundPort = kConsoleFirstPort;
std::atomic<bool> gStop{false};
// On the heap and never destroyed: a process that exits without stopping the
// server must not die in the destructor of a joinable thread.
std::thread* gConsoleThread = nullptr;
// The connection being answered, so that a stop can cut a silent client short.
std::mutex gClientLock;
int gClientSock = -1;

constexpr char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nConnection: close\r\n\r\n404";

void SetIoTimeouts(int sock) {
  timeval tv{};
  tv.tv_sec = kConsoleIoTimeoutMs / 1000;
  tv.tv_usec = (kConsoleIoTimeoutMs % 1000) * 1000;
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void SetClient(int sock) {
  std::lock_guard<std::mutex> lock(gClientLock);
  gClientSock = sock;
}

void ConsoleThreadMain() {
  AltSignalStack altStack;
  while (!gStop.load()) {
    int sock = accept4(gListenSock, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
      if (gStop.load()) break;
      SleepMs(kConsoleAcceptRetryMs);
      continue;
    }
    SetIoTimeouts(sock);
    SetClient(sock);
    // A stop that came between accept and registration would miss this socket.
    if (gStop.load()) shutdown(sock, SHUT_RDWR);
    HandleConsoleRequest(sock);
  }
}

bool BindLoopback(int sock, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr) != 1) return false;
  return bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

int StartControlServer() {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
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
  gBoundPort = static_cast<uint16_t>(port);
  gListenSock = sock;
  gStop.store(false);
  gConsoleThread = new std::thread(ConsoleThreadMain);
  return port;
}

void StopControlServer() {
  gStop.store(true);
  if (gListenSock >= 0) shutdown(gListenSock, SHUT_RDWR);  // wakes the blocked accept
  {
    std::lock_guard<std::mutex> lock(gClientLock);
    if (gClientSock >= 0) shutdown(gClientSock, SHUT_RDWR);
  }
  if (gConsoleThread) {
    gConsoleThread->join();
    delete gConsoleThread;
    gConsoleThread = nullptr;
  }
  // Closed only after the join, so accept never sees a reused descriptor.
  if (gListenSock >= 0) {
    close(gListenSock);
    gListenSock = -1;
  }
}

uint16_t ConsolePort() { return gBoundPort; }

void HandleConsoleRequest(int sock) {
  char buffer[kConsoleMaxRequestBytes + 1] = {};
  ssize_t n;
  do {
    n = recv(sock, buffer, kConsoleMaxRequestBytes, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) AnswerConsoleRequest(sock, std::string_view(buffer, static_cast<size_t>(n)), gBoundPort);
  SetClient(-1);
  close(sock);
}

void SendAll(int sock, const void* bytes, size_t length) {
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t sent = send(sock, p, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    p += sent;
    length -= static_cast<size_t>(sent);
  }
}

void SendOk(int sock, const char* body, const char* contentType) {
  char header[kConsoleHeaderBytes];
  const size_t length = std::strlen(body);
  int n = std::snprintf(header, sizeof header,
                        "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
                        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
                        contentType, length);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof header) return;
  SendAll(sock, header, static_cast<size_t>(n));
  SendAll(sock, body, length);
}

void SendError(int sock, int status, const char* reason, const char* body) {
  char header[kConsoleHeaderBytes];
  const size_t length = std::strlen(body);
  int n = std::snprintf(header, sizeof header,
                        "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
                        "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
                        status, reason, length);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof header) return;
  SendAll(sock, header, static_cast<size_t>(n));
  SendAll(sock, body, length);
}

void SendNotFound(int sock) { SendAll(sock, kNotFound, sizeof kNotFound - 1); }
