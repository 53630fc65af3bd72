// beauty_bench as users run it: on the CPU device, with a duration, twice
// (the second run finds the shader cache of the first); and on Vulkan.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/clock.h"

namespace {

namespace fs = std::filesystem;

struct BenchRun {
  int exitCode = -1;
  std::string out;
  double seconds = 0;
};

// Standard output alone unless withStderr.
BenchRun RunBench(const std::string& args, bool withStderr = true) {
  std::string cmd = std::string(std::getenv("VELORA_BIN_DIR")) + "/beauty_bench " + args +
                    (withStderr ? " 2>&1" : " 2>/dev/null");
  BenchRun r;
  double t0 = platform::NowSeconds();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.seconds = platform::NowSeconds() - t0;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class BeautyBenchTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velora_bench_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("LOCALAPPDATA", dir_.c_str(), 1);
    setenv("BEAUTY_GPU", "cpu", 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(BeautyBenchTest, RunsForTheGivenDurationAndReports) {
  BenchRun r = RunBench("2.5", false);
  ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 2) << r.out;
  // Standard output holds the report's lines and nothing else.
  EXPECT_EQ(r.out.rfind("美颜初始化 ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("设备"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("threads"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("memcpy"), std::string::npos) << r.out;
  size_t lines = 0;
  for (char c : r.out) lines += c == '\n';
  EXPECT_EQ(lines, 6u) << r.out;
  size_t head = r.out.find("===== 1920×1080 美颜→NV12→读回，");
  ASSERT_NE(head, std::string::npos) << r.out;
  size_t frames = std::strtoul(r.out.c_str() + head + std::string("===== 1920×1080 美颜→NV12→读回，").size(), nullptr, 10);
  EXPECT_GT(frames, 0u);
  double avg = 0, p50 = 0, p95 = 0, p99 = 0, max = 0;
  size_t line2 = r.out.find("avg ");
  ASSERT_EQ(std::sscanf(r.out.c_str() + line2, "avg %lf ms   p50 %lf   p95 %lf   p99 %lf   max %lf ms", &avg, &p50,
                        &p95, &p99, &max),
            5)
      << r.out;
  // The measured frames fill the 2.5 s, give or take the last frame.
  double measured = avg * static_cast<double>(frames) / 1000.0;
  EXPECT_GT(measured, 2.0) << r.out;
  EXPECT_LT(measured, 2.5 + max / 1000.0 + 0.1) << r.out;
  EXPECT_GE(r.seconds, 2.5);
  EXPECT_NE(r.out.find("换算吞吐 "), std::string::npos);
  EXPECT_NE(r.out.find(p99 <= 16.6 ? "→ PASS；" : "→ FAIL；"), std::string::npos) << r.out;
  EXPECT_EQ(r.exitCode, p99 <= 16.6 ? 0 : 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/Velora/shaders"), fs::directory_iterator{}), 5);

  // Second run: the cache written by the first is used.
  auto stamp = fs::last_write_time(fs::directory_iterator(dir_ + "/Velora/shaders")->path());
  BenchRun again = RunBench("0.2");
  EXPECT_TRUE(again.exitCode == 0 || again.exitCode == 2) << again.out;
  EXPECT_EQ(fs::last_write_time(fs::directory_iterator(dir_ + "/Velora/shaders")->path()), stamp);
}

// The thread count comes from BEAUTY_BENCH_THREADS; the device line and
// the memcpy reference go to standard error.
TEST_F(BeautyBenchTest, ThreadsFromTheBeautySwitchAndExtrasOnStandardError) {
  setenv("BEAUTY_BENCH_THREADS", "1", 1);
  BenchRun r = RunBench("0.3");
  unsetenv("BEAUTY_BENCH_THREADS");
  ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 2) << r.out;
  EXPECT_NE(r.out.find("[i] 设备：CPU software device (1 threads)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("memcpy of the frame (8294400 bytes): median "), std::string::npos) << r.out;
}

// The same program on the Vulkan backend (lavapipe here: slow, so briefly).
TEST_F(BeautyBenchTest, RunsOnVulkan) {
  setenv("BEAUTY_GPU", "vulkan", 1);
  BenchRun r = RunBench("1");
  if (r.out.rfind("[!] 设备创建失败", 0) == 0) GTEST_SKIP() << "no Vulkan device on this machine";
  ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 2) << r.out;
  EXPECT_NE(r.out.find("[i] 设备：Vulkan: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("===== 1920×1080 美颜→NV12→读回，"), std::string::npos) << r.out;
  // The five beauty entry points and the Vulkan video processor's four.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/Velora/shaders"), fs::directory_iterator{}), 9);
}

TEST_F(BeautyBenchTest, TooShortToMeasureAFrameIsAFailureWithoutReport) {
  BenchRun r = RunBench("0.000000001");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("没有测完一帧"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("====="), std::string::npos) << r.out;
}

}  // namespace
