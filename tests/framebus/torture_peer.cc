// One side of the cross-process frame bus torture run.
//   torture_peer writer <object> <seconds>  publishes patterned frames, then stops
//   torture_peer reader <object>            reads until the writer has stopped
// A reader exits 0 only when it accepted frames and every accepted frame was
// whole, matched its descriptor and was not older than the one before.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framebus/framebus_reader.h"
#include "framebus/framebus_writer.h"
#include "platform/clock.h"
#include "tests/framebus/frame_pattern.h"

namespace {

constexpr double kReaderGiveUpSeconds = 120;

int RunWriter(const char* name, double seconds) {
  framebus::FrameBusWriter writer(name);
  if (!writer.Create(1280, 720, 30, 1)) {
    std::printf("writer: create failed: %s\n", writer.LastError().c_str());
    return 1;
  }
  std::vector<uint8_t> frame(pattern::Size(0));
  const double end = platform::NowSeconds() + seconds;
  uint64_t frameNo = 0;
  while (platform::NowSeconds() < end) {
    ++frameNo;
    pattern::Fill(frameNo, frame.data(), pattern::Size(frameNo));
    writer.Publish(frame.data(), pattern::Size(frameNo), pattern::Width(frameNo), pattern::kHeight,
                   pattern::Timestamp(frameNo));
    // Bursts that lap slow readers, then pauses that let them finish copies.
    if (frameNo % 8 == 0) platform::SleepMs(2);
  }
  writer.MarkStopped();
  writer.Close();
  std::printf("writer: published %" PRIu64 " frames\n", frameNo);
  return 0;
}

int RunReader(const char* name) {
  framebus::FrameBusReader reader(name);
  const double giveUp = platform::NowSeconds() + kReaderGiveUpSeconds;
  while (!reader.Open()) {  // either side may start first
    if (platform::NowSeconds() > giveUp) {
      std::printf("reader: never opened: %s\n", reader.LastError().c_str());
      return 1;
    }
    platform::SleepMs(5);
  }
  std::vector<uint8_t> dst(framebus::kFrameBusSlotPayloadBytes);
  uint64_t accepted = 0, distinct = 0, unavailable = 0, bad = 0, backwards = 0, last = 0;
  // Open can win the race against Create's last store, so the run ends only
  // once alive has been seen going from 1 to 0.
  bool sawAlive = false;
  while (platform::NowSeconds() < giveUp) {
    if (reader.Header().alive != 0) sawAlive = true;
    else if (sawAlive) break;
    framebus::FrameBusFrameInfo info;
    switch (reader.ReadNewest(dst.data(), dst.size(), &info)) {
      case framebus::FrameBusRead::kFrame: {
        ++accepted;
        const uint64_t n = info.frameNo;
        const bool whole = info.size == pattern::Size(n) && info.width == pattern::Width(n) &&
                           info.height == pattern::kHeight &&
                           info.timestamp == pattern::Timestamp(n) &&
                           pattern::Matches(n, dst.data(), info.size);
        if (!whole) {
          ++bad;
          std::printf("reader: bad frame %" PRIu64 " (size %u, %ux%u)\n", n, info.size,
                      info.width, info.height);
        }
        if (n < last) ++backwards;
        if (n > last) ++distinct;
        if (n > last) last = n;
        break;
      }
      case framebus::FrameBusRead::kNoCompleteSlot:
        ++unavailable;
        break;
      case framebus::FrameBusRead::kFlagged:
      case framebus::FrameBusRead::kNotOpen:
        ++bad;
        break;
      case framebus::FrameBusRead::kNoFrameYet:
        break;
    }
  }
  std::printf("reader: accepted=%" PRIu64 " distinct=%" PRIu64 " unavailable=%" PRIu64
              " bad=%" PRIu64 " backwards=%" PRIu64 " last=%" PRIu64 "\n",
              accepted, distinct, unavailable, bad, backwards, last);
  return (distinct > 0 && bad == 0 && backwards == 0) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "writer") == 0) return RunWriter(argv[2], std::atof(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "reader") == 0) return RunReader(argv[2]);
  std::fprintf(stderr, "usage: torture_peer writer <object> <seconds> | reader <object>\n");
  return 2;
}
