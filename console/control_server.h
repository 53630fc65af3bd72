// The console's HTTP/1.1 listener on 127.0.0.1: one request per connection.
// One console thread serves every connection at once from an event loop over
// non-blocking sockets; each connection has its own deadline, so a silent or
// slow client costs the others nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/http_answer.h"

namespace console {

constexpr uint16_t kConsoleFirstPort = 8765;
constexpr int kConsolePortTries = 20;  // 8765..8784
// Connections the kernel completes before the console thread accepts them. A
// page opens several at once, and while the thread runs a route a burst of
// connects must not overflow the queue: a dropped SYN costs its client a
// second before the retry.
constexpr int kConsoleBacklog = 256;
constexpr uint32_t kConsoleAcceptRetryMs = 10;
// The whole request head must arrive within this long after the connection
// was accepted, and a started answer must be taken within this long.
constexpr uint32_t kConsoleIoTimeoutMs = 2000;
// Connections held at once; a new one beyond this drops the oldest that is
// not being answered. Room for a few hundred idle or slow clients: under a
// flood beyond it, a client that is slow to send its request after the
// connect (a busy machine) may be pushed out before it is read.
constexpr size_t kConsoleMaxConnections = 256;
// Connections accepted in one turn of the loop before the others are served:
// under a flood of connects, a client accepted just before its request
// arrived is read before enough newer ones could push it out.
constexpr size_t kConsoleAcceptBatch = 8;
// After an answer to a request that came with more bytes than its head (an
// oversize head, a body), those bytes are read and dropped for at most this
// long, so that closing does not reset the connection before the client has
// read the answer.
constexpr uint32_t kConsoleDrainMs = 500;

// The bound port (8765..8784), or 0 when no port could be bound.
int StartControlServer();

// Ends the server and waits for the console thread; prompt whatever the
// connections do. Safe when not running.
void StopControlServer();

// The port of the last successful start (8765 before any).
uint16_t ConsolePort();

// What the server does with a connection after the bytes received so far.
struct ReceivedVerdict {
  enum Kind { kWait, kAnswer, kClose } kind = kWait;
  HttpAnswer answer;        // for kAnswer
  bool moreInput = false;   // the client sent more than the head (see kConsoleDrainMs)
};

// Decides on the bytes received so far (at most kConsoleMaxRequestBytes):
// wait for more, answer (a complete head through the guards and routes, or
// 431 for a head that does not end within the limit), or close without an
// answer (a malformed head or request line). No route runs before the head
// is complete. Socket-free, so tests and the fuzzer feed it directly.
ReceivedVerdict ConsiderReceived(std::string_view received, uint16_t port);

// The status line and header lines of an answer, blank line included.
std::string FormatAnswerHead(const HttpAnswer& answer);

}  // namespace console
