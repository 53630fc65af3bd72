// The camera node's picture side without PipeWire: buffer layouts, black,
// conversions, and what one tick takes from a real frame bus.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "framebus/bus_access.h"
#include "framebus/framebus_writer.h"
#include "framebus/shared_section.h"
#include "pwcam/bus_feed.h"
#include "pwcam/video_layout.h"

namespace {

// Bumped by the replaced operator new; TicksAllocateNothing compares it before and after the
// ticks.
std::atomic<long> gAllocations{0};

}  // namespace

// Counts every allocation of the process, so a test can show that a tick
// allocates nothing. new and delete are both malloc/free here; GCC cannot
// see that across the replacement and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-size request asks malloc for one byte, so it still gets a distinct non-null pointer; a
  // failure throws bad_alloc, as the standard operator new does.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form goes to free too, so every delete matches the malloc in operator new.
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace pwcam {

namespace {

std::vector<uint8_t> PatternNv12(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2);
  // Each byte depends on its index, its row and the seed. Frames from different seeds differ in
  // every byte, since 101 is not a multiple of 256, and a shifted row or plane shows up.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 + (i / w) * 13 + seed * 101);
  return f;
}

// The consumer's view of a frame, read plane by plane with the layout's
// strides, compared with the bus frame pixel by pixel.
void ExpectConverted(const std::vector<uint8_t>& nv12, const VideoLayout& l, const std::vector<uint8_t>& got) {
  const uint32_t w = l.width, h = l.height;
  const uint8_t* y = nv12.data();
  // The UV plane starts right after the w*h luma bytes, with rows w bytes wide and one UV row for
  // every two luma rows.
  const uint8_t* uv = y + static_cast<size_t>(w) * h;
  size_t wrong = 0;
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t wantY = y[r * w + x];
      // A chroma pair covers two columns, with U at the even byte and V at the odd one; for
      // example, x=5 reads bytes 4 and 5 of its chroma row.
      const uint8_t wantU = uv[(r / 2) * w + (x & ~1u)], wantV = uv[(r / 2) * w + (x | 1u)];
      switch (l.format) {
        case PixelFormat::kNv12:
          wrong += got[r * l.stride[0] + x] != wantY;
          // NV12 keeps the interleaved pairs, so each chroma byte is compared as is, once per pair
          // of rows, at the layout's plane offset and stride.
          if (r % 2 == 0) wrong += got[l.offset[1] + (r / 2) * l.stride[1] + x] != uv[(r / 2) * w + x];
          break;
        case PixelFormat::kI420:
          wrong += got[r * l.stride[0] + x] != wantY;
          // I420 splits U and V into planes of half width and half height, so only even rows and
          // even columns carry a chroma check.
          if (r % 2 == 0 && x % 2 == 0) {
            wrong += got[l.offset[1] + (r / 2) * l.stride[1] + x / 2] != wantU;
            wrong += got[l.offset[2] + (r / 2) * l.stride[2] + x / 2] != wantV;
          }
          break;
        case PixelFormat::kYuy2:
          wrong += got[r * l.stride[0] + 2 * x] != wantY;
          // YUY2 packs two bytes per pixel: luma, then U for even x or V for odd x, giving Y U Y V
          // for each pixel pair.
          wrong += got[r * l.stride[0] + 2 * x + 1] != (x % 2 ? wantV : wantU);
          break;
      }
    }
  }
  // Mismatches are counted rather than asserted per pixel, so a wrong frame gives one failure, not
  // one per byte. Padding bytes past the width are never checked.
  EXPECT_EQ(wrong, 0u);
}

struct LayoutCase {
  PixelFormat format;
  uint32_t w, h;
  uint32_t stride0, stride1, offset1, offset2, size;
  bool packedNv12;
};

TEST(VideoLayout, PlanesLieWhereGStreamerExpectsThem) {
  // Worked values: a width of 1366 rounds up to a stride of 1368. NV12 UV then starts at 1368*768
  // = 1050624, and the size is 1050624*3/2 = 1575936. I420 at 1920x1080 puts V at 2073600 +
  // 960*540 = 2592000. YUY2 is one plane of 2*1280 bytes per row. Only the unpadded NV12 case is
  // expected to be packed.
  const LayoutCase cases[] = {
      {PixelFormat::kNv12, 1280, 720, 1280, 1280, 921600, 0, 1382400, true},
      {PixelFormat::kNv12, 1366, 768, 1368, 1368, 1050624, 0, 1575936, false},
      {PixelFormat::kI420, 1920, 1080, 1920, 960, 2073600, 2592000, 3110400, false},
      {PixelFormat::kI420, 1366, 768, 1368, 684, 1050624, 1313280, 1575936, false},
      {PixelFormat::kYuy2, 1280, 720, 2560, 0, 0, 0, 1843200, false},
  };
  for (const LayoutCase& c : cases) {
    const VideoLayout l = MakeVideoLayout(c.format, c.w, c.h);
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(l.stride[0], c.stride0);
    EXPECT_EQ(l.stride[1], c.stride1);
    EXPECT_EQ(l.offset[1], c.offset1);
    EXPECT_EQ(l.offset[2], c.offset2);
    EXPECT_EQ(l.size, c.size);
    EXPECT_EQ(IsPackedNv12(l), c.packedNv12);
  }
}

TEST(VideoLayout, BlackIsLimitedRangeInEveryFormat) {
  for (PixelFormat f : {PixelFormat::kNv12, PixelFormat::kYuy2, PixelFormat::kI420}) {
    const VideoLayout l = MakeVideoLayout(f, 64, 32);
    std::vector<uint8_t> buf(l.size, 0);
    // The buffer starts all zero, so any byte FillBlack leaves unwritten fails the check.
    FillBlack(l, buf.data());
    const std::vector<uint8_t> black(static_cast<size_t>(64) * 32 * 3 / 2, 0);
    std::vector<uint8_t> nv12(static_cast<size_t>(64) * 32 * 3 / 2, 128);
    // The reference is limited-range black in NV12: chroma 128 everywhere, then the luma plane set
    // to 16.
    std::memset(nv12.data(), 16, 64 * 32);
    ExpectConverted(nv12, l, buf);
  }
}

TEST(FrameConverter, SameSizeKeepsEveryByte) {
  // 1366 wide: rows padded to 1368 (and 684 for I420 chroma).
  for (PixelFormat f : {PixelFormat::kNv12, PixelFormat::kYuy2, PixelFormat::kI420}) {
    for (uint32_t w : {1280u, 1366u}) {
      const VideoLayout l = MakeVideoLayout(f, w, 768);
      const std::vector<uint8_t> nv12 = PatternNv12(w, 768, w);
      std::vector<uint8_t> out(l.size, 0);
      FrameConverter conv;
      conv.Reserve(l);
      // Source and target sizes match, so every visible output pixel must equal its source pixel
      // exactly, in every format and with padded rows.
      conv.Convert(nv12.data(), w, 768, l, out.data());
      SCOPED_TRACE(std::to_string(static_cast<int>(f)) + " " + std::to_string(w));
      ExpectConverted(nv12, l, out);
    }
  }
}

TEST(FrameConverter, OtherSizesAreScaledNotDropped) {
  for (PixelFormat f : {PixelFormat::kNv12, PixelFormat::kYuy2, PixelFormat::kI420}) {
    // A flat frame stays flat at any size.
    std::vector<uint8_t> small(static_cast<size_t>(320) * 180 * 3 / 2);
    std::memset(small.data(), 77, 320 * 180);
    // Chroma alternates U=100 and V=150, stepping two bytes at a time from the end of the luma
    // plane.
    for (size_t i = 320 * 180; i < small.size(); i += 2) small[i] = 100, small[i + 1] = 150;
    const VideoLayout l = MakeVideoLayout(f, 1280, 720);
    std::vector<uint8_t> out(l.size, 0);
    FrameConverter conv;
    conv.Reserve(l);
    // 320x180 is scaled four times each way to 1280x720. Because the source is flat, any filter
    // must still give 77, 100 and 150 everywhere, so the check does not depend on how the scaling
    // is done.
    conv.Convert(small.data(), 320, 180, l, out.data());
    std::vector<uint8_t> flat(static_cast<size_t>(1280) * 720 * 3 / 2);
    std::memset(flat.data(), 77, 1280 * 720);
    for (size_t i = 1280 * 720; i < flat.size(); i += 2) flat[i] = 100, flat[i + 1] = 150;
    ExpectConverted(flat, l, out);
  }
}

class BusFeedTest : public ::testing::Test {
 protected:
  // The process id keeps parallel test processes off each other's bus. Unlinking in both the
  // constructor and the destructor keeps an object left by an interrupted run from being reused.
  BusFeedTest() : name_("/VeloraPwcamFeed." + std::to_string(getpid())) { shm_unlink(name_.c_str()); }
  ~BusFeedTest() override { shm_unlink(name_.c_str()); }

  // A buffer of unknown content, as a new consumer buffer is.
  FeedResult Tick(BusFeed& feed, const VideoLayout& l) {
    // A zeroed buffer and a fresh FeedPicture mean nothing is held yet, so the whole picture gets
    // written.
    buf_.assign(l.size, 0);
    FeedPicture unknown;
    return feed.Fill(buf_.data(), &unknown);
  }

  std::string name_;
  std::vector<uint8_t> buf_;
};

std::vector<uint8_t> BlackNv12(uint32_t w, uint32_t h) {
  // Black as the feed writes it in NV12: luma 16, chroma 128.
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2, 128);
  std::memset(f.data(), 16, static_cast<size_t>(w) * h);
  return f;
}

TEST_F(BusFeedTest, BlackUntilAFrameThenTheNewestFrameOnEveryTick) {
  const VideoLayout l = MakeVideoLayout(PixelFormat::kNv12, 640, 360);
  BusFeed feed(name_);
  feed.Configure(l);
  // No writer has created the bus yet, so the feed has nothing to show but black.
  EXPECT_EQ(Tick(feed, l), FeedResult::kBlack);  // no bus at all
  EXPECT_EQ(buf_, BlackNv12(640, 360));

  framebus::FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(640, 360, 30, 1));
  BusFeed fresh(name_);  // the missing bus is looked for once a second; a new feed looks at once
  fresh.Configure(l);
  EXPECT_EQ(Tick(fresh, l), FeedResult::kBlack);  // bus, no frame yet
  uint32_t w = 0, h = 0;
  // The bus's frame size is known once the bus is found, before any frame is published.
  EXPECT_TRUE(fresh.CurrentSize(&w, &h));
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 360u);

  const std::vector<uint8_t> a = PatternNv12(640, 360, 1), b = PatternNv12(640, 360, 2);
  writer.Publish(a.data(), a.size(), 640, 360, 0);
  EXPECT_EQ(Tick(fresh, l), FeedResult::kFrame);
  EXPECT_EQ(buf_, a);
  EXPECT_EQ(Tick(fresh, l), FeedResult::kFrame);  // repeated while nothing new comes
  EXPECT_EQ(buf_, a);
  writer.Publish(b.data(), b.size(), 640, 360, 0);
  EXPECT_EQ(Tick(fresh, l), FeedResult::kFrame);
  EXPECT_EQ(buf_, b);
  // Two frames have been published, so the newest frame number is 2.
  EXPECT_EQ(fresh.lastFrameNo(), 2u);

  writer.MarkStopped();
  EXPECT_EQ(Tick(fresh, l), FeedResult::kBlack);  // writer gone
  EXPECT_EQ(buf_, BlackNv12(640, 360));

  framebus::FrameBusWriter again(name_);  // Velora started again on the same bus
  ASSERT_TRUE(again.Create(640, 360, 30, 1));
  again.Publish(a.data(), a.size(), 640, 360, 0);
  // The same feed picks up the restarted writer without being configured again.
  EXPECT_EQ(Tick(fresh, l), FeedResult::kFrame);
  EXPECT_EQ(buf_, a);
}

// A consumer buffer that already holds the tick's picture is left alone;
// a new frame, the switch to black, a restarted writer reusing the old frame
// numbers and a new layout are all written.
TEST_F(BusFeedTest, BufferHoldingThePictureIsNotWrittenAgain) {
  constexpr uint8_t kPoison = 0xEE;
  const VideoLayout nv12 = MakeVideoLayout(PixelFormat::kNv12, 64, 32);
  const std::vector<uint8_t> a = PatternNv12(64, 32, 1), b = PatternNv12(64, 32, 2);
  framebus::FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(64, 32, 30, 1));
  BusFeed feed(name_);
  feed.Configure(nv12);
  struct Buffer {
    std::vector<uint8_t> bytes;
    FeedPicture held;
  } one{std::vector<uint8_t>(nv12.size), {}}, two{std::vector<uint8_t>(nv12.size), {}};
  // Poisons the buffer first, so that whatever was not written shows.
  auto tick = [&](Buffer& buffer) {
    // Every tick refills the poison, so a skipped write leaves the whole buffer at 0xEE.
    std::fill(buffer.bytes.begin(), buffer.bytes.end(), kPoison);
    return feed.Fill(buffer.bytes.data(), &buffer.held);
  };
  auto untouched = [&](const Buffer& buffer) {
    return std::all_of(buffer.bytes.begin(), buffer.bytes.end(), [&](uint8_t v) { return v == kPoison; });
  };

  EXPECT_EQ(tick(one), FeedResult::kBlack);
  EXPECT_EQ(one.bytes, BlackNv12(64, 32));
  // Buffer one already holds black, so Fill still reports black but writes nothing.
  EXPECT_EQ(tick(one), FeedResult::kBlack);
  EXPECT_TRUE(untouched(one));

  writer.Publish(a.data(), a.size(), 64, 32, 0);
  EXPECT_EQ(tick(one), FeedResult::kFrame);
  EXPECT_EQ(one.bytes, a);
  EXPECT_EQ(tick(one), FeedResult::kFrame);
  // Buffer one already holds frame a and is skipped; buffer two has never held it, so it is
  // written in full.
  EXPECT_TRUE(untouched(one));
  EXPECT_EQ(tick(two), FeedResult::kFrame);
  EXPECT_EQ(two.bytes, a);

  writer.Publish(b.data(), b.size(), 64, 32, 0);
  EXPECT_EQ(tick(one), FeedResult::kFrame);
  EXPECT_EQ(one.bytes, b);

  writer.MarkStopped();
  // Stopping the writer switches to black even though the buffer held frame b.
  EXPECT_EQ(tick(one), FeedResult::kBlack);
  EXPECT_EQ(one.bytes, BlackNv12(64, 32));

  // The same object, frame numbers from 1 again: buffer two's frame 1 is not
  // this writer's frame 1.
  framebus::FrameBusWriter again(name_);
  ASSERT_TRUE(again.Create(64, 32, 30, 1));
  again.Publish(b.data(), b.size(), 64, 32, 0);
  EXPECT_EQ(tick(two), FeedResult::kFrame);
  EXPECT_EQ(two.bytes, b);

  // A new layout makes what buffer two holds stale, so it is written even though no new frame
  // came.
  feed.Configure(MakeVideoLayout(PixelFormat::kI420, 64, 32));
  EXPECT_EQ(tick(two), FeedResult::kFrame);
  EXPECT_FALSE(untouched(two));
}

TEST_F(BusFeedTest, FlaggedFrameIsNotShown) {
  const VideoLayout l = MakeVideoLayout(PixelFormat::kYuy2, 64, 32);
  framebus::FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(64, 32, 30, 1));
  const std::vector<uint8_t> a = PatternNv12(64, 32, 1);
  writer.Publish(a.data(), a.size(), 64, 32, 0);
  framebus::SharedSection rw;
  std::string error;
  ASSERT_TRUE(framebus::CreateSharedSection(name_, &rw, &error)) << error;
  // Through a second mapping of the same bus, the flags of slot 0 are set to 1 behind the writer's
  // back; the feed must then report kNotReady instead of showing that frame.
  framebus::framebus_detail::Store(framebus::framebus_detail::SlotAt(rw.view, 0).flags, 1u);
  BusFeed feed(name_);
  feed.Configure(l);
  EXPECT_EQ(Tick(feed, l), FeedResult::kNotReady);
  framebus::CloseSharedSection(&rw);
}

TEST_F(BusFeedTest, TicksAllocateNothing) {
  framebus::FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(1280, 720, 30, 1));
  const std::vector<uint8_t> big = PatternNv12(1280, 720, 1), small = PatternNv12(640, 360, 2);
  for (PixelFormat f : {PixelFormat::kNv12, PixelFormat::kYuy2, PixelFormat::kI420}) {
    const VideoLayout l = MakeVideoLayout(f, 1280, 720);
    BusFeed feed(name_);
    feed.Configure(l);
    std::vector<uint8_t> out(l.size);
    FeedPicture held;
    writer.Publish(big.data(), big.size(), 1280, 720, 0);
    // This first Fill is outside the count, so one-time work done by the first tick does not show.
    feed.Fill(out.data(), &held);
    const long before = gAllocations.load();
    for (int i = 0; i < 3; ++i) {
      writer.Publish(big.data(), big.size(), 1280, 720, 0);
      EXPECT_EQ(feed.Fill(out.data(), &held), FeedResult::kFrame);
      // A 640x360 frame into a 1280x720 layout needs scaling, which must not allocate either.
      writer.Publish(small.data(), small.size(), 640, 360, 0);
      EXPECT_EQ(feed.Fill(out.data(), &held), FeedResult::kFrame);
      EXPECT_EQ(feed.Fill(out.data(), &held), FeedResult::kFrame);  // the same again: nothing to write
    }
    // Nine Fill calls per format, including scaled and skipped ones, must leave the allocation
    // count unchanged.
    EXPECT_EQ(gAllocations.load(), before);
  }
}

}  // namespace

}  // namespace pwcam
