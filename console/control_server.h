// The console's HTTP/1.1 listener on 127.0.0.1: one request per connection,
// all connections one after another on one console thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t kConsoleFirstPort = 8765;
constexpr int kConsolePortTries = 20;  // 8765..8784
constexpr int kConsoleBacklog = 8;
constexpr uint32_t kConsoleAcceptRetryMs = 10;
// A client that connects and stays silent (or stops reading) is dropped after
// this long, so it cannot hold the console thread or a later stop.
constexpr uint32_t kConsoleIoTimeoutMs = 2000;
constexpr size_t kConsoleHeaderBytes = 256;

// The bound port (8765..8784), or 0 when no port could be bound.
int StartControlServer();

// Ends the server and waits for the console thread; prompt also while the
// thread waits for a connection or for a silent client. Safe when not running.
void StopControlServer();

// The port of the last successful start (8765 before any).
uint16_t ConsolePort();

// Reads one request from an accepted connection, guards, routes and answers
// it, then closes the socket.
void HandleConsoleRequest(int sock);

// Sends until everything is gone or a send fails; failures are not reported.
void SendAll(int sock, const void* bytes, size_t length);

// A 200 answer with the NUL-terminated body.
void SendOk(int sock, const char* body, const char* contentType);

// A status line with a plain-text NUL-terminated body.
void SendError(int sock, int status, const char* reason, const char* body);

// The fixed not-found answer.
void SendNotFound(int sock);
