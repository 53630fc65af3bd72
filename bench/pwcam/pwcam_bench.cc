// What the PipeWire camera costs: velora-pwcam serves a 1920x1080 NV12
// consumer at 30 fps while a writer publishes a new frame every 33 ms; its
// CPU time per delivered frame is compared with a plain memcpy of the same
// frame timed in the same run at the same pace: the newest frame copied out
// of the bus's slot, just as the writer left it, so source caches are alike.
// Targets: at most 2x the copy, under 2% of one core.
//
// Only the steady state counts: the window opens once the consumer has
// received its first second of frames (connecting, negotiating and mapping
// the buffers happen once per consumer, not per frame). The node's CPU time
// is the sum of its threads' run times (nanoseconds, from the scheduler),
// the frames are the ones the consumer received within the window.
// A second window with the writer paused shows the cost of repeating a frame.
// Usage: pwcam_bench [seconds]   (needs pipewire, wireplumber, gst-launch-1.0)
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "diag/percentile.h"
#include "framebus/bus_access.h"
#include "framebus/framebus_writer.h"
#include "framebus/shared_section.h"
#include "platform/clock.h"
#include "testing/pw_session.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = kWidth * kHeight * 3 / 2;
constexpr int kFps = 30;
constexpr int kDefaultSeconds = 10;
constexpr int kNodeWaitMs = 15000;
constexpr int kWarmUpFrames = kFps;
constexpr int kWarmUpWaitMs = 20000;
constexpr double kTargetRatio = 2.0;
constexpr double kTargetCoreShare = 0.02;

// Run time of the process's threads in seconds, from /proc/<pid>/task/*/schedstat.
double ThreadCpuSeconds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (!tasks) return 0;
  unsigned long long ns = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + entry->d_name + "/schedstat");
    unsigned long long run = 0;
    if (in >> run) ns += run;
  }
  closedir(tasks);
  return static_cast<double>(ns) * 1e-9;
}

// Buffers the consumer has received: fakesink reports each one under -v.
int Delivered(const test_support::ChildProcess& consumer) {
  const std::string out = consumer.Output();
  const std::string key = "last-message = chain";
  int n = 0;
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + key.size())) ++n;
  return n;
}

struct Window {
  double wall = 0;
  double cpu = 0;
  int frames = 0;
  std::vector<double> copyMs;
};

// The node's cost over `seconds`, with the reference copy timed meanwhile.
Window Measure(pid_t node, const test_support::ChildProcess& consumer, const framebus::SharedSection& view, int seconds) {
  std::vector<std::vector<uint8_t>> targets(3, std::vector<uint8_t>(kFrameBytes, 1));
  Window w;
  w.copyMs.reserve(static_cast<size_t>(seconds) * kFps);
  const int frames0 = Delivered(consumer);
  const double cpu0 = ThreadCpuSeconds(node);
  const double t0 = platform::NowSeconds();
  for (int i = 0; platform::NowSeconds() - t0 < seconds; ++i) {
    const int latest = framebus::framebus_detail::Load(framebus::framebus_detail::HeaderAt(view.view).latest, std::memory_order_acquire);
    const uint8_t* source = view.view + framebus::FrameBusSlotPayloadOffset(latest < 0 ? 0 : latest);
    const double c0 = platform::NowSeconds();
    std::memcpy(targets[i % 3].data(), source, kFrameBytes);
    w.copyMs.push_back((platform::NowSeconds() - c0) * 1000.0);
    platform::SleepMs(1000 / kFps);
  }
  w.cpu = ThreadCpuSeconds(node) - cpu0;
  w.wall = platform::NowSeconds() - t0;
  w.frames = Delivered(consumer) - frames0;
  return w;
}

void Report(const char* what, const Window& w) {
  const double nodeMs = w.cpu * 1000.0 / w.frames;
  const double memcpyMs = diag::Percentile(w.copyMs, 0.5);
  const double share = w.cpu / w.wall;
  std::printf("%s: %d frames in %.1f s\n", what, w.frames, w.wall);
  std::printf("  node CPU per frame %.3f ms   memcpy of the frame (median) %.3f ms   ratio %.2fx (%s %.1fx)\n", nodeMs,
              memcpyMs, nodeMs / memcpyMs, nodeMs / memcpyMs <= kTargetRatio ? "within" : "ABOVE", kTargetRatio);
  std::printf("  node CPU share %.2f%% of one core (%s %.0f%%)\n", share * 100.0,
              share < kTargetCoreShare ? "within" : "ABOVE", kTargetCoreShare * 100.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : kDefaultSeconds;
  const std::string bus = "/VeloraPwcamBench." + std::to_string(getpid());
  setenv("BEAUTY_TEST_FRAMEBUS", bus.c_str(), 1);

  test_support::PwSession session;
  if (!session.Start()) {
    std::fprintf(stderr, "pwcam_bench: PipeWire or WirePlumber did not start\n");
    return 1;
  }
  framebus::FrameBusWriter writer(bus);
  if (!writer.Create(kWidth, kHeight, kFps, 1)) {
    std::fprintf(stderr, "pwcam_bench: %s\n", writer.LastError().c_str());
    return 1;
  }
  std::vector<uint8_t> frame(kFrameBytes);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13);
  std::atomic<bool> publishing{true}, paused{false};
  std::thread publisher([&] {
    for (int64_t n = 0; publishing.load(); ++n) {
      frame[0] = static_cast<uint8_t>(n);
      if (!paused.load()) writer.Publish(frame.data(), frame.size(), kWidth, kHeight, n);
      platform::SleepMs(1000 / kFps);
    }
  });
  framebus::SharedSection view;
  std::string error;
  if (!framebus::OpenSharedSectionReadOnly(bus, &view, &error)) {
    std::fprintf(stderr, "pwcam_bench: %s\n", error.c_str());
    publishing = false;
    publisher.join();
    return 1;
  }

  test_support::ChildProcess pwcam;
  const bool nodeUp = pwcam.Start({test_support::BinDir() + "/velora-pwcam"}, session.dir() + "/pwcam.log") &&
                      session.WaitForNode("Velora", kNodeWaitMs);
  test_support::ChildProcess consumer;
  bool streaming = nodeUp && consumer.Start({"gst-launch-1.0", "-v", "pipewiresrc", "target-object=Velora", "!",
                                             "video/x-raw,format=NV12,width=1920,height=1080", "!", "fakesink",
                                             "silent=false"},
                                            session.dir() + "/consumer.log");
  for (int waited = 0; streaming && Delivered(consumer) < kWarmUpFrames; waited += 100) {
    streaming = waited < kWarmUpWaitMs && consumer.Running();
    platform::SleepMs(100);
  }
  Window fresh, repeated;
  if (streaming) {
    fresh = Measure(pwcam.pid(), consumer, view, seconds);
    paused = true;
    platform::SleepMs(1000);
    repeated = Measure(pwcam.pid(), consumer, view, std::max(2, seconds / 2));
  }
  const std::string consumerLog = consumer.Output();
  publishing = false;
  publisher.join();
  framebus::CloseSharedSection(&view);
  consumer.Kill();
  pwcam.Terminate();
  session.Stop();
  writer.Close();
  shm_unlink(bus.c_str());
  if (!streaming || fresh.frames <= 0 || repeated.frames <= 0) {
    std::fprintf(stderr, "pwcam_bench: the consumer received no frames (%s)\n",
                 consumerLog.substr(0, 2000).c_str());
    return 1;
  }

  std::printf("velora-pwcam, %ux%u NV12 at %d fps\n", kWidth, kHeight, kFps);
  Report("writer publishing at 30 fps", fresh);
  Report("the same frame repeated (writer paused)", repeated);
  return 0;
}
