// What the PipeWire camera costs: velora-pwcam serves a 1920x1080 NV12
// consumer at 30 fps while a writer publishes a new frame every 33 ms; its
// CPU time (user + system, from /proc) per delivered frame is compared with
// a plain memcpy of the same frame timed in the same run at the same pace:
// the newest frame copied out of the bus's slot, just as the writer left
// it, so source caches are alike. Targets: at most 2x the copy, under 2% of
// one core.
// Usage: pwcam_bench [seconds]   (needs pipewire, wireplumber, gst-launch-1.0)
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr double kTargetRatio = 2.0;
constexpr double kTargetCoreShare = 0.02;

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : kDefaultSeconds;
  const int frames = seconds * kFps;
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
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    for (int64_t n = 0; publishing.load(); ++n) {
      frame[0] = static_cast<uint8_t>(n);
      writer.Publish(frame.data(), frame.size(), kWidth, kHeight, n);
      platform::SleepMs(1000 / kFps);
    }
  });

  test_support::ChildProcess pwcam;
  const bool nodeUp = pwcam.Start({test_support::BinDir() + "/velora-pwcam"}, session.dir() + "/pwcam.log") &&
                      session.WaitForNode("Velora", kNodeWaitMs);
  test_support::ChildProcess consumer;
  const bool consumerUp =
      nodeUp && consumer.Start({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=Velora",
                                "num-buffers=" + std::to_string(frames), "!",
                                "video/x-raw,format=NV12,width=1920,height=1080", "!", "fakesink"},
                               session.dir() + "/consumer.log");
  const double cpu0 = pwcam.CpuSeconds();
  const double t0 = platform::NowSeconds();

  // The reference, at the node's pace and on the same machine load.
  framebus::SharedSection view;
  std::string error;
  if (!framebus::OpenSharedSectionReadOnly(bus, &view, &error)) {
    std::fprintf(stderr, "pwcam_bench: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::vector<uint8_t>> targets(3, std::vector<uint8_t>(kFrameBytes, 1));
  std::vector<double> copyMs;
  int exitCode = -2;
  for (int i = 0; consumerUp && (exitCode = consumer.WaitForExit(0)) == -2; ++i) {
    const int latest = framebus::framebus_detail::Load(framebus::framebus_detail::HeaderAt(view.view).latest, std::memory_order_acquire);
    const uint8_t* source = view.view + framebus::FrameBusSlotPayloadOffset(latest < 0 ? 0 : latest);
    const double c0 = platform::NowSeconds();
    std::memcpy(targets[i % 3].data(), source, kFrameBytes);
    copyMs.push_back((platform::NowSeconds() - c0) * 1000.0);
    if (platform::NowSeconds() - t0 > seconds * 3 + 30) break;
    platform::SleepMs(1000 / kFps);
  }
  const double wall = platform::NowSeconds() - t0;
  const double cpu = pwcam.CpuSeconds() - cpu0;
  publishing = false;
  publisher.join();
  framebus::CloseSharedSection(&view);
  consumer.Kill();
  pwcam.Terminate();
  session.Stop();
  writer.Close();
  shm_unlink(bus.c_str());
  if (!consumerUp || exitCode != 0) {
    std::fprintf(stderr, "pwcam_bench: the consumer did not receive %d frames (%s)\n", frames,
                 consumer.Output().c_str());
    return 1;
  }

  const double nodeMs = cpu * 1000.0 / frames;
  const double memcpyMs = diag::Percentile(copyMs, 0.5);
  const double share = cpu / wall;
  std::printf("velora-pwcam, %ux%u NV12 at %d fps, %d frames in %.1f s:\n", kWidth, kHeight, kFps, frames, wall);
  std::printf("  node CPU per frame %.3f ms   memcpy of the frame (median) %.3f ms   ratio %.2fx (%s %.1fx)\n", nodeMs,
              memcpyMs, nodeMs / memcpyMs, nodeMs / memcpyMs <= kTargetRatio ? "within" : "ABOVE", kTargetRatio);
  std::printf("  node CPU share %.2f%% of one core (%s %.0f%%)\n", share * 100.0,
              share < kTargetCoreShare ? "within" : "ABOVE", kTargetCoreShare * 100.0);
  return 0;
}
