// framebus_dump against a real bus: the answers a user gets before and after
// the first frame, and the frame it writes out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framebus/framebus_layout.h"
#include "framebus/framebus_writer.h"

namespace {

struct DumpRun {
  int exitCode;
  std::string output;
};

// Runs framebus_dump from VELORA_BIN_DIR through the shell, with the args appended and stderr
// merged into the captured output. A missing VELORA_BIN_DIR would build a std::string from a null
// pointer, so SetUp asserts it first. exitCode stays -1 when popen fails or the tool did not exit
// normally, for example when a signal killed it.
DumpRun Dump(const std::string& args) {
  const std::string cmd =
      std::string(std::getenv("VELORA_BIN_DIR")) + "/framebus_dump " + args + " 2>&1";
  DumpRun run{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) run.output += buf;
  const int status = pclose(p);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The bus name and output path carry this process's pid, so runs in parallel do not collide.
// TearDown removes both whether or not a test created them.
class FramebusDumpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::getenv("VELORA_BIN_DIR"), nullptr); }
  void TearDown() override {
    shm_unlink(name_.c_str());
    std::remove(out_.c_str());
  }
  std::string name_ = "/BeautyFrameBus.dump." + std::to_string(getpid());
  std::string out_ = "/tmp/framebus_dump_test." + std::to_string(getpid()) + ".nv12";
};

TEST_F(FramebusDumpTest, MissingBusIsExplained) {
  DumpRun r = Dump("--name " + name_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("Velora 没有在运行"), std::string::npos) << r.output;
}

TEST_F(FramebusDumpTest, EmptyBusShowsHeaderAndNoFrame) {
  framebus::FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(1280, 720, 30, 1));
  DumpRun r = Dump("--name " + name_);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("latest=-1 alive=1 size=1280x720"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("slot 2: seq=0 frameNo=0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("还没有发布任何帧"), std::string::npos) << r.output;

  // Given an output path but no published frame, the tool exits 2 instead of 0.
  r = Dump("--name " + name_ + " " + out_);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.output.find("没有可写出的内容"), std::string::npos) << r.output;
}

TEST_F(FramebusDumpTest, WritesTheNewestFrame) {
  framebus::FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(64, 48, 30, 1));
  // 64x48 NV12 takes 64*48*3/2 = 4608 bytes, the size expected in the dump's slot line.
  std::vector<uint8_t> older(64 * 48 * 3 / 2, 1), newest(64 * 48 * 3 / 2);
  for (size_t i = 0; i < newest.size(); ++i) newest[i] = static_cast<uint8_t>(i * 7);
  // Two frames with timestamps 10 and 20; the dump must write the second, which its expected line
  // places in slot 1 with seq=2 and frameNo=2.
  writer.Publish(older.data(), older.size(), 64, 48, 10);
  writer.Publish(newest.data(), newest.size(), 64, 48, 20);
  // Expected to turn the header's alive to 0, which the dump checks.
  writer.MarkStopped();

  DumpRun r = Dump("--name " + name_ + " " + out_);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("slot 1: seq=2 frameNo=2 timestamp=20 size=4608 64x48 flags=0"),
            std::string::npos) << r.output;
  EXPECT_NE(r.output.find("alive=0"), std::string::npos) << r.output;
  std::ifstream in(out_, std::ios::binary);
  std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, newest);
}

// Slots whose size does not match their width and height are shown but
// never written out as a frame.
TEST_F(FramebusDumpTest, SlotsWithTheWrongSizeAreNotAFrame) {
  framebus::FrameBusWriter writer(name_);
  ASSERT_TRUE(writer.Create(1280, 720, 30, 1));
  // Opens the writer's shared memory object directly, so the slot descriptors can be overwritten
  // behind the writer.
  int fd = shm_open(name_.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  void* view = mmap(nullptr, framebus::kFrameBusSectionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  ASSERT_NE(view, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(view);
  // Every slot gets seq 2, frameNo k+1, and size 100 with 1280x720. That resolution needs
  // 1280*720*3/2 = 1382400 bytes, so no slot holds a complete frame.
  for (int k = 0; k < framebus::kFrameBusSlotCount; ++k)
    *reinterpret_cast<framebus::FrameBusSlot*>(bytes + framebus::FrameBusSlotDescriptorOffset(k)) =
        framebus::FrameBusSlot{2, 0, static_cast<uint64_t>(k + 1), 100, 1280, 720, 0, {}};
  // latest points at slot 2, so the tool has a newest slot to try and reject.
  reinterpret_cast<framebus::FrameBusHeader*>(bytes)->latest = 2;
  munmap(view, framebus::kFrameBusSectionBytes);

  DumpRun r = Dump("--name " + name_ + " " + out_);
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_NE(r.output.find("size=100 1280x720"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("没有取到完整的帧"), std::string::npos) << r.output;
}

// Without --name the tool looks where Velora puts the bus.
TEST_F(FramebusDumpTest, FindsTheBusInTheRuntimeFolder) {
  char tmpl[] = "/tmp/velora_dump_runtime_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Both variables are saved for restoring afterwards. BEAUTY_TEST_FRAMEBUS is unset for the run,
  // so only XDG_RUNTIME_DIR decides where the default-constructed writer puts the bus.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedValue = saved ? saved : "";
  const char* savedTest = std::getenv("BEAUTY_TEST_FRAMEBUS");
  const std::string savedTestValue = savedTest ? savedTest : "";
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  unsetenv("BEAUTY_TEST_FRAMEBUS");
  {
    framebus::FrameBusWriter writer;
    ASSERT_TRUE(writer.Create(640, 480, 30, 1)) << writer.LastError();
    DumpRun r = Dump("");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Expected path: the runtime directory, then "/BeautyFrameBus." and the effective uid.
    EXPECT_NE(r.output.find("[i] 帧总线 " + dir + "/BeautyFrameBus." + std::to_string(geteuid())),
              std::string::npos) << r.output;
    EXPECT_NE(r.output.find("size=640x480"), std::string::npos) << r.output;
  }
  if (saved) setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
  // BEAUTY_TEST_FRAMEBUS is put back only if it was set before; otherwise it stays unset.
  if (savedTest) setenv("BEAUTY_TEST_FRAMEBUS", savedTestValue.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
