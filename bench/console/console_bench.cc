// Console under load: requests per second and p99 latency for /api/state and
// /preview.jpg with 1920x1080 frames, measured by a second process on
// loopback (our own client, then wrk when installed), and the JPEG work per
// preview request measured in-process.
//   console_bench [requests]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/console_status.h"
#include "console/control_server.h"
#include "console/preview.h"
#include "diag/percentile.h"
#include "platform/clock.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kDefaultRequests = 400;
constexpr int kEncodeRounds = 40;

// A camera-like picture: gradients and a moving block, so the JPEG has real work.
std::vector<uint8_t> MakeFrame(int shift) {
  std::vector<uint8_t> f(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      f[static_cast<size_t>(y) * kWidth + x] = static_cast<uint8_t>(16 + ((x + shift) * 7 + y * 3) % 220);
  uint8_t* uv = f.data() + static_cast<size_t>(kWidth) * kHeight;
  for (int y = 0; y < kHeight / 2; ++y)
    for (int x = 0; x < kWidth; x += 2) {
      uv[static_cast<size_t>(y) * kWidth + x] = static_cast<uint8_t>(100 + (x / 16) % 56);
      uv[static_cast<size_t>(y) * kWidth + x + 1] = static_cast<uint8_t>(120 + (y / 8) % 40);
    }
  return f;
}

void PrintStats(const char* what, std::vector<double> ms, double wallSeconds) {
  std::printf("%-26s n=%zu  %.0f req/s  median %.2f ms  p99 %.2f ms\n", what, ms.size(),
              wallSeconds > 0 ? static_cast<double>(ms.size()) / wallSeconds : 0.0, Percentile(ms, 0.5),
              Percentile(ms, 0.99));
}

// Client process: sequential requests, one connection each, as the page makes them.
int RunClient(uint16_t port, const char* path, int count) {
  const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<double> ms;
  std::vector<char> buf(1 << 20);
  size_t lastBytes = 0;
  const double start = NowSeconds();
  for (int i = 0; i < count; ++i) {
    const double t0 = NowSeconds();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    size_t total = 0;
    ssize_t n;
    while ((n = recv(s, buf.data(), buf.size(), 0)) > 0) total += static_cast<size_t>(n);
    close(s);
    ms.push_back((NowSeconds() - t0) * 1000.0);
    lastBytes = total;
  }
  const double wall = NowSeconds() - start;
  std::string label = std::string(path) + " (" + std::to_string(lastBytes) + " B)";
  PrintStats(label.c_str(), ms, wall);
  return 0;
}

void SpawnClient(const char* self, uint16_t port, const char* path, int count) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    const std::string p = std::to_string(port), n = std::to_string(count);
    execl(self, self, "client", p.c_str(), path, n.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

void RunWrk(uint16_t port, const char* path) {
  if (system("command -v wrk >/dev/null 2>&1") != 0) {
    std::printf("wrk not installed; skipped\n");
    return;
  }
  std::string cmd = "wrk -t1 -c4 -d5s --latency http://127.0.0.1:" + std::to_string(port) + path +
                    " 2>&1 | grep -E 'Requests/sec|99%|Socket errors|Non-2xx'";
  std::printf("wrk -t1 -c4 -d5s %s:\n", path);
  std::fflush(stdout);
  if (system(cmd.c_str()) != 0) std::printf("  (wrk failed)\n");
}

// CPU time of this thread: on a shared machine it shows the work itself,
// where the wall clock also shows the waiting for a core.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void MeasureEncode() {
  std::vector<double> convertMs, encodeMs, convertCpuMs, encodeCpuMs;
  std::vector<uint8_t> bgra, jpeg;
  for (int i = 0; i < kEncodeRounds; ++i) {
    std::vector<uint8_t> frame = MakeFrame(i * 13);
    int w = 0, h = 0;
    const double t0 = NowSeconds(), c0 = ThreadCpuMs();
    Nv12ToBgraHalf(frame.data(), kWidth, kHeight, &bgra, &w, &h);
    const double t1 = NowSeconds(), c1 = ThreadCpuMs();
    EncodeJpeg(bgra.data(), w, h, &jpeg);
    const double t2 = NowSeconds(), c2 = ThreadCpuMs();
    convertMs.push_back((t1 - t0) * 1000.0);
    encodeMs.push_back((t2 - t1) * 1000.0);
    convertCpuMs.push_back(c1 - c0);
    encodeCpuMs.push_back(c2 - c1);
  }
  std::printf("per /preview.jpg request at %dx%d -> %dx%d, JPEG %zu B (%d rounds):\n", kWidth, kHeight, kWidth / 2,
              kHeight / 2, jpeg.size(), kEncodeRounds);
  std::printf("  Nv12ToBgraHalf wall median %.2f ms  p99 %.2f ms   cpu median %.2f ms\n", Percentile(convertMs, 0.5),
              Percentile(convertMs, 0.99), Percentile(convertCpuMs, 0.5));
  std::printf("  EncodeJpeg     wall median %.2f ms  p99 %.2f ms   cpu median %.2f ms\n", Percentile(encodeMs, 0.5),
              Percentile(encodeMs, 0.99), Percentile(encodeCpuMs, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "client") == 0)
    return RunClient(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], std::atoi(argv[4]));
  const int requests = argc > 1 ? std::atoi(argv[1]) : kDefaultRequests;

  MeasureEncode();
  const int port = StartControlServer();
  if (port == 0) {
    std::printf("no console port free in 8765..8784\n");
    return 1;
  }
  GetConsoleStatus().fps.store(300);
  std::vector<uint8_t> frame = MakeFrame(0);
  PublishPreviewFrame(frame.data(), kWidth, kHeight);
  std::printf("server on 127.0.0.1:%d, client in a second process, %d sequential requests each:\n", port, requests);
  SpawnClient(argv[0], static_cast<uint16_t>(port), "/api/state", requests);
  SpawnClient(argv[0], static_cast<uint16_t>(port), "/preview.jpg", requests / 4);
  RunWrk(static_cast<uint16_t>(port), "/api/state");
  RunWrk(static_cast<uint16_t>(port), "/preview.jpg");
  StopControlServer();
  return 0;
}
