/*
 * Tests the frame bus on Linux from both ends. A writer and a reader run in one process on
 * uniquely named shared memory objects. A raw writable mapping inspects or scribbles bytes, and
 * ReadNewestFrame runs directly on a zeroed buffer in ordinary memory for the slot-choice cases.
 * Other tests fork children that truncate the object or act as another user, and check that
 * shrinking never kills the reader and that both sides refuse objects owned by someone else. Each
 * fixture restores the environment variables it changes and removes what it created.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framebus/framebus_layout.h"
#include "framebus/framebus_reader.h"
#include "framebus/framebus_writer.h"

namespace framebus {

namespace {

// 64 x 48 NV12 is 64 * 48 * 3 / 2 = 4608 bytes: quick to fill and far below one slot.
constexpr uint32_t kW = 64, kH = 48;
constexpr size_t kFrameBytes = kW * kH * 3 / 2;

// The pid separates concurrent test processes and the counter gives each fixture its own object,
// so one test's leftover object never becomes another test's bus.
std::string UniqueName() {
  static int counter = 0;
  return "/BeautyFrameBus.test." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

// A uniform fill lets a test identify a copied frame by a single byte, and spot a torn copy by
// comparing its first and last bytes.
std::vector<uint8_t> Frame(uint8_t fill, size_t size = kFrameBytes) {
  return std::vector<uint8_t>(size, fill);
}

// A writable mapping of the object of our own, to look at every byte or to
// tamper with the section as a broken writer would.
struct RawMapping {
  // Maps the full section size whatever the object's current size is; on any failure bytes stays
  // null, which the tests assert on. The descriptor can be closed at once because the mapping
  // keeps the object referenced.
  explicit RawMapping(const std::string& name) {
    int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) return;
    void* p = mmap(nullptr, kFrameBusSectionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) bytes = static_cast<uint8_t*>(p);
  }
  ~RawMapping() {
    if (bytes) munmap(bytes, kFrameBusSectionBytes);
  }
  FrameBusHeader* header() { return reinterpret_cast<FrameBusHeader*>(bytes); }
  FrameBusSlot* slot(int k) {
    return reinterpret_cast<FrameBusSlot*>(bytes + FrameBusSlotDescriptorOffset(k));
  }
  uint8_t* bytes = nullptr;
};

class FrameBusTest : public ::testing::Test {
 protected:
  // Cleared so that a value left in the environment cannot quietly keep the writer from
  // publishing.
  void SetUp() override { unsetenv("BEAUTY_NOSHM"); }
  void TearDown() override {
    unsetenv("BEAUTY_NOSHM");
    // Unlinking by name removes the object even when the test stopped midway; mappings still open
    // stay valid until they are unmapped.
    shm_unlink(name_.c_str());
  }
  // Creates the bus at kW x kH and opens the reader on it.
  static ::testing::AssertionResult CreateAndOpen(FrameBusWriter& writer, FrameBusReader& reader) {
    // The AssertionResult carries the writer's or reader's LastError text into the failure
    // message.
    if (!writer.Create(kW, kH, 30, 1)) return ::testing::AssertionFailure() << "create: " << writer.LastError();
    if (!reader.Open()) return ::testing::AssertionFailure() << "open: " << reader.LastError();
    return ::testing::AssertionSuccess();
  }
  // Publishes `count` frames filled with `fill`, stamped 0, 1, ...
  static void PublishFilled(FrameBusWriter& writer, uint8_t fill, int count) {
    const std::vector<uint8_t> frame = Frame(fill);
    // Frame i carries timestamp i.
    for (int i = 0; i < count; ++i) writer.Publish(frame.data(), frame.size(), kW, kH, i);
  }

  std::string name_ = UniqueName();
  // A whole slot of capacity, so no publishable frame is ever skipped as too large for the caller.
  std::vector<uint8_t> dst_ = std::vector<uint8_t>(kFrameBusSlotPayloadBytes);
};

TEST(FrameBusName, IsPerUserUnlessATestNamesOne) {
  unsetenv("BEAUTY_TEST_FRAMEBUS");
  // With no override, the name is the prefix followed by the effective user id.
  EXPECT_EQ(FrameBusObjectName(), "/BeautyFrameBus." + std::to_string(geteuid()));
  setenv("BEAUTY_TEST_FRAMEBUS", "/VeloraNameTest", 1);
  EXPECT_EQ(FrameBusObjectName(), "/VeloraNameTest");
  // An override without a leading slash, a bare slash, or one with an inner slash falls back to
  // the per-user name.
  for (const char* bad : {"VeloraNameTest", "/", "/a/b"}) {
    setenv("BEAUTY_TEST_FRAMEBUS", bad, 1);
    EXPECT_EQ(FrameBusObjectName(), "/BeautyFrameBus." + std::to_string(geteuid())) << bad;
  }
  unsetenv("BEAUTY_TEST_FRAMEBUS");
}

TEST_F(FrameBusTest, CreateLeavesAValidEmptyBus) {
  FrameBusWriter writer(name_);
  // The odd nominal size is accepted: the header records what the camera reported, and the
  // even-dimension rule applies only to published frames.
  ASSERT_TRUE(writer.Create(1921, 1081, 30000, 1001)) << writer.LastError();

  struct stat st;
  // The explicit slash-prefixed name is a POSIX shared memory object, visible under /dev/shm with
  // exactly the section size and owner-only mode.
  ASSERT_EQ(stat(("/dev/shm" + name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kFrameBusSectionBytes));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  FrameBusReader reader(name_);
  ASSERT_TRUE(reader.Open()) << reader.LastError();
  FrameBusHeader h = reader.Header();
  // Compares the four bytes as they lie in memory, which checks the little-endian reading of
  // kFrameBusMagic.
  EXPECT_EQ(std::memcmp(&h.magic, "BFB1", 4), 0);
  EXPECT_EQ(h.latest, -1);
  EXPECT_EQ(h.alive, 1u);
  EXPECT_EQ(h.width, 1921u);
  EXPECT_EQ(h.height, 1081u);
  EXPECT_EQ(h.reserved, 0u);
  EXPECT_EQ(h.fpsNum, 30000u);
  EXPECT_EQ(h.fpsDen, 1001u);

  RawMapping raw(name_);
  ASSERT_TRUE(raw.bytes);
  // Every byte after the 32-byte header up to the page end, the three slot descriptors included,
  // must be zero after Create.
  for (size_t i = sizeof(FrameBusHeader); i < kFrameBusHeaderPageBytes; ++i)
    ASSERT_EQ(raw.bytes[i], 0) << "header page byte " << i;

  FrameBusFrameInfo info;
  // latest is -1, so the read stops before it looks at any slot.
  EXPECT_EQ(reader.ReadNewest(dst_.data(), dst_.size(), &info), FrameBusRead::kNoFrameYet);
}

TEST_F(FrameBusTest, SlotsAndSeqAdvanceRoundRobin) {
  FrameBusWriter writer(name_);
  FrameBusReader reader(name_);
  ASSERT_TRUE(CreateAndOpen(writer, reader));

  struct Step { int slot; uint64_t seq; };
  // Slots go 0, 1, 2 and back to 0. A slot's seq ends at 2 after its first write and at 4 after
  // its second, so an odd value can only be seen during a write.
  const Step steps[] = {{0, 2}, {1, 2}, {2, 2}, {0, 4}};
  for (int i = 0; i < 4; ++i) {
    const uint64_t frameNo = i + 1;
    // Fills of 0x10, 0x20, ... make each publish's payload distinct, so the memcmp proves the
    // reader copied this publish's bytes.
    auto frame = Frame(static_cast<uint8_t>(0x10 * frameNo));
    writer.Publish(frame.data(), frame.size(), kW, kH, 1000 * frameNo);

    SCOPED_TRACE("publish " + std::to_string(frameNo));
    EXPECT_EQ(reader.Header().latest, steps[i].slot);
    FrameBusSlot d = reader.Slot(steps[i].slot);
    EXPECT_EQ(d.seq, steps[i].seq);
    EXPECT_EQ(d.frameNo, frameNo);
    EXPECT_EQ(d.timestamp, static_cast<int64_t>(1000 * frameNo));
    EXPECT_EQ(d.size, kFrameBytes);
    EXPECT_EQ(d.width, kW);
    EXPECT_EQ(d.height, kH);
    EXPECT_EQ(d.flags, 0u);

    FrameBusFrameInfo info;
    ASSERT_EQ(reader.ReadNewest(dst_.data(), dst_.size(), &info), FrameBusRead::kFrame);
    EXPECT_EQ(info.slot, steps[i].slot);
    EXPECT_EQ(info.frameNo, frameNo);
    EXPECT_EQ(std::memcmp(dst_.data(), frame.data(), frame.size()), 0);
  }
}

TEST_F(FrameBusTest, OversizedFrameOnlyUsesUpAFrameNumber) {
  FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(2560, 1440, 30, 1));
  RawMapping raw(name_);
  ASSERT_TRUE(raw.bytes);
  // Snapshot of the header page and all of slot 0's payload, taken before the oversized publish.
  std::vector<uint8_t> before(raw.bytes, raw.bytes + FrameBusSlotPayloadOffset(1));

  // 5,529,600 bytes exceed the 4,194,304-byte slot, so Publish must leave every byte of the
  // snapshot unchanged.
  auto big = Frame(0xAB, 2560 * 1440 * 3 / 2);  // 5,529,600 bytes
  writer.Publish(big.data(), big.size(), 2560, 1440, 1);
  EXPECT_EQ(std::memcmp(before.data(), raw.bytes, before.size()), 0);

  auto frame = Frame(0x22);
  writer.Publish(frame.data(), frame.size(), kW, kH, 2);
  // The next fitting frame still goes to slot 0 but is numbered 2: the refused frame used up
  // number 1 without taking a slot.
  EXPECT_EQ(raw.header()->latest, 0);
  EXPECT_EQ(raw.slot(0)->frameNo, 2u);
}

TEST_F(FrameBusTest, LargestFittingFrameIsPublished) {
  FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(kW, kH, 30, 1));
  // 2048 * 1364 * 3 / 2 = 4,190,208, which is 4,096 bytes under a slot. The static_assert shows
  // that two more rows at this width (6,144 bytes) would not fit.
  constexpr uint32_t kLargestBytes = 2048 * 1364 * 3 / 2;  // 4,190,208: a slot holds no more
  static_assert(kFrameBusSlotPayloadBytes - kLargestBytes < 2048 * 3);
  auto full = Frame(0x5A, kLargestBytes);
  writer.Publish(full.data(), full.size(), 2048, 1364, 1);
  FrameBusReader reader(name_);
  ASSERT_TRUE(reader.Open());
  FrameBusFrameInfo info;
  ASSERT_EQ(reader.ReadNewest(dst_.data(), dst_.size(), &info), FrameBusRead::kFrame);
  EXPECT_EQ(info.size, kLargestBytes);
  // The last byte shows the whole payload was copied, not just a prefix.
  EXPECT_EQ(dst_[kLargestBytes - 1], 0x5A);
}

TEST_F(FrameBusTest, NoShmSwitchKeepsTheBusEmpty) {
  // With the switch set, Create still succeeds and marks the bus alive, but publishes leave latest
  // at -1 and slot 0's seq at 0.
  setenv("BEAUTY_NOSHM", "1", 1);
  FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(kW, kH, 30, 1));
  PublishFilled(writer, 1, 3);

  FrameBusReader reader(name_);
  ASSERT_TRUE(reader.Open());
  EXPECT_EQ(reader.Header().latest, -1);
  EXPECT_EQ(reader.Header().alive, 1u);
  EXPECT_EQ(reader.Slot(0).seq, 0u);
}

TEST_F(FrameBusTest, StoppedWriterLeavesTheLastFrameReadable) {
  FrameBusWriter writer(name_);
  FrameBusReader reader(name_);
  ASSERT_TRUE(CreateAndOpen(writer, reader));
  PublishFilled(writer, 0x33, 2);

  // MarkStopped clears alive while the mapping stays; Close then releases the writer's side
  // without unlinking the object.
  writer.MarkStopped();
  EXPECT_EQ(reader.Header().alive, 0u);
  writer.Close();
  EXPECT_FALSE(writer.IsCreated());

  EXPECT_EQ(reader.Header().alive, 0u);
  // The two publishes went to slots 0 and 1, so latest is 1 and frame 2 can still be read after
  // the writer is gone.
  EXPECT_EQ(reader.Header().latest, 1);
  FrameBusFrameInfo info;
  ASSERT_EQ(reader.ReadNewest(dst_.data(), dst_.size(), &info), FrameBusRead::kFrame);
  EXPECT_EQ(info.frameNo, 2u);

  // Not unlinked: a new reader still finds it.
  FrameBusReader late(name_);
  EXPECT_TRUE(late.Open()) << late.LastError();
}

TEST_F(FrameBusTest, RestartedWriterReattachesAndResetsTheHeaderOnly) {
  auto frame = Frame(0x44);
  {
    FrameBusWriter first(name_);
    ASSERT_TRUE(first.Create(kW, kH, 30, 1));
    first.Publish(frame.data(), frame.size(), kW, kH, 0);
  }
  FrameBusReader reader(name_);
  ASSERT_TRUE(reader.Open());
  FrameBusWriter second(name_);
  // A second writer on an existing object rewrites the header (latest -1, new rate) and zeroes the
  // slot descriptors, but leaves the payload bytes alone.
  ASSERT_TRUE(second.Create(kW, kH, 25, 1));

  EXPECT_EQ(reader.Header().latest, -1);
  EXPECT_EQ(reader.Header().fpsNum, 25u);
  EXPECT_EQ(reader.Slot(0).frameNo, 0u);
  RawMapping raw(name_);
  EXPECT_EQ(raw.bytes[FrameBusSlotPayloadOffset(0)], 0x44);  // payload untouched

  second.Publish(frame.data(), frame.size(), kW, kH, 0);
  // The new writer numbers its frames from 1 again.
  EXPECT_EQ(reader.Slot(0).frameNo, 1u);  // counting starts again
}

TEST_F(FrameBusTest, OpenRefusesWhatIsNotABus) {
  FrameBusReader reader(name_);
  // Open is tried three times on the same name: with no object, with one too small, and with one
  // of the right size but no magic. Each failure must say why in LastError.
  EXPECT_FALSE(reader.Open());  // no object at all
  EXPECT_NE(reader.LastError().find(name_), std::string::npos);

  int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  // 4096 bytes cannot hold the payloads, so Open refuses before it maps past the end of the
  // object.
  EXPECT_FALSE(reader.Open());  // too small to map safely
  EXPECT_NE(reader.LastError().find("too small"), std::string::npos);

  ASSERT_EQ(ftruncate(fd, kFrameBusSectionBytes), 0);
  close(fd);
  // All zeros at the right size: the magic check refuses it, and the reader is left closed.
  EXPECT_FALSE(reader.Open());  // right size, no magic yet
  EXPECT_NE(reader.LastError().find("magic"), std::string::npos);
  EXPECT_FALSE(reader.IsOpen());

  FrameBusFrameInfo info;
  EXPECT_EQ(reader.ReadNewest(dst_.data(), dst_.size(), &info), FrameBusRead::kNotOpen);
}

// ---- The reader protocol on a section in ordinary memory ----------------

class ReaderProtocolTest : public ::testing::Test {
 protected:
  // The trailing () zero-initialises the whole section. The uint64_t storage gives the 8-byte
  // alignment that the atomic_ref loads of seq need.
  ReaderProtocolTest() : words_(new uint64_t[kFrameBusSectionBytes / 8]()) {}

  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.get()); }
  FrameBusHeader* header() { return reinterpret_cast<FrameBusHeader*>(bytes()); }
  FrameBusSlot* slot(int k) {
    return reinterpret_cast<FrameBusSlot*>(bytes() + FrameBusSlotDescriptorOffset(k));
  }
  // The payload is filled with the low byte of frameNo, so dst_[0] tells which slot was copied.
  // The memset is capped at one slot so the oversized-size case stays within the payload.
  void Fill(int k, uint64_t seq, uint64_t frameNo, uint32_t size = kFrameBytes, uint32_t w = kW, uint32_t h = kH) {
    *slot(k) = FrameBusSlot{seq, 0, frameNo, size, w, h, 0, {}};
    std::memset(bytes() + FrameBusSlotPayloadOffset(k), static_cast<int>(frameNo),
                std::min<size_t>(size, kFrameBusSlotPayloadBytes));
  }
  FrameBusRead Read(FrameBusFrameInfo* info, size_t capacity = kFrameBusSlotPayloadBytes) {
    return ReadNewestFrame(bytes(), dst_.data(), capacity, info,
                           [](uint8_t* to, const uint8_t* from, size_t n) { std::memcpy(to, from, n); });
  }

  std::unique_ptr<uint64_t[]> words_;  // 8-byte aligned like a mapping
  std::vector<uint8_t> dst_ = std::vector<uint8_t>(kFrameBusSlotPayloadBytes);
};

TEST_F(ReaderProtocolTest, PicksTheNewestUsableSlot) {
  struct Case {
    const char* what;
    int32_t latest;
    uint64_t seq[3], frameNo[3];
    uint32_t size[3];
    FrameBusRead expected;
    uint64_t expectedFrameNo;
  };
  const uint32_t S = kFrameBytes;
  // Traces: "wraps to slot 2" has latest 0 whose seq 7 is odd, so the next candidate is (0 - 1 +
  // 3) % 3 = 2, frame 6. "frameNo 0 stops" skips odd slot 2, then slot 1's frameNo 0 ends the
  // search before complete slot 0 is looked at. "latest 3" is refused like -1.
  const Case cases[] = {
      {"newest complete", 2, {2, 2, 2}, {4, 5, 6}, {S, S, S}, FrameBusRead::kFrame, 6},
      {"odd seq 7 skipped", 2, {2, 2, 7}, {4, 5, 6}, {S, S, S}, FrameBusRead::kFrame, 5},
      {"wraps to slot 2", 0, {7, 2, 2}, {7, 5, 6}, {S, S, S}, FrameBusRead::kFrame, 6},
      {"frameNo 0 stops", 2, {2, 0, 1}, {1, 0, 2}, {S, S, S}, FrameBusRead::kNoCompleteSlot, 0},
      {"size 0 skipped", 1, {2, 2, 0}, {1, 2, 0}, {S, 0, 0}, FrameBusRead::kFrame, 1},
      {"too large skipped", 1, {2, 2, 0}, {1, 2, 0}, {S, 0x400001, 0}, FrameBusRead::kFrame, 1},
      {"all being written", 1, {1, 3, 5}, {1, 2, 3}, {S, S, S}, FrameBusRead::kNoCompleteSlot, 0},
      {"latest -1", -1, {2, 2, 2}, {1, 2, 3}, {S, S, S}, FrameBusRead::kNoFrameYet, 0},
      {"latest 3", 3, {2, 2, 2}, {1, 2, 3}, {S, S, S}, FrameBusRead::kNoFrameYet, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case rewrites the header and all three slots, so nothing carries over between cases.
    header()->latest = c.latest;
    for (int k = 0; k < 3; ++k) Fill(k, c.seq[k], c.frameNo[k], c.size[k]);
    FrameBusFrameInfo info;
    EXPECT_EQ(Read(&info), c.expected);
    if (c.expected == FrameBusRead::kFrame) {
      EXPECT_EQ(info.frameNo, c.expectedFrameNo);
      EXPECT_EQ(dst_[0], static_cast<uint8_t>(c.expectedFrameNo));
    }
  }
}

TEST_F(ReaderProtocolTest, FramesLargerThanTheCallersBufferAreSkipped) {
  header()->latest = 1;
  // 8x8 is 96 bytes and 16x16 is 384. With capacity 150 the newer slot is skipped as too large for
  // the caller, and the older one is delivered.
  Fill(0, 2, 1, 8 * 8 * 3 / 2, 8, 8);
  Fill(1, 2, 2, 16 * 16 * 3 / 2, 16, 16);
  FrameBusFrameInfo info;
  ASSERT_EQ(Read(&info, 150), FrameBusRead::kFrame);
  EXPECT_EQ(info.frameNo, 1u);
}

// A slot is taken only when its size is the packed NV12 size of its width
// and height, and the frame is one the writer could have published.
TEST_F(ReaderProtocolTest, SlotsWhoseSizeAndDimensionsDisagreeAreRefused) {
  // "A product that wraps": 65536 * 65538 is 2^32 + 131072, which is 131072 in 32 bits, and 131072
  // * 3 / 2 = 196608. FrameBusFrameFits multiplies in 64 bits, so the size does not match and the
  // slot is refused.
  struct Case {
    const char* what;
    uint32_t size, width, height;
    bool taken;
  } cases[] = {
      {"consistent 1280x720", 1382400, 1280, 720, true},
      {"100 bytes labelled 1280x720", 100, 1280, 720, false},
      {"one byte short", 1382399, 1280, 720, false},
      {"one byte over", 1382401, 1280, 720, false},
      {"width 0", 96, 0, 64, false},
      {"height 0", 96, 64, 0, false},
      {"odd width", 33 * 2 * 3 / 2, 33, 2, false},
      {"odd height", 2 * 33 * 3 / 2, 2, 33, false},
      {"a product that wraps in 32 bits", 196608, 65536, 65538, false},
      {"largest fitting", 2048 * 1364 * 3 / 2, 2048, 1364, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    header()->latest = 0;
    Fill(0, 2, 9, c.size, c.width, c.height);
    // Slots 1 and 2 have frameNo 0 and end the search, so slot 0 alone decides each case.
    Fill(1, 0, 0);
    Fill(2, 0, 0);
    FrameBusFrameInfo info;
    FrameBusRead r = Read(&info);
    EXPECT_EQ(r, c.taken ? FrameBusRead::kFrame : FrameBusRead::kNoCompleteSlot);
    if (c.taken) {
      EXPECT_EQ(info.size, c.size);
    }
  }
  // An older consistent slot is still found behind a refused one.
  header()->latest = 1;
  Fill(0, 2, 1);
  // Slot 1 holds 100 bytes labelled 1280x720 and is skipped; the search goes on to slot 0's
  // consistent 64x48 frame.
  Fill(1, 2, 2, 100, 1280, 720);
  FrameBusFrameInfo info;
  ASSERT_EQ(Read(&info), FrameBusRead::kFrame);
  EXPECT_EQ(info.frameNo, 1u);
}

TEST_F(FrameBusTest, WriterDropsFramesThatDoNotFitTheRule) {
  FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(kW, kH, 30, 1));
  auto frame = Frame(0x11);
  // The writer applies the same FrameBusFrameFits rule. The two bad publishes are dropped but use
  // up numbers 1 and 2, so the good one lands in slot 0 as frame 3 and slot 1 stays unwritten.
  writer.Publish(frame.data(), 100, kW, kH, 1);             // size does not match
  writer.Publish(frame.data(), kFrameBytes, kW + 1, kH, 2);  // odd width
  writer.Publish(frame.data(), kFrameBytes, kW, kH, 3);
  FrameBusReader reader(name_);
  ASSERT_TRUE(reader.Open());
  EXPECT_EQ(reader.Header().latest, 0);
  EXPECT_EQ(reader.Slot(0).frameNo, 3u) << "the dropped frames used up their numbers";
  EXPECT_EQ(reader.Slot(1).frameNo, 0u);
}

TEST_F(ReaderProtocolTest, CopyOverwrittenMeanwhileIsDiscarded) {
  header()->latest = 1;
  Fill(0, 2, 1);
  Fill(1, 2, 2);
  FrameBusSlot* newest = slot(1);
  int copies = 0;
  FrameBusFrameInfo info;
  // The writer laps the reader during its first copy: seq moves on by two.
  auto r = ReadNewestFrame(bytes(), dst_.data(), dst_.size(), &info,
                           [&](uint8_t* to, const uint8_t* from, size_t n) {
                             std::memcpy(to, from, n);
                             // Adding two keeps seq even, so only the re-check after the copy can
                             // see the change. The reader drops slot 1 and copies slot 0, which
                             // makes two copies.
                             if (copies++ == 0) newest->seq += 2;
                           });
  ASSERT_EQ(r, FrameBusRead::kFrame);
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(info.frameNo, 1u);
  EXPECT_EQ(info.slot, 0);
}

TEST_F(ReaderProtocolTest, FlaggedSlotIsReportedNotDelivered) {
  header()->latest = 0;
  Fill(0, 2, 1);
  // The copy is consistent, so info is filled in, but the result tells the caller not to deliver
  // the frame.
  slot(0)->flags = 1;
  FrameBusFrameInfo info;
  EXPECT_EQ(Read(&info), FrameBusRead::kFlagged);
  EXPECT_EQ(info.flags, 1u);
  EXPECT_EQ(info.width, kW);
}

// ---- Another user's object ---------------------------------------------

uid_t NobodyUid() {
  struct passwd* pw = getpwnam("nobody");
  // Falls back to 65534 when the passwd database has no entry for nobody.
  return pw ? pw->pw_uid : 65534;
}

// Runs fn as the user nobody in a child; its exit code, or -1 when the
// machine does not let the test become another user.
template <class Fn>
int AsNobody(Fn fn) {
  const uid_t other = NobodyUid();
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The group must be changed first, because once setuid has dropped root, setgid is no longer
    // permitted. Exit code 100 means the switch failed, so fn must not return 100. _exit keeps the
    // child from running the test framework's exit handlers.
    if (setgid(other) != 0 || setuid(other) != 0) _exit(100);
    _exit(fn());
  }
  int status = 0;
  // A child ended by a signal also counts as -1.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

TEST_F(FrameBusTest, ObjectOfAnotherUserIsRefusedByBothSides) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the object to another user";
  // Planted by someone else, and even open to all: root ignores mode bits, so
  // only the owner check stands between us and this object.
  int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kFrameBusSectionBytes), 0);
  // fchmod after creation, because the umask may have removed bits from the mode given to
  // shm_open.
  ASSERT_EQ(fchmod(fd, 0666), 0);
  // A group id of -1 leaves the group unchanged.
  ASSERT_EQ(fchown(fd, NobodyUid(), static_cast<gid_t>(-1)), 0);
  close(fd);
  FrameBusWriter writer(name_);
  EXPECT_FALSE(writer.Create(kW, kH, 30, 1));
  EXPECT_NE(writer.LastError().find("belongs to user"), std::string::npos) << writer.LastError();
  FrameBusReader reader(name_);
  EXPECT_FALSE(reader.Open());
  EXPECT_NE(reader.LastError().find("belongs to user"), std::string::npos) << reader.LastError();
}

TEST_F(FrameBusTest, SecondUserCannotOpenOurBus) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(kW, kH, 30, 1));
  auto frame = Frame(0x77);
  writer.Publish(frame.data(), frame.size(), kW, kH, 0);

  const int refused = AsNobody([&] {
    // The return codes say which side wrongly succeeded; the temporaries are destroyed inside the
    // child.
    if (FrameBusReader(name_).Open()) return 11;
    if (FrameBusWriter(name_).Create(kW, kH, 30, 1)) return 12;
    return 0;
  });
  EXPECT_EQ(refused, 0) << "-1: could not run as nobody, 11: reader opened it, 12: writer took it";
  // The child's refused attempts left our bus as it was, so our own reader still opens it.
  EXPECT_EQ(FrameBusReader(name_).Open(), true);
}
// ---- Faults from outside: a shrunk or scribbled object -------------------

// Another process of the same user cuts the object short, as `ftruncate`
// from a shell or a broken tool would.
void TruncateFromAnotherProcess(const std::string& name, off_t size) {
  // The truncation runs in another process, so the test's own mappings are in the position of a
  // bystander. The child exits 0 only if both the open and the ftruncate succeed.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = shm_open(name.c_str(), O_RDWR, 0);
    _exit(fd >= 0 && ftruncate(fd, size) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

off_t ObjectSize(const std::string& name) {
  struct stat st {};
  return stat(("/dev/shm" + name).c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(FrameBusTest, ShrunkObjectReadsAsNoFrameAndTheWriterRestoresIt) {
  // Three cuts: 4096 keeps the header page but drops every payload; 0 drops everything; 0x801000
  // keeps the payloads of slots 0 and 1 but drops slot 2's, and slot 2 is where latest points
  // after three publishes.
  for (off_t cut : {off_t{4096}, off_t{0}, static_cast<off_t>(FrameBusSlotPayloadOffset(2))}) {
    SCOPED_TRACE("cut to " + std::to_string(cut));
    FrameBusWriter writer(name_);
    FrameBusReader reader(name_);
    ASSERT_TRUE(CreateAndOpen(writer, reader));
    PublishFilled(writer, 0x42, 3);

    TruncateFromAnotherProcess(name_, cut);
    // Every read touches missing pages, or finds their zeros: no frame, and
    // this process lives on.
    FrameBusFrameInfo info;
    for (int i = 0; i < 3; ++i)
      EXPECT_NE(reader.ReadNewest(dst_.data(), dst_.size(), &info), FrameBusRead::kFrame);
    // When the cut reaches into the header page, header and descriptor loads fault or find zeros,
    // and the snapshots come back as zeros.
    if (cut < static_cast<off_t>(kFrameBusHeaderPageBytes)) {
      EXPECT_EQ(reader.Header().magic, 0u);
      EXPECT_EQ(reader.Slot(0).frameNo, 0u);
    }

    // The next publish gives the object its size back and starts over.
    auto next = Frame(0x43);
    writer.Publish(next.data(), next.size(), kW, kH, 10);
    EXPECT_EQ(ObjectSize(name_), static_cast<off_t>(kFrameBusSectionBytes));
    FrameBusHeader h = reader.Header();
    EXPECT_EQ(h.magic, kFrameBusMagic);
    EXPECT_EQ(h.alive, 1u);
    EXPECT_EQ(h.width, kW);
    ASSERT_EQ(reader.ReadNewest(dst_.data(), dst_.size(), &info), FrameBusRead::kFrame)
        << "the reader's old mapping sees the restored bus";
    // Frame 4 in slot 0: the writer's count goes on from the three earlier frames even though the
    // object was restored.
    EXPECT_EQ(info.frameNo, 4u) << "frame numbers go on";
    EXPECT_EQ(info.slot, 0);
    EXPECT_EQ(dst_[0], 0x43);
    FrameBusReader late(name_);
    EXPECT_TRUE(late.Open()) << late.LastError();
    // Unlinking at the end of each cut makes the next round create a fresh object instead of
    // reattaching to this one.
    shm_unlink(name_.c_str());
  }
}

TEST_F(FrameBusTest, ShrinkingUnderAReadingThreadNeverKillsIt) {
  FrameBusWriter writer(name_);
  FrameBusReader reader(name_);
  ASSERT_TRUE(CreateAndOpen(writer, reader));
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0}, misses{0};
  std::thread readerThread([&] {
    std::vector<uint8_t> dst(kFrameBusSlotPayloadBytes);
    while (!stop.load()) {
      FrameBusFrameInfo info;
      if (reader.ReadNewest(dst.data(), dst.size(), &info) == FrameBusRead::kFrame) {
        ++frames;
        // Each frame is uniformly filled, so a first byte different from the last would mean a
        // torn copy got past the seq check.
        if (dst[0] != dst[info.size - 1]) ADD_FAILURE() << "torn frame " << info.frameNo;
      } else {
        ++misses;
      }
    }
  });
  // Larger frames keep the reader inside the payload most of the time.
  constexpr uint32_t w = 1280, h = 720;
  std::vector<uint8_t> frame(w * h * 3 / 2);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 5; ++i) {
      std::fill(frame.begin(), frame.end(), static_cast<uint8_t>(round * 5 + i));
      writer.Publish(frame.data(), frame.size(), w, h, i);
    }
    // After every five publishes the object is cut, alternately to 4096 and to 0, while the reader
    // thread keeps reading.
    TruncateFromAnotherProcess(name_, round % 2 ? 0 : 4096);
  }
  // This last publish regrows the object after the final cut, which the size check at the end
  // relies on.
  writer.Publish(frame.data(), frame.size(), w, h, 0);
  stop = true;
  readerThread.join();
  // Only asserts that the thread ran and survived; how many reads found a frame depends on timing.
  EXPECT_GT(frames.load() + misses.load(), 0);
  EXPECT_EQ(ObjectSize(name_), static_cast<off_t>(kFrameBusSectionBytes));
}

TEST_F(FrameBusTest, ScribbledObjectGivesNoBadFrameAndHealsWithTheNextFrames) {
  FrameBusWriter writer(name_);
  FrameBusReader reader(name_);
  ASSERT_TRUE(CreateAndOpen(writer, reader));
  PublishFilled(writer, 0x21, 3);

  RawMapping raw(name_);
  ASSERT_TRUE(raw.bytes);
  // A fixed seed makes every run scribble the same bytes.
  std::mt19937_64 random(0x5EED);
  for (int round = 0; round < 200; ++round) {
    // Random bytes over the header page and the start of every payload.
    for (size_t i = 0; i < kFrameBusHeaderPageBytes; i += 8) {
      // Random words cover the header and all three slot descriptors on each round.
      uint64_t v = random();
      std::memcpy(raw.bytes + i, &v, 8);
    }
    // Every fourth round forces latest into 0..2, so the reader really examines the scribbled
    // slots instead of stopping at kNoFrameYet.
    if (round % 4 == 0) raw.header()->latest = static_cast<int32_t>(random() % 3);
    FrameBusFrameInfo info;
    if (reader.ReadNewest(dst_.data(), dst_.size(), &info) == FrameBusRead::kFrame) {
      // The payload is not checked, only that a delivered frame's descriptor obeys the layout
      // rule.
      EXPECT_TRUE(FrameBusFrameFits(info.width, info.height, info.size))
          << info.width << "x" << info.height << " size " << info.size;
    }
  }
  // Plausible-looking slots with seq odd, labelled with the wrong size.
  for (int k = 0; k < kFrameBusSlotCount; ++k) {
    *raw.slot(k) = FrameBusSlot{uint64_t{7} + 2 * k, 0, 5, 100, 1280, 720, 0, {}};
  }
  // All three seq values (7, 9, 11) are odd and every size is wrong, so nothing may be delivered.
  raw.header()->latest = 2;
  FrameBusFrameInfo info;
  EXPECT_NE(reader.ReadNewest(dst_.data(), dst_.size(), &info), FrameBusRead::kFrame);

  // The writer's next frames take every slot back, also those left odd.
  for (int i = 0; i < 3; ++i) {
    auto next = Frame(static_cast<uint8_t>(0x30 + i));
    writer.Publish(next.data(), next.size(), kW, kH, i);
    ASSERT_EQ(reader.ReadNewest(dst_.data(), dst_.size(), &info), FrameBusRead::kFrame) << i;
    EXPECT_EQ(info.slot, i);
    EXPECT_EQ(dst_[0], 0x30 + i);
    // Each publish leaves its slot's seq even again, even though the scribbled value was odd.
    EXPECT_EQ(reader.Slot(i).seq % 2, 0u);
  }
}

// ---- Where the bus lives ------------------------------------------------

class BusLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The caller's XDG_RUNTIME_DIR is saved for TearDown, and the test override is cleared so the
    // name comes from the runtime-folder rule.
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime) saved_ = runtime;
    hadRuntime_ = runtime != nullptr;
    unsetenv("BEAUTY_TEST_FRAMEBUS");
    char tmpl[] = "/tmp/velora_runtime_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);  // mode 0700, like the real one
    dir_ = tmpl;
  }
  void TearDown() override {
    if (hadRuntime_) setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, saved_;
  bool hadRuntime_ = false;
  const std::string uid_ = std::to_string(geteuid());
};

// The runtime folder is used only when set to an absolute path other than "/"; unset, empty and
// relative values fall back to the shared-memory name. Repeated trailing slashes are collapsed
// into one.
TEST_F(BusLocationTest, RuntimeFolderWhenSetElseSharedMemory) {
  struct Case {
    const char* runtime;  // null: unset
    std::string expected;
  } cases[] = {
      {nullptr, "/BeautyFrameBus." + uid_},
      {"", "/BeautyFrameBus." + uid_},
      {"relative/dir", "/BeautyFrameBus." + uid_},
      {"/", "/BeautyFrameBus." + uid_},
      {"/run/user/1000", "/run/user/1000/BeautyFrameBus." + uid_},
      {"/run/user/1000//", "/run/user/1000/BeautyFrameBus." + uid_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime ? c.runtime : "(unset)");
    if (c.runtime) setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    else unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(FrameBusObjectName(), c.expected);
  }
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  setenv("BEAUTY_TEST_FRAMEBUS", "/VeloraLocationTest", 1);
  EXPECT_EQ(FrameBusObjectName(), "/VeloraLocationTest") << "a test's own bus still wins";
  unsetenv("BEAUTY_TEST_FRAMEBUS");
}

TEST_F(BusLocationTest, WriterAndReaderMeetInTheRuntimeFolder) {
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  FrameBusWriter writer;
  ASSERT_TRUE(writer.Create(kW, kH, 30, 1)) << writer.LastError();
  const std::string file = dir_ + "/BeautyFrameBus." + uid_;
  // In the runtime folder the name is a full file path: a regular file with owner-only mode and
  // the full section size.
  EXPECT_EQ(writer.Name(), file);
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kFrameBusSectionBytes));
  auto frame = Frame(0x55);
  writer.Publish(frame.data(), frame.size(), kW, kH, 1);

  FrameBusReader reader;
  ASSERT_TRUE(reader.Open()) << reader.LastError();
  FrameBusFrameInfo info;
  std::vector<uint8_t> dst(kFrameBusSlotPayloadBytes);
  ASSERT_EQ(reader.ReadNewest(dst.data(), dst.size(), &info), FrameBusRead::kFrame);
  EXPECT_EQ(dst[0], 0x55);
}

TEST_F(BusLocationTest, LinkAtTheNameIsNotFollowed) {
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "keep"; }
  // The bus name is a symlink to an ordinary file. Create must fail without following it, so the
  // target keeps its four bytes.
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/BeautyFrameBus." + uid_).c_str()), 0);
  FrameBusWriter writer;
  EXPECT_FALSE(writer.Create(kW, kH, 30, 1));
  EXPECT_FALSE(writer.LastError().empty());
  EXPECT_EQ(std::filesystem::file_size(victim), 4u);
  FrameBusReader reader;
  // The reader refuses the link as well.
  EXPECT_FALSE(reader.Open());
}

TEST_F(BusLocationTest, NameTakenByAnotherUserIsRefusedWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody; not possible here";
  // With no runtime folder the name lands in /dev/shm, and the override gives it a pid-specific
  // name.
  unsetenv("XDG_RUNTIME_DIR");
  const std::string name = "/BeautyFrameBus.taken." + std::to_string(getpid());
  setenv("BEAUTY_TEST_FRAMEBUS", name.c_str(), 1);
  // The other user gets there first, in the shared folder everyone can write.
  int taken = AsNobody([&] {
    // O_EXCL makes the nobody process the object's creator and owner.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    return fd >= 0 && ftruncate(fd, kFrameBusSectionBytes) == 0 ? 0 : 1;
  });
  if (taken < 0) GTEST_SKIP() << "cannot run a process as the user nobody here";
  ASSERT_EQ(taken, 0);
  FrameBusWriter writer;
  EXPECT_FALSE(writer.Create(kW, kH, 30, 1));
  EXPECT_NE(writer.LastError().find("belongs to user " + std::to_string(NobodyUid())), std::string::npos)
      << writer.LastError();
  // The error names both the owning user id and the full /dev/shm path.
  EXPECT_NE(writer.LastError().find("/dev/shm" + name), std::string::npos) << writer.LastError();
  shm_unlink(name.c_str());
  unsetenv("BEAUTY_TEST_FRAMEBUS");
}

TEST_F(BusLocationTest, NoOtherUserCanTakeTheNameInTheRuntimeFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody; not possible here";
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  const std::string file = FrameBusObjectName();
  int taken = AsNobody([&] {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    // The folder from mkdtemp is mode 0700 and owned by root, so nobody's create must fail with
    // EACCES (0); 1 means it succeeded, 2 any other error.
    return fd >= 0 ? 1 : errno == EACCES ? 0 : 2;
  });
  if (taken < 0) GTEST_SKIP() << "cannot run a process as the user nobody here";
  EXPECT_EQ(taken, 0) << "1: nobody created the name, 2: failed otherwise";
  FrameBusWriter writer;
  // After the refused attempt, our own writer still creates the bus there.
  EXPECT_TRUE(writer.Create(kW, kH, 30, 1)) << writer.LastError();
}
}  // namespace

}  // namespace framebus
