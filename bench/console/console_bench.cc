// Console under load, on loopback only, every part bounded in count and time:
//  - the JPEG work of one preview frame at 1920x1080, in-process;
//  - /api/state and /preview.jpg requests one after another from a second
//    process (then wrk, when installed);
//  - attack: 200 idle and 50 slowloris connections (one byte a second) held
//    by a second process, which opens a new one whenever the console drops
//    one, while a third process polls /api/state 100 times: p99 latency;
//  - preview load: a publisher thread at 30 fps (1920x1080) stands in for the
//    frame loop; the console process's CPU time per published frame without
//    and with 20 clients polling /preview.jpg, first as the page does (every
//    100 ms), then back to back.
//   console_bench [requests]
//   console_bench velora <port> <pid>
//     the preview load against a running Velora (for example on a 1080p30
//     test camera) instead of the publisher thread: Velora's CPU time per
//     frame, from /proc and /api/state, without and with the 20 clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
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
constexpr int kIdleAttackers = 200;
constexpr int kSlowAttackers = 50;
constexpr int kStatePolls = 100;
constexpr uint32_t kAttackSettleMs = 1000;   // attackers connected before the polls start
constexpr int kAttackMaxSeconds = 60;        // the attacking process ends by itself after this
constexpr uint32_t kStatePollGapMs = 20;     // 100 polls span the 2 s head deadline
constexpr int kPreviewClients = 20;
constexpr uint32_t kPagePollMs = 100;        // how often the page asks for a preview
constexpr int kPreviewSeconds = 5;           // each CPU window
constexpr double kFrameSeconds = 1.0 / 30.0;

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

void PrintStats(const char* what, const std::vector<double>& ms, double wallSeconds) {
  std::printf("%-30s n=%zu  %.0f req/s  median %.2f ms  p99 %.2f ms\n", what, ms.size(),
              wallSeconds > 0 ? static_cast<double>(ms.size()) / wallSeconds : 0.0, diag::Percentile(ms, 0.5),
              diag::Percentile(ms, 0.99));
}

int ConnectLoopback(uint16_t port, bool nonBlocking) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !(nonBlocking && errno == EINPROGRESS)) {
    close(s);
    return -1;
  }
  return s;
}

// One request on its own connection, as the page makes them; the answer's
// size, or 0 when the connection failed.
size_t Fetch(uint16_t port, const std::string& request, std::vector<char>& buf, std::string* text = nullptr) {
  int s = ConnectLoopback(port, false);
  if (s < 0) return 0;
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  size_t total = 0;
  ssize_t n;
  while ((n = recv(s, buf.data(), buf.size(), 0)) > 0) {
    if (text) text->append(buf.data(), static_cast<size_t>(n));
    total += static_cast<size_t>(n);
  }
  close(s);
  return total;
}

std::string RequestFor(const char* path) { return std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Client process: sequential requests, one connection each, gapMs apart.
int RunClient(uint16_t port, const char* path, int count, uint32_t gapMs) {
  const std::string request = RequestFor(path);
  std::vector<double> ms;
  std::vector<char> buf(1 << 20);
  size_t lastBytes = 0;
  int failed = 0;
  const double start = platform::NowSeconds();
  for (int i = 0; i < count; ++i) {
    const double t0 = platform::NowSeconds();
    const size_t bytes = Fetch(port, request, buf);
    if (bytes == 0) {
      ++failed;  // dropped without an answer
      continue;
    }
    lastBytes = bytes;
    ms.push_back((platform::NowSeconds() - t0) * 1000.0);
    if (gapMs > 0) platform::SleepMs(gapMs);
  }
  const double wall = platform::NowSeconds() - start;
  std::string label = std::string(path) + " (" + std::to_string(lastBytes) + " B)";
  PrintStats(label.c_str(), ms, wall);
  if (failed > 0) std::printf("  %d of %d requests got no answer\n", failed, count);
  return failed > 0 ? 1 : 0;
}

std::atomic<bool> gAttackStop{false};

// Attacking process: holds idle connections and slowloris ones that send one
// byte of a request each second; whatever the console drops is opened again
// at once. Ends on SIGTERM or after kAttackMaxSeconds.
int RunAttack(uint16_t port, int idleCount, int slowCount) {
  signal(SIGTERM, [](int) { gAttackStop.store(true); });
  const std::string slowBytes = "GET /api/state HTTP/1.1\r\nX-Slow: ";
  const int total = idleCount + slowCount;
  std::vector<pollfd> fds(static_cast<size_t>(total));
  std::vector<size_t> sentBytes(fds.size(), 0);
  for (auto& p : fds) p = {ConnectLoopback(port, true), POLLIN, 0};
  long reopened = 0;
  const double end = platform::NowSeconds() + kAttackMaxSeconds;
  double nextByte = platform::NowSeconds() + 1.0;
  while (platform::NowSeconds() < end && !gAttackStop.load()) {
    poll(fds.data(), fds.size(), 100);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd >= 0 && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd >= 0) {
        char buf[512];
        if (recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;  // an answer: read it away
        close(fds[i].fd);
        ++reopened;
      }
      fds[i].fd = ConnectLoopback(port, true);
      sentBytes[i] = 0;
    }
    if (platform::NowSeconds() >= nextByte) {
      nextByte += 1.0;
      for (size_t i = static_cast<size_t>(idleCount); i < fds.size(); ++i) {
        if (fds[i].fd < 0) continue;
        const char c = slowBytes[sentBytes[i] % slowBytes.size()];
        if (send(fds[i].fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sentBytes[i];
      }
    }
  }
  std::printf("attacker: %ld connections dropped by the console and opened again\n", reopened);
  return 0;
}

// Clients polling /preview.jpg, one thread each, for a while: every
// periodMs like the page (never two at once), or back to back for 0.
int RunPreviewClients(uint16_t port, int clients, int seconds, uint32_t periodMs) {
  std::vector<std::vector<double>> ms(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  const double end = platform::NowSeconds() + seconds;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<char> buf(1 << 20);
      const std::string request = RequestFor("/preview.jpg");
      platform::SleepMs(periodMs * static_cast<uint32_t>(c) / static_cast<uint32_t>(clients));  // spread like separate pages
      while (platform::NowSeconds() < end) {
        const double t0 = platform::NowSeconds();
        if (Fetch(port, request, buf) == 0) break;
        const double took = platform::NowSeconds() - t0;
        ms[static_cast<size_t>(c)].push_back(took * 1000.0);
        if (took * 1000.0 < periodMs) platform::SleepMs(periodMs - static_cast<uint32_t>(took * 1000.0));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& m : ms) all.insert(all.end(), m.begin(), m.end());
  PrintStats(periodMs > 0 ? "  /preview.jpg, 20 page-like" : "  /preview.jpg, 20 back to back", all, seconds);
  return 0;
}

pid_t Spawn(const char* self, const std::vector<std::string>& args) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv = {const_cast<char*>(self)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self, argv.data());
    _exit(127);
  }
  return pid;
}

void Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
}

void SpawnClient(const char* self, uint16_t port, const char* path, int count, uint32_t gapMs = 0) {
  Wait(Spawn(self, {"client", std::to_string(port), path, std::to_string(count), std::to_string(gapMs)}));
}

void MeasureUnderAttack(const char* self, uint16_t port, int idle, int slow) {
  std::printf("attack: %d idle + %d slowloris connections held (the console keeps %zu), %d polls of /api/state:\n",
              idle, slow, console::kConsoleMaxConnections, kStatePolls);
  const pid_t attacker = Spawn(self, {"attack", std::to_string(port), std::to_string(idle), std::to_string(slow)});
  platform::SleepMs(kAttackSettleMs);
  SpawnClient(self, port, "/api/state", kStatePolls, kStatePollGapMs);
  kill(attacker, SIGTERM);
  Wait(attacker);
}

// CPU time of the whole process so far, in ms.
double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU time of another process so far, in ms, from /proc.
double OtherProcessCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The number after "frames": in /api/state.
int FramesOf(uint16_t port) {
  std::vector<char> buf(1 << 16);
  std::string answer;
  Fetch(port, RequestFor("/api/state"), buf, &answer);
  const size_t at = answer.find("\"frames\":");
  return at == std::string::npos ? 0 : std::atoi(answer.c_str() + at + 9);
}

struct CpuWindow {
  double cpuMs = 0;
  double frames = 0;
  double PerFrame() const { return frames > 0 ? cpuMs / frames : 0; }
};

// CPU per frame over one window; clientPeriodMs < 0: without the preview clients.
template <typename CpuNow, typename FramesNow>
CpuWindow MeasureWindow(const char* self, uint16_t port, int clientPeriodMs, CpuNow cpuNow, FramesNow framesNow) {
  const double cpu0 = cpuNow(), frames0 = framesNow();
  if (clientPeriodMs >= 0) {
    Wait(Spawn(self, {"preview-clients", std::to_string(port), std::to_string(kPreviewClients),
                      std::to_string(kPreviewSeconds), std::to_string(clientPeriodMs)}));
  } else {
    platform::SleepMs(kPreviewSeconds * 1000);
  }
  return {cpuNow() - cpu0, framesNow() - frames0};
}

template <typename CpuNow, typename FramesNow>
void CompareCpuPerFrame(const char* self, uint16_t port, const char* whose, CpuNow cpuNow, FramesNow framesNow) {
  const CpuWindow quiet = MeasureWindow(self, port, -1, cpuNow, framesNow);
  std::printf("  without clients: %.2f ms CPU per frame (%.0f frames)\n", quiet.PerFrame(), quiet.frames);
  for (int period : {static_cast<int>(kPagePollMs), 0}) {
    const CpuWindow busy = MeasureWindow(self, port, period, cpuNow, framesNow);
    std::printf("  with them:       %.2f ms CPU per frame (%.0f frames): %s %.2fx\n", busy.PerFrame(), busy.frames,
                whose, quiet.PerFrame() > 0 ? busy.PerFrame() / quiet.PerFrame() : 0.0);
  }
}

// A publisher thread stands in for the frame loop: 1920x1080 at 30 fps.
void MeasurePreviewLoad(const char* self, uint16_t port) {
  const std::vector<uint8_t> frames[2] = {MakeFrame(0), MakeFrame(40)};
  std::atomic<bool> stop{false};
  std::atomic<long> published{0};
  std::thread publisher([&] {
    double next = platform::NowSeconds();
    while (!stop.load()) {
      const std::vector<uint8_t>& f = frames[published.load() % 2];
      console::PublishPreviewFrame(f.data(), kWidth, kHeight);
      published.fetch_add(1);
      next += kFrameSeconds;
      const double wait = next - platform::NowSeconds();
      if (wait > 0) platform::SleepMs(static_cast<uint32_t>(wait * 1000.0));
    }
  });
  std::printf("preview load: publisher thread at 30 fps, %dx%d, %d s windows; CPU of this process:\n", kWidth,
              kHeight, kPreviewSeconds);
  CompareCpuPerFrame(self, port, "console process", ProcessCpuMs,
                     [&] { return static_cast<double>(published.load()); });
  stop.store(true);
  publisher.join();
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
    const double t0 = platform::NowSeconds(), c0 = ThreadCpuMs();
    console::Nv12ToBgraHalf(frame.data(), kWidth, kHeight, &bgra, &w, &h);
    const double t1 = platform::NowSeconds(), c1 = ThreadCpuMs();
    console::EncodeJpeg(bgra.data(), w, h, &jpeg);
    const double t2 = platform::NowSeconds(), c2 = ThreadCpuMs();
    convertMs.push_back((t1 - t0) * 1000.0);
    encodeMs.push_back((t2 - t1) * 1000.0);
    convertCpuMs.push_back(c1 - c0);
    encodeCpuMs.push_back(c2 - c1);
  }
  std::printf("per new preview frame at %dx%d -> %dx%d, JPEG %zu B (%d rounds):\n", kWidth, kHeight, kWidth / 2,
              kHeight / 2, jpeg.size(), kEncodeRounds);
  std::printf("  Nv12ToBgraHalf wall median %.2f ms  p99 %.2f ms   cpu median %.2f ms\n", diag::Percentile(convertMs, 0.5),
              diag::Percentile(convertMs, 0.99), diag::Percentile(convertCpuMs, 0.5));
  std::printf("  EncodeJpeg     wall median %.2f ms  p99 %.2f ms   cpu median %.2f ms\n", diag::Percentile(encodeMs, 0.5),
              diag::Percentile(encodeMs, 0.99), diag::Percentile(encodeCpuMs, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const uint16_t argPort = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0);
  if (argc == 6 && mode == "client")
    return RunClient(argPort, argv[3], std::atoi(argv[4]), static_cast<uint32_t>(std::atoi(argv[5])));
  if (argc == 5 && mode == "attack") return RunAttack(argPort, std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 6 && mode == "preview-clients")
    return RunPreviewClients(argPort, std::atoi(argv[3]), std::atoi(argv[4]), static_cast<uint32_t>(std::atoi(argv[5])));
  if (argc == 4 && mode == "velora") {
    const pid_t pid = static_cast<pid_t>(std::atoi(argv[3]));
    std::printf("preview load on Velora (pid %d, port %u), %d s windows:\n", pid, argPort, kPreviewSeconds);
    CompareCpuPerFrame(argv[0], argPort, "Velora", [pid] { return OtherProcessCpuMs(pid); },
                       [argPort] { return static_cast<double>(FramesOf(argPort)); });
    return 0;
  }
  const int requests = argc > 1 ? std::atoi(argv[1]) : kDefaultRequests;

  MeasureEncode();
  const int port = console::StartControlServer();
  if (port == 0) {
    std::printf("no console port free in 8765..8784\n");
    return 1;
  }
  console::GetConsoleStatus().fps.store(300);
  std::vector<uint8_t> frame = MakeFrame(0);
  console::PublishPreviewFrame(frame.data(), kWidth, kHeight);
  std::printf("server on 127.0.0.1:%d, client in a second process, %d sequential requests each:\n", port, requests);
  SpawnClient(argv[0], static_cast<uint16_t>(port), "/api/state", requests);
  SpawnClient(argv[0], static_cast<uint16_t>(port), "/preview.jpg", requests / 4);
  RunWrk(static_cast<uint16_t>(port), "/api/state");
  RunWrk(static_cast<uint16_t>(port), "/preview.jpg");
  MeasureUnderAttack(argv[0], static_cast<uint16_t>(port), kIdleAttackers, kSlowAttackers);
  // A flood beyond what the console holds: it keeps dropping the oldest.
  MeasureUnderAttack(argv[0], static_cast<uint16_t>(port), 2 * kIdleAttackers, 2 * kSlowAttackers);
  MeasurePreviewLoad(argv[0], static_cast<uint16_t>(port));
  console::StopControlServer();
  return 0;
}
