#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framebus/framebus_layout.h"
#include "framebus/framebus_reader.h"
#include "framebus/framebus_writer.h"

namespace {

constexpr uint32_t kW = 64, kH = 48;
constexpr size_t kFrameBytes = kW * kH * 3 / 2;

std::string UniqueName() {
  static int counter = 0;
  return "/BeautyFrameBus.test." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

std::vector<uint8_t> Frame(uint8_t fill, size_t size = kFrameBytes) {
  return std::vector<uint8_t>(size, fill);
}

// A writable mapping of the object of our own, to look at every byte or to
// tamper with the section as a broken writer would.
struct RawMapping {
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
  void SetUp() override { unsetenv("BEAUTY_NOSHM"); }
  void TearDown() override {
    unsetenv("BEAUTY_NOSHM");
    shm_unlink(name_.c_str());
  }
  std::string name_ = UniqueName();
  std::vector<uint8_t> dst_ = std::vector<uint8_t>(kFrameBusSlotPayloadBytes);
};

TEST(FrameBusName, IsPerUserUnlessATestNamesOne) {
  unsetenv("BEAUTY_TEST_FRAMEBUS");
  EXPECT_EQ(FrameBusObjectName(), "/BeautyFrameBus." + std::to_string(geteuid()));
  setenv("BEAUTY_TEST_FRAMEBUS", "/VeloraNameTest", 1);
  EXPECT_EQ(FrameBusObjectName(), "/VeloraNameTest");
  for (const char* bad : {"VeloraNameTest", "/", "/a/b"}) {
    setenv("BEAUTY_TEST_FRAMEBUS", bad, 1);
    EXPECT_EQ(FrameBusObjectName(), "/BeautyFrameBus." + std::to_string(geteuid())) << bad;
  }
  unsetenv("BEAUTY_TEST_FRAMEBUS");
}

TEST_F(FrameBusTest, CreateLeavesAValidEmptyBus) {
  FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(1921, 1081, 30000, 1001)) << writer.LastError();

  struct stat st;
  ASSERT_EQ(stat(("/dev/shm" + name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kFrameBusSectionBytes));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  FrameBusReader reader(name_);
  ASSERT_TRUE(reader.Open()) << reader.LastError();
  FrameBusHeader h = reader.Header();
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
  for (size_t i = sizeof(FrameBusHeader); i < kFrameBusHeaderPageBytes; ++i)
    ASSERT_EQ(raw.bytes[i], 0) << "header page byte " << i;

  FrameBusFrameInfo info;
  EXPECT_EQ(reader.ReadNewest(dst_.data(), dst_.size(), &info), FrameBusRead::kNoFrameYet);
}

TEST_F(FrameBusTest, SlotsAndSeqAdvanceRoundRobin) {
  FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(kW, kH, 30, 1));
  FrameBusReader reader(name_);
  ASSERT_TRUE(reader.Open());

  struct Step { int slot; uint64_t seq; };
  const Step steps[] = {{0, 2}, {1, 2}, {2, 2}, {0, 4}};
  for (int i = 0; i < 4; ++i) {
    const uint64_t frameNo = i + 1;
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
  std::vector<uint8_t> before(raw.bytes, raw.bytes + FrameBusSlotPayloadOffset(1));

  auto big = Frame(0xAB, 2560 * 1440 * 3 / 2);  // 5,529,600 bytes
  writer.Publish(big.data(), big.size(), 2560, 1440, 1);
  EXPECT_EQ(std::memcmp(before.data(), raw.bytes, before.size()), 0);

  auto frame = Frame(0x22);
  writer.Publish(frame.data(), frame.size(), kW, kH, 2);
  EXPECT_EQ(raw.header()->latest, 0);
  EXPECT_EQ(raw.slot(0)->frameNo, 2u);
}

TEST_F(FrameBusTest, LargestFittingFrameIsPublished) {
  FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(kW, kH, 30, 1));
  auto full = Frame(0x5A, kFrameBusSlotPayloadBytes);
  writer.Publish(full.data(), full.size(), 2048, 1364, 1);
  FrameBusReader reader(name_);
  ASSERT_TRUE(reader.Open());
  FrameBusFrameInfo info;
  ASSERT_EQ(reader.ReadNewest(dst_.data(), dst_.size(), &info), FrameBusRead::kFrame);
  EXPECT_EQ(info.size, kFrameBusSlotPayloadBytes);
  EXPECT_EQ(dst_.back(), 0x5A);
}

TEST_F(FrameBusTest, NoShmSwitchKeepsTheBusEmpty) {
  setenv("BEAUTY_NOSHM", "1", 1);
  FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(kW, kH, 30, 1));
  auto frame = Frame(1);
  for (int i = 0; i < 3; ++i) writer.Publish(frame.data(), frame.size(), kW, kH, i);

  FrameBusReader reader(name_);
  ASSERT_TRUE(reader.Open());
  EXPECT_EQ(reader.Header().latest, -1);
  EXPECT_EQ(reader.Header().alive, 1u);
  EXPECT_EQ(reader.Slot(0).seq, 0u);
}

TEST_F(FrameBusTest, StoppedWriterLeavesTheLastFrameReadable) {
  FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(kW, kH, 30, 1));
  FrameBusReader reader(name_);
  ASSERT_TRUE(reader.Open());
  auto frame = Frame(0x33);
  writer.Publish(frame.data(), frame.size(), kW, kH, 0);
  writer.Publish(frame.data(), frame.size(), kW, kH, 0);

  writer.MarkStopped();
  EXPECT_EQ(reader.Header().alive, 0u);
  writer.Close();
  EXPECT_FALSE(writer.IsCreated());

  EXPECT_EQ(reader.Header().alive, 0u);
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
  ASSERT_TRUE(second.Create(kW, kH, 25, 1));

  EXPECT_EQ(reader.Header().latest, -1);
  EXPECT_EQ(reader.Header().fpsNum, 25u);
  EXPECT_EQ(reader.Slot(0).frameNo, 0u);
  RawMapping raw(name_);
  EXPECT_EQ(raw.bytes[FrameBusSlotPayloadOffset(0)], 0x44);  // payload untouched

  second.Publish(frame.data(), frame.size(), kW, kH, 0);
  EXPECT_EQ(reader.Slot(0).frameNo, 1u);  // counting starts again
}

TEST_F(FrameBusTest, OpenRefusesWhatIsNotABus) {
  FrameBusReader reader(name_);
  EXPECT_FALSE(reader.Open());  // no object at all
  EXPECT_NE(reader.LastError().find(name_), std::string::npos);

  int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  EXPECT_FALSE(reader.Open());  // too small to map safely
  EXPECT_NE(reader.LastError().find("too small"), std::string::npos);

  ASSERT_EQ(ftruncate(fd, kFrameBusSectionBytes), 0);
  close(fd);
  EXPECT_FALSE(reader.Open());  // right size, no magic yet
  EXPECT_NE(reader.LastError().find("magic"), std::string::npos);
  EXPECT_FALSE(reader.IsOpen());

  FrameBusFrameInfo info;
  EXPECT_EQ(reader.ReadNewest(dst_.data(), dst_.size(), &info), FrameBusRead::kNotOpen);
}

// ---- The reader protocol on a section in ordinary memory ----------------

class ReaderProtocolTest : public ::testing::Test {
 protected:
  ReaderProtocolTest() : words_(new uint64_t[kFrameBusSectionBytes / 8]()) {}

  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.get()); }
  FrameBusHeader* header() { return reinterpret_cast<FrameBusHeader*>(bytes()); }
  FrameBusSlot* slot(int k) {
    return reinterpret_cast<FrameBusSlot*>(bytes() + FrameBusSlotDescriptorOffset(k));
  }
  void Fill(int k, uint64_t seq, uint64_t frameNo, uint32_t size = kFrameBytes) {
    *slot(k) = FrameBusSlot{seq, 0, frameNo, size, kW, kH, 0, {}};
    std::memset(bytes() + FrameBusSlotPayloadOffset(k), static_cast<int>(frameNo), size);
  }
  FrameBusRead Read(FrameBusFrameInfo* info) {
    return ReadNewestFrame(bytes(), dst_.data(), dst_.size(), info,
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
  Fill(0, 2, 1, 100);
  Fill(1, 2, 2, 200);
  FrameBusFrameInfo info;
  ASSERT_EQ(ReadNewestFrame(bytes(), dst_.data(), 150, &info,
                            [](uint8_t* to, const uint8_t* from, size_t n) { std::memcpy(to, from, n); }),
            FrameBusRead::kFrame);
  EXPECT_EQ(info.frameNo, 1u);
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
  slot(0)->flags = 1;
  FrameBusFrameInfo info;
  EXPECT_EQ(Read(&info), FrameBusRead::kFlagged);
  EXPECT_EQ(info.flags, 1u);
  EXPECT_EQ(info.width, kW);
}

// ---- Another user's object ---------------------------------------------

uid_t NobodyUid() {
  struct passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

TEST_F(FrameBusTest, ObjectOfAnotherUserIsRefusedByBothSides) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the object to another user";
  // Planted by someone else, and even open to all: root ignores mode bits, so
  // only the owner check stands between us and this object.
  int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kFrameBusSectionBytes), 0);
  ASSERT_EQ(fchmod(fd, 0666), 0);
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

  const uid_t other = NobodyUid();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(other) != 0 || setuid(other) != 0) _exit(10);
    FrameBusReader reader(name_);
    if (reader.Open()) _exit(11);
    FrameBusWriter intruder(name_);
    if (intruder.Create(kW, kH, 30, 1)) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid failed, 11: reader opened it, 12: writer took it";
  EXPECT_EQ(FrameBusReader(name_).Open(), true);
}
}  // namespace
