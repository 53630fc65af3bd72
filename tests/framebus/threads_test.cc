// The writer's and readers' halves of the frame bus as threads on ONE
// mapping. Two mappings of the same object have different addresses, which
// ThreadSanitizer cannot relate; on one section it sees every access of the
// protocol. (Across processes the torture test covers the real objects.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "framebus/framebus_reader.h"
#include "framebus/framebus_writer.h"
#include "platform/clock.h"
#include "tests/framebus/frame_pattern.h"

namespace {

constexpr int kReaders = 2;
constexpr uint64_t kFrames = 5000;
constexpr double kGiveUpSeconds = 120;

// Small frames keep the run short under ThreadSanitizer, which checks every
// copied byte; the sizes still differ from frame to frame.
uint32_t SmallWidth(uint64_t frameNo) { return 64 + 8 * static_cast<uint32_t>(frameNo % 4); }
uint32_t SmallSize(uint64_t frameNo) { return SmallWidth(frameNo) * 48 * 3 / 2; }  // multiple of 8

// The payload copy races with a lapping writer by design; the seq re-check
// throws such a copy away. A named function, so a sanitizer suppression can
// name exactly this copy and nothing else.
__attribute__((noinline)) void CopyPayloadUnderSeqCheck(uint8_t* to, const uint8_t* from, size_t n) {
  std::memcpy(to, from, n);
}

TEST(FrameBusThreads, ReadersOnlyAcceptWholeFrames) {
  std::unique_ptr<uint64_t[]> words(new uint64_t[framebus::kFrameBusSectionBytes / 8]());
  uint8_t* section = reinterpret_cast<uint8_t*>(words.get());
  reinterpret_cast<framebus::FrameBusHeader*>(section)->magic = framebus::kFrameBusMagic;
  reinterpret_cast<framebus::FrameBusHeader*>(section)->latest = framebus::kFrameBusNoFrame;

  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, backwards{0};
  std::atomic<int> accepted[kReaders] = {};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      std::vector<uint8_t> dst(framebus::kFrameBusSlotPayloadBytes);
      uint64_t last = 0;
      while (!done.load()) {
        framebus::FrameBusFrameInfo info;
        if (framebus::ReadNewestFrame(section, dst.data(), dst.size(), &info, CopyPayloadUnderSeqCheck) !=
            framebus::FrameBusRead::kFrame)
          continue;
        ++accepted[i];
        const uint64_t n = info.frameNo;
        if (info.size != SmallSize(n) || !pattern::Matches(n, dst.data(), info.size)) ++bad;
        if (n < last) ++backwards;
        last = n;
      }
    });
  }
  std::vector<uint8_t> frame(SmallSize(3));
  // On a loaded machine the readers may get no time slice for a while: the
  // writer keeps going until every reader has accepted frames.
  auto everyReaderAccepted = [&] {
    for (auto& a : accepted)
      if (a.load() == 0) return false;
    return true;
  };
  const double giveUp = platform::NowSeconds() + kGiveUpSeconds;
  for (uint64_t n = 1; n <= kFrames || (!everyReaderAccepted() && platform::NowSeconds() < giveUp); ++n) {
    pattern::Fill(n, frame.data(), SmallSize(n));
    framebus::WriteFrameToSlot(section, static_cast<int>((n - 1) % framebus::kFrameBusSlotCount), n, frame.data(),
                     SmallSize(n), SmallWidth(n), 48, pattern::Timestamp(n));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_TRUE(everyReaderAccepted());
}

}  // namespace
