// velora-pwcam against a real PipeWire and WirePlumber of its own: what
// pw-dump lists, what GStreamer's pipewiresrc receives in each offered
// format and size, and the faults a desktop camera meets (Velora restarting,
// PipeWire restarting, no PipeWire at all).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framebus/framebus_writer.h"
#include "testing/pw_session.h"

namespace {

constexpr int kNodeWaitMs = 15000;
constexpr int kConsumerMs = 30000;
// Line the tests count per publication of the node: a PipeWire restart under a running pwcam must
// make it appear exactly twice.
constexpr char kNodeLine[] = "[i] 虚拟摄像头已发布：Velora";
// Expected when pwcam starts with no daemon; it must be printed once, however long the wait lasts.
constexpr char kNoDaemonLine[] = "[!] 连接不到 PipeWire";
// Awaited right after PipeWire is killed; it must be printed once per lost connection.
constexpr char kLostLine[] = "[!] 与 PipeWire 的连接断开";

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Overlapping matches count, since the search resumes one byte after each hit: "aa" occurs twice
// in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A packed NV12 frame where every byte depends on its place and the seed,
// so a wrong offset, stride, plane order or a frame from another seed shows.
std::vector<uint8_t> PatternFrame(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2);
  // Byte i is i*7 + row*13 + seed*101, kept to its low 8 bits. For w=640 and seed 2, byte 640 (row
  // 1) gives 4480+13+202=4695, so 87. Adjacent seeds shift every byte by 101 mod 256, so no two
  // seeds give the same frame.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 + (i / w) * 13 + seed * 101);
  return f;
}

// Left half one colour, right half another: survives scaling as two flat
// halves, whatever filter the scaler uses.
std::vector<uint8_t> SplitFrame(uint32_t w, uint32_t h) {
  // Y plane is left 60, right 180; the NV12 chroma rows that follow pair U,V as 90,200 on the left
  // and 140,40 on the right.
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) f[y * w + x] = x < w / 2 ? 60 : 180;
  uint8_t* uv = f.data() + static_cast<size_t>(w) * h;
  // Each chroma row is w bytes of interleaved U,V and covers two luma rows, so there are h/2 of
  // them; the left/right split uses the same byte column as luma.
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w; x += 2) {
      uv[y * w + x] = x < w / 2 ? 90 : 140;
      uv[y * w + x + 1] = x < w / 2 ? 200 : 40;
    }
  return f;
}

enum class Fmt { kNv12, kYuy2, kI420 };
const char* Name(Fmt f) { return f == Fmt::kNv12 ? "NV12" : f == Fmt::kYuy2 ? "YUY2" : "I420"; }
// YUY2 stores 2 bytes per pixel, NV12 and I420 1.5: 1280x720 is 1843200 bytes in YUY2 and 1382400
// in the others.
size_t FrameBytes(Fmt f, uint32_t w, uint32_t h) {
  return f == Fmt::kYuy2 ? static_cast<size_t>(w) * h * 2 : static_cast<size_t>(w) * h * 3 / 2;
}

// The bus frame as a consumer of format f must receive it (widths here are
// multiples of 8, so GStreamer's rows carry no padding).
std::vector<uint8_t> Expected(Fmt f, const std::vector<uint8_t>& nv12, uint32_t w, uint32_t h) {
  // NV12 is the bus's own layout and passes through unchanged.
  if (f == Fmt::kNv12) return nv12;
  const uint8_t* y = nv12.data();
  const uint8_t* uv = y + static_cast<size_t>(w) * h;
  std::vector<uint8_t> out(FrameBytes(f, w, h));
  // I420 keeps Y, then splits the interleaved UV into a U plane followed by a V plane of
  // (w/2)*(h/2) bytes each; for 1280x720, U starts at 921600 and V at 1152000.
  if (f == Fmt::kI420) {
    std::memcpy(out.data(), y, static_cast<size_t>(w) * h);
    uint8_t* u = out.data() + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
    for (size_t i = 0; i < static_cast<size_t>(w / 2) * (h / 2); ++i) {
      u[i] = uv[2 * i];
      v[i] = uv[2 * i + 1];
    }
    return out;
  }
  // YUY2 packs Y0 U Y1 V. Odd bytes take uv[(row/2)*w + x], which is U for even x and V for odd x,
  // so two output rows share one chroma row.
  for (uint32_t row = 0; row < h; ++row)
    for (uint32_t x = 0; x < w; ++x) {
      out[(static_cast<size_t>(row) * w + x) * 2] = y[static_cast<size_t>(row) * w + x];
      out[(static_cast<size_t>(row) * w + x) * 2 + 1] = uv[static_cast<size_t>(row / 2) * w + x];
    }
  return out;
}

std::vector<uint8_t> BlackNv12(uint32_t w, uint32_t h) {
  // Studio-range black: luma 16, both chroma channels 128.
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2, 128);
  std::memset(f.data(), 16, static_cast<size_t>(w) * h);
  return f;
}

std::string ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  // An unreadable file reads as empty, so Frames returns no frames and the caller's size check
  // fails.
  if (!f) return {};
  std::string s;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

std::vector<std::string> ConsumerArgs(Fmt f, uint32_t w, uint32_t h, int buffers, const std::string& path) {
  // The caps filter forces pwcam to negotiate exactly this format and size. num-buffers makes
  // gst-launch exit after that many frames, which filesink writes back to back with no framing.
  return {"gst-launch-1.0", "-q", "pipewiresrc", "target-object=Velora", "num-buffers=" + std::to_string(buffers),
          "!", "video/x-raw,format=" + std::string(Name(f)) + ",width=" + std::to_string(w) +
                   ",height=" + std::to_string(h),
          "!", "filesink", "location=" + path};
}

// Splits a consumer's file into frames.
std::vector<std::string> Frames(const std::string& path, size_t frameBytes) {
  const std::string all = ReadFile(path);
  std::vector<std::string> frames;
  // A partial trailing frame is dropped.
  for (size_t pos = 0; pos + frameBytes <= all.size(); pos += frameBytes) frames.push_back(all.substr(pos, frameBytes));
  return frames;
}

std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class PwcamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps parallel runs on separate buses; child processes started later inherit the
    // variable.
    bus_ = "/VeloraPwcamTest." + std::to_string(getpid());
    setenv("BEAUTY_TEST_FRAMEBUS", bus_.c_str(), 1);
  }
  void TearDown() override {
    // pwcam stops before its PipeWire session does, and the bus name is removed so a later run
    // starts without it.
    pwcam_.Terminate();
    session_.Stop();
    shm_unlink(bus_.c_str());
  }

  bool StartPwcam() { return pwcam_.Start({test_support::BinDir() + "/velora-pwcam"}, session_.dir() + "/pwcam.log"); }

  // Runs one consumer to its end; its frames.
  std::vector<std::string> Consume(Fmt f, uint32_t w, uint32_t h, int buffers) {
    const std::string path = session_.dir() + "/consumer.raw";
    std::string out;
    // EXPECT rather than ASSERT, so the frames are still returned and the caller's count check
    // reports alongside the exit code.
    const int code = test_support::RunCommand(ConsumerArgs(f, w, h, buffers, path), kConsumerMs, &out);
    EXPECT_EQ(code, 0) << out << pwcam_.Output();
    return Frames(path, FrameBytes(f, w, h));
  }

  std::string bus_;
  test_support::PwSession session_;
  test_support::ChildProcess pwcam_;
};

// The node's properties block in pw-dump's JSON (a flat object).
std::string NodeProps(const std::string& dump, const std::string& name) {
  // Finds the node by name, steps back to the nearest "props" opening before it, and ends at the
  // first closing brace after it. This works only because the block is flat; the result is empty
  // when the node or either bound is missing.
  const size_t at = dump.find("\"node.name\": \"" + name + "\"");
  if (at == std::string::npos) return {};
  const size_t open = dump.rfind("\"props\": {", at);
  const size_t close = dump.find('}', at);
  return open == std::string::npos || close == std::string::npos ? std::string() : dump.substr(open, close - open);
}

TEST_F(PwcamTest, NodeListedWithCameraProperties) {
  ASSERT_TRUE(session_.Start());
  ASSERT_TRUE(StartPwcam());
  ASSERT_TRUE(session_.WaitForNode("Velora", kNodeWaitMs)) << pwcam_.Output();
  const std::string props = NodeProps(session_.Dump(), "Velora");
  EXPECT_NE(props.find("\"media.class\": \"Video/Source\""), std::string::npos) << props;
  EXPECT_NE(props.find("\"media.role\": \"Camera\""), std::string::npos) << props;
  EXPECT_NE(props.find("\"node.description\": \"Velora\""), std::string::npos) << props;
  EXPECT_TRUE(pwcam_.WaitForOutput(kNodeLine, 5000)) << pwcam_.Output();
}

TEST_F(PwcamTest, ConsumersReceiveTheBusFrameInEveryFormatAndSize) {
  framebus::FrameBusWriter writer(bus_);
  ASSERT_TRUE(writer.Create(640, 360, 30, 1));
  ASSERT_TRUE(session_.Start());
  ASSERT_TRUE(StartPwcam());
  ASSERT_TRUE(session_.WaitForNode("Velora", kNodeWaitMs)) << pwcam_.Output();

  struct Case {
    Fmt fmt;
    uint32_t w, h;
  };
  // The bus is 640x360, but each case publishes a frame at the consumer's size, which pwcam must
  // deliver unaltered.
  const Case cases[] = {{Fmt::kNv12, 1280, 720}, {Fmt::kYuy2, 1280, 720}, {Fmt::kI420, 1280, 720},
                        {Fmt::kNv12, 1920, 1080}, {Fmt::kYuy2, 1920, 1080}, {Fmt::kI420, 1920, 1080},
                        // the bus's own size is offered too
                        {Fmt::kNv12, 640, 360}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.fmt)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    // A fresh seed per case, starting at 2, so a frame left from an earlier case cannot match.
    const std::vector<uint8_t> frame = PatternFrame(c.w, c.h, ++seed);
    writer.Publish(frame.data(), frame.size(), c.w, c.h, seed);
    const std::vector<std::string> got = Consume(c.fmt, c.w, c.h, 3);
    ASSERT_EQ(got.size(), 3u);
    const std::string want = Str(Expected(c.fmt, frame, c.w, c.h));
    // Comparing with == keeps a mismatch from printing whole frames into the log.
    for (const std::string& g : got) EXPECT_TRUE(g == want);
  }
}

TEST_F(PwcamTest, OtherSizesAreScaled) {
  framebus::FrameBusWriter writer(bus_);
  ASSERT_TRUE(writer.Create(640, 360, 30, 1));
  // The bus holds 640x360 while consumers ask for 1280x720, so pwcam has to upscale.
  const std::vector<uint8_t> small = SplitFrame(640, 360);
  writer.Publish(small.data(), small.size(), 640, 360, 1);
  ASSERT_TRUE(session_.Start());
  ASSERT_TRUE(StartPwcam());
  ASSERT_TRUE(session_.WaitForNode("Velora", kNodeWaitMs)) << pwcam_.Output();

  for (Fmt f : {Fmt::kNv12, Fmt::kI420}) {
    SCOPED_TRACE(Name(f));
    const std::vector<std::string> got = Consume(f, 1280, 720, 2);
    ASSERT_EQ(got.size(), 2u);
    // Away from the seam both halves keep their colour exactly.
    const std::vector<uint8_t> want = Expected(f, SplitFrame(1280, 720), 1280, 720);
    const std::string& g = got.back();
    size_t wrong = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      // Row length in bytes: 1280 for luma and for NV12's interleaved chroma, 640 for I420's U and
      // V planes. The V plane starts 360 rows of 640 into the chroma, so the modulo still gives
      // the column.
      const size_t row = i < 1280 * 720 ? 1280 : f == Fmt::kNv12 ? 1280 : 640;
      const size_t x = (i < 1280 * 720 ? i : i - 1280 * 720) % row;
      const size_t seam = row / 2;
      // Skips bytes within 8 of the seam, where filtering blends the halves; for I420 chroma that
      // is columns 312 to 328.
      if (x + 8 >= seam && x <= seam + 8) continue;
      if (static_cast<uint8_t>(g[i]) != want[i]) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// Velora stops (black) and starts again (its frames) under a running consumer.
TEST_F(PwcamTest, ConsumerSurvivesWriterRestart) {
  constexpr uint32_t kW = 640, kH = 360;  // the bus's own size, small files
  auto writer = std::make_unique<framebus::FrameBusWriter>(bus_);
  ASSERT_TRUE(writer->Create(kW, kH, 30, 1));
  const std::vector<uint8_t> a = PatternFrame(kW, kH, 7), b = PatternFrame(kW, kH, 8);
  writer->Publish(a.data(), a.size(), kW, kH, 1);
  ASSERT_TRUE(session_.Start());
  ASSERT_TRUE(StartPwcam());
  ASSERT_TRUE(session_.WaitForNode("Velora", kNodeWaitMs)) << pwcam_.Output();

  const std::string path = session_.dir() + "/long.raw";
  test_support::ChildProcess consumer;
  // 180 buffers outlast the A phase, the gap and the B phase, after which the consumer exits by
  // itself.
  ASSERT_TRUE(consumer.Start(ConsumerArgs(Fmt::kNv12, kW, kH, 180, path), session_.dir() + "/long.log"));
  const size_t bytes = FrameBytes(Fmt::kNv12, kW, kH);
  auto frames = [&] {
    std::error_code ec;
    // Before filesink creates the file, the size lookup fails and this counts as zero frames.
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? size_t{0} : static_cast<size_t>(size / bytes);
  };
  // Waits up to 300*50 ms = 15 s for 20 A frames to reach the file.
  for (int i = 0; i < 300 && frames() < 20; ++i) Pause(50);
  // The stopped mark goes in before the bus closes; the check below expects black frames while no
  // writer exists.
  writer->MarkStopped();
  writer->Close();
  writer.reset();
  const size_t stoppedAt = frames();
  // Waits up to another 15 s for 45 more frames, so the black phase is surely recorded before B
  // appears.
  for (int i = 0; i < 300 && frames() < stoppedAt + 45; ++i) Pause(50);
  writer = std::make_unique<framebus::FrameBusWriter>(bus_);
  ASSERT_TRUE(writer->Create(kW, kH, 30, 1));
  writer->Publish(b.data(), b.size(), kW, kH, 2);
  ASSERT_EQ(consumer.WaitForExit(kConsumerMs), 0) << consumer.Output();

  // A frames, then black, then B frames, nothing else and in that order.
  const std::string sa = Str(a), sb = Str(b), black = Str(BlackNv12(kW, kH));
  int phase = 0;
  size_t seen[3] = {};
  for (const std::string& f : Frames(path, bytes)) {
    // A frame matching none of the three (a mix, or a stale one) gets -1 and fails the ordering
    // assert, since phase never drops below 0.
    const int kind = f == sa ? 0 : f == black ? 1 : f == sb ? 2 : -1;
    ASSERT_GE(kind, phase) << "frame out of order or foreign";
    phase = kind;
    ++seen[kind];
  }
  EXPECT_GT(seen[0], 0u);
  EXPECT_GT(seen[1], 0u);
  EXPECT_GT(seen[2], 0u);
}

TEST_F(PwcamTest, NodeReturnsAfterPipeWireRestart) {
  framebus::FrameBusWriter writer(bus_);
  ASSERT_TRUE(writer.Create(1280, 720, 30, 1));
  const std::vector<uint8_t> frame = PatternFrame(1280, 720, 3);
  writer.Publish(frame.data(), frame.size(), 1280, 720, 1);
  ASSERT_TRUE(session_.Start());
  ASSERT_TRUE(StartPwcam());
  ASSERT_TRUE(session_.WaitForNode("Velora", kNodeWaitMs)) << pwcam_.Output();

  session_.KillPipeWire();
  ASSERT_TRUE(pwcam_.WaitForOutput(kLostLine, 5000)) << pwcam_.Output();
  // The restarted session must be picked up by pwcam's own retries, without pwcam being restarted.
  Pause(2500);  // a few retries against no daemon
  ASSERT_TRUE(session_.Start());
  ASSERT_TRUE(session_.WaitForNode("Velora", kNodeWaitMs)) << pwcam_.Output();
  const std::vector<std::string> got = Consume(Fmt::kNv12, 1280, 720, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got.back() == Str(frame));
  const std::string out = pwcam_.Output();
  // One lost-connection line, no no-daemon line for the retries after it, and the node line once
  // per session.
  EXPECT_EQ(Count(out, kLostLine), 1u) << out;
  EXPECT_EQ(Count(out, kNoDaemonLine), 0u) << out;
  EXPECT_EQ(Count(out, kNodeLine), 2u) << out;
  EXPECT_TRUE(pwcam_.Running());
}

// No daemon: one line, next to no CPU while waiting; the node appears once
// PipeWire starts, and without any Velora it shows black.
TEST_F(PwcamTest, WaitsQuietlyForPipeWire) {
  ASSERT_TRUE(StartPwcam());
  ASSERT_TRUE(pwcam_.WaitForOutput(kNoDaemonLine, 5000)) << pwcam_.Output();
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = pwcam_.CpuSeconds();
  Pause(7000);
  const double cpu = pwcam_.CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Below 1% of wall time: over the 7 s pause, less than about 0.07 s of CPU.
  EXPECT_LT(cpu, 0.01 * wall) << "cpu " << cpu << " s in " << wall << " s";
  EXPECT_EQ(Count(pwcam_.Output(), kNoDaemonLine), 1u) << pwcam_.Output();
  EXPECT_TRUE(pwcam_.Running());
  std::printf("waiting without PipeWire: %.3f s CPU in %.1f s\n", cpu, wall);

  ASSERT_TRUE(session_.Start());
  ASSERT_TRUE(session_.WaitForNode("Velora", kNodeWaitMs)) << pwcam_.Output();
  const std::vector<std::string> got = Consume(Fmt::kNv12, 1280, 720, 2);
  ASSERT_EQ(got.size(), 2u);
  // No bus writer was ever created here, so the node shows black.
  EXPECT_TRUE(got.back() == Str(BlackNv12(1280, 720)));
}

TEST_F(PwcamTest, SecondInstanceLeavesAtOnce) {
  ASSERT_TRUE(StartPwcam());
  ASSERT_TRUE(pwcam_.WaitForOutput(kNoDaemonLine, 5000)) << pwcam_.Output();
  test_support::ChildProcess second;
  ASSERT_TRUE(second.Start({test_support::BinDir() + "/velora-pwcam"}, session_.dir() + "/second.log"));
  // The second instance must exit with code 0 within 5 s and print the checked message, while the
  // first keeps running.
  EXPECT_EQ(second.WaitForExit(5000), 0);
  EXPECT_NE(second.Output().find("已在运行"), std::string::npos) << second.Output();
  EXPECT_TRUE(pwcam_.Running());
}

}  // namespace
