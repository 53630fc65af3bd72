// Times Publish and one reader copy of a 1920x1080 NV12 frame against plain
// memcpy of the same bytes, interleaved in one run so that machine load hits
// both alike. Prints medians and their ratios (target: within 1.15x).
// Usage: framebus_bench [runs]
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/percentile.h"
#include "framebus/framebus_reader.h"
#include "framebus/framebus_writer.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = kWidth * kHeight * 3 / 2;  // 3,110,400
constexpr int kDefaultRuns = 400;
constexpr int kWarmupRuns = 20;
constexpr double kTargetRatio = 1.15;

template <class Fn>
double TimeMs(Fn&& fn) {
  const double t0 = platform::NowSeconds();
  fn();
  return (platform::NowSeconds() - t0) * 1000.0;
}

void Report(const char* what, const std::vector<double>& base, const std::vector<double>& bus) {
  const double b = diag::Percentile(base, 0.5), m = diag::Percentile(bus, 0.5);
  std::printf("%-22s memcpy %.3f ms  bus %.3f ms  ratio %.3fx  (%s %.2fx)\n", what, b, m, m / b,
              m / b <= kTargetRatio ? "within" : "ABOVE", kTargetRatio);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
  // A name of its own, so a running Velora and its readers are not disturbed.
  const std::string name = "/BeautyFrameBus.bench." + std::to_string(getpid());
  framebus::FrameBusWriter writer(name);
  if (!writer.Create(kWidth, kHeight, 30, 1)) {
    std::fprintf(stderr, "framebus_bench: %s\n", writer.LastError().c_str());
    return 1;
  }
  framebus::FrameBusReader reader(name);
  if (!reader.Open()) {
    std::fprintf(stderr, "framebus_bench: %s\n", reader.LastError().c_str());
    return 1;
  }

  std::vector<uint8_t> frame(kFrameBytes);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13);
  // The baselines copy into (and out of) the same shapes as the bus does:
  // three 4 MiB destinations used round-robin, one 4 MiB scratch buffer.
  std::vector<std::vector<uint8_t>> slots(framebus::kFrameBusSlotCount,
                                          std::vector<uint8_t>(framebus::kFrameBusSlotPayloadBytes, 1));
  std::vector<uint8_t> scratch(framebus::kFrameBusSlotPayloadBytes, 1);

  std::vector<double> memcpyWrite, publish, memcpyRead, readCopy;
  int64_t timestamp = 0;
  bool allRead = true;
  for (int i = 0; i < kWarmupRuns + runs; ++i) {
    uint8_t* slot = slots[i % framebus::kFrameBusSlotCount].data();
    framebus::FrameBusFrameInfo info;
    framebus::FrameBusRead got = framebus::FrameBusRead::kNotOpen;
    auto w0 = [&] { std::memcpy(slot, frame.data(), kFrameBytes); };
    auto w1 = [&] { writer.Publish(frame.data(), kFrameBytes, kWidth, kHeight, ++timestamp); };
    auto r0 = [&] { std::memcpy(scratch.data(), slot, kFrameBytes); };
    auto r1 = [&] { got = reader.ReadNewest(scratch.data(), scratch.size(), &info); };
    // Whichever copy runs second finds its source warm; alternate the order.
    double tw0, tw1, tr0, tr1;
    if (i % 2 == 0) {
      tw0 = TimeMs(w0), tw1 = TimeMs(w1), tr0 = TimeMs(r0), tr1 = TimeMs(r1);
    } else {
      tw1 = TimeMs(w1), tw0 = TimeMs(w0), tr1 = TimeMs(r1), tr0 = TimeMs(r0);
    }
    allRead = allRead && got == framebus::FrameBusRead::kFrame && info.size == kFrameBytes;
    if (i < kWarmupRuns) continue;
    memcpyWrite.push_back(tw0);
    publish.push_back(tw1);
    memcpyRead.push_back(tr0);
    readCopy.push_back(tr1);
  }
  writer.Close();
  shm_unlink(name.c_str());
  if (!allRead) {
    std::fprintf(stderr, "framebus_bench: a read did not return the frame\n");
    return 1;
  }

  std::printf("frame bus, %ux%u NV12 (%zu bytes), %d runs, medians:\n", kWidth, kHeight, kFrameBytes, runs);
  Report("Publish", memcpyWrite, publish);
  Report("reader copy", memcpyRead, readCopy);
  return 0;
}
