// The writer and readers of one frame bus as threads of one process: the
// same protocol as across processes, but visible to ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "framebus/framebus_reader.h"
#include "framebus/framebus_writer.h"
#include "tests/framebus/frame_pattern.h"

namespace {

constexpr int kReaders = 2;
constexpr uint64_t kFrames = 300;

TEST(FrameBusThreads, ReadersOnlyAcceptWholeFrames) {
  const std::string name = "/BeautyFrameBus.threads." + std::to_string(getpid());
  FrameBusWriter writer(name);
  ASSERT_TRUE(writer.Create(1280, 720, 30, 1)) << writer.LastError();

  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, backwards{0}, accepted{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      FrameBusReader reader(name);
      if (!reader.Open()) {
        ++bad;
        return;
      }
      std::vector<uint8_t> dst(kFrameBusSlotPayloadBytes);
      uint64_t last = 0;
      while (!done.load()) {
        FrameBusFrameInfo info;
        if (reader.ReadNewest(dst.data(), dst.size(), &info) != FrameBusRead::kFrame) continue;
        ++accepted;
        const uint64_t n = info.frameNo;
        if (info.size != pattern::Size(n) || !pattern::Matches(n, dst.data(), info.size)) ++bad;
        if (n < last) ++backwards;
        last = n;
      }
    });
  }
  std::vector<uint8_t> frame(pattern::Size(0));
  for (uint64_t n = 1; n <= kFrames; ++n) {
    pattern::Fill(n, frame.data(), pattern::Size(n));
    writer.Publish(frame.data(), pattern::Size(n), pattern::Width(n), pattern::kHeight,
                   pattern::Timestamp(n));
    if (n % 4 == 0) std::this_thread::yield();
  }
  done = true;
  for (auto& t : readers) t.join();
  shm_unlink(name.c_str());
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(accepted.load(), 0);
}

}  // namespace
