// Test publisher: bus_publisher <object name> <width> <height>. Publishes
// test frames at about 30 per second until it is terminated.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "framebus/framebus_writer.h"
#include "tests/filter/pattern.h"

namespace {
// Set only by the signal handler; the main loop checks it once per frame, so it stops within about
// 33 ms of SIGTERM or SIGINT.
volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bus_publisher <object name> <width> <height>\n");
    return 2;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  const uint32_t width = static_cast<uint32_t>(std::atoi(argv[2]));
  const uint32_t height = static_cast<uint32_t>(std::atoi(argv[3]));
  framebus::FrameBusWriter writer(argv[1]);
  // On failure the writer's own error text is printed and the exit code is 1, so the exit code
  // tells this apart from a usage error (2).
  if (!writer.Create(width, height, 30, 1)) {
    std::fprintf(stderr, "bus_publisher: %s\n", writer.LastError().c_str());
    return 1;
  }
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 3 / 2);
  // Frames are numbered from 1 and their time stamps step by 333333 per frame. The frame number is
  // embedded in the pixels by FillTestFrame, which lets a reader regenerate the expected bytes.
  for (uint64_t n = 1; !gStop; ++n) {
    FillTestFrame(n, &frame);
    writer.Publish(frame.data(), frame.size(), width, height, static_cast<int64_t>(n) * 333333);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  // The bus is marked stopped before it is closed.
  writer.MarkStopped();
  writer.Close();
  return 0;
}
