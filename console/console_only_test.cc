#include "console/console_only.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace {

TEST(ConsoleLingerMs, ClampsAndDefaults) {
  struct Case {
    double seconds;
    uint32_t ms;
  } cases[] = {
      {0, 10000},     {-3, 10000},   {std::nan(""), 10000}, {2.5, 2500}, {30, 30000},
      {600, 600000},  {5000, 600000}, {std::numeric_limits<double>::infinity(), 600000},
      {0.0004, 0},  // truncated, as the wait is whole milliseconds
  };
  for (const Case& c : cases) EXPECT_EQ(ConsoleLingerMs(c.seconds), c.ms) << c.seconds;
}

class SyntheticFrame : public ::testing::Test {
 protected:
  std::vector<uint8_t> frame = std::vector<uint8_t>(kSyntheticWidth * kSyntheticHeight * 3 / 2);
  uint8_t Y(int x, int y) const { return frame[y * kSyntheticWidth + x]; }
  uint8_t U(int pair, int row) const { return frame[kSyntheticWidth * kSyntheticHeight + row * kSyntheticWidth + 2 * pair]; }
  uint8_t V(int pair, int row) const { return frame[kSyntheticWidth * kSyntheticHeight + row * kSyntheticWidth + 2 * pair + 1]; }
};

TEST_F(SyntheticFrame, BandsBarsAndGradient) {
  DrawSyntheticFrame(frame.data(), 0, 0);
  EXPECT_EQ(Y(500, 0), 240);
  EXPECT_EQ(Y(500, 37), 240);
  EXPECT_EQ(Y(500, 503), 240);
  EXPECT_EQ(Y(500, 539), 240);
  EXPECT_EQ(Y(0, 100), 240);    // bar at x 0..13
  EXPECT_EQ(Y(13, 100), 240);
  EXPECT_EQ(Y(260, 100), 240);  // next bar
  EXPECT_EQ(Y(14, 38), 170 * 14 / 960 + 40 * 38 / 540 + 24);
  EXPECT_EQ(Y(959, 502), 170 * 959 / 960 + 40 * 502 / 540 + 24);
  EXPECT_EQ(Y(100, 270), 170 * 100 / 960 + 40 * 270 / 540 + 24);
}

TEST_F(SyntheticFrame, BarsMoveLeftWithThePhase) {
  DrawSyntheticFrame(frame.data(), 0, 7);
  // (7 + x) mod 260 < 14: x 0..6 and 253..266
  EXPECT_EQ(Y(6, 100), 240);
  EXPECT_NE(Y(7, 100), 240);
  EXPECT_EQ(Y(253, 100), 240);
  EXPECT_EQ(Y(266, 100), 240);
  EXPECT_NE(Y(267, 100), 240);
}

TEST_F(SyntheticFrame, ChromaWaveIsTheSameInEveryRow) {
  DrawSyntheticFrame(frame.data(), 4, 0);
  for (int pair : {0, 87, 479}) {
    int v = static_cast<int>(std::sin((4 + pair) * 0.018) * 55 + 128);
    for (int row : {0, 134, 269}) {
      EXPECT_EQ(U(pair, row), 128);
      EXPECT_EQ(V(pair, row), v) << pair << " " << row;
    }
  }
}

// A stand-in xdg-open in a private PATH records the URLs it was given.
class BrowserOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velora_opener_XXXXXX";
    dir = mkdtemp(tmpl);
    log = dir + "/opened.txt";
    std::ofstream(dir + "/xdg-open") << "#!/bin/sh\necho \"$#:$1\" >> '" << log << "'\n";
    chmod((dir + "/xdg-open").c_str(), 0755);
    oldPath = std::getenv("PATH");
    setenv("PATH", dir.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("BEAUTY_NOOPEN");
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  std::string Opened() {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits (generously) until the stand-in has recorded the given URL.
  bool WaitFor(const std::string& url) {
    for (int i = 0; i < 1000; ++i) {
      if (Opened().find(url) != std::string::npos) return true;
      SleepMs(10);
    }
    return false;
  }
  std::string dir, log, oldPath;
};

TEST_F(BrowserOpener, OpensTheConsoleUrlAsOneArgument) {
  OpenConsoleInBrowser(8771);
  ASSERT_TRUE(WaitFor("1:http://127.0.0.1:8771/\n"));
}

TEST_F(BrowserOpener, SkipsWhenSwitchedOffOrWithoutPort) {
  // Each skipped call comes before a call that opens; the later URL arriving
  // alone shows the earlier ones started nothing.
  setenv("BEAUTY_NOOPEN", "1", 1);
  OpenConsoleInBrowser(8772);
  setenv("BEAUTY_NOOPEN", "1abc", 1);
  OpenConsoleInBrowser(8773);
  unsetenv("BEAUTY_NOOPEN");
  OpenConsoleInBrowser(0);
  OpenConsoleInBrowser(-1);
  setenv("BEAUTY_NOOPEN", "0", 1);  // only a leading "1" switches it on
  OpenConsoleInBrowser(8774);
  setenv("BEAUTY_NOOPEN", "12345678", 1);  // too long to count as set
  OpenConsoleInBrowser(8775);
  ASSERT_TRUE(WaitFor("http://127.0.0.1:8775/"));
  ASSERT_TRUE(WaitFor("http://127.0.0.1:8774/"));
  std::string opened = Opened();
  EXPECT_EQ(opened.find("8772"), std::string::npos);
  EXPECT_EQ(opened.find("8773"), std::string::npos);
  EXPECT_EQ(opened.find(":0/"), std::string::npos);
  EXPECT_EQ(opened.find(":-1/"), std::string::npos);
}

}  // namespace

#include "console/console_status.h"

namespace {

TEST(RunConsoleOnly, FillsTheStatusAndReturnsTheExitCode) {
  setenv("BEAUTY_NOOPEN", "1", 1);
  std::string reason;
  for (int i = 0; i < 70; ++i) reason += "摄";  // 210 bytes of 3-byte characters
  ConsoleStatus& st = GetConsoleStatus();
  st.sharpen = 9;
  st.on = 1;
  st.frames = 5;
  EXPECT_EQ(RunConsoleOnly(0.0001, 2, false, 3, reason.c_str(), BeautyParams{12, 13, 14, 15, 1, 0}, nullptr), 3);
  // The user's own values, so that a change on the page keeps the others.
  EXPECT_EQ(st.smooth, 12);
  EXPECT_EQ(st.whiten, 13);
  EXPECT_EQ(st.ruddy, 14);
  EXPECT_EQ(st.sharpen, 15);
  EXPECT_EQ(st.on, 1);
  EXPECT_EQ(st.fillp, 0);
  EXPECT_EQ(st.cam, 2);
  EXPECT_EQ(st.vcam, 0);
  EXPECT_EQ(st.frames, 0);
  // Cut to at most 191 bytes, on a character boundary: 63 whole characters.
  EXPECT_EQ(std::string(st.hint), reason.substr(0, 189));

  EXPECT_EQ(RunConsoleOnly(0.0001, 3, true, 2, "没有检测到可用的摄像头设备", BeautyParams{}, nullptr), 2);
  EXPECT_EQ(st.cam, 3);
  EXPECT_EQ(st.vcam, 1);
  EXPECT_STREQ(st.hint, "没有检测到可用的摄像头设备");
  unsetenv("BEAUTY_NOOPEN");
}

TEST(RunConsoleOnly, AStopRequestEndsTheWaitEarly) {
  setenv("BEAUTY_NOOPEN", "1", 1);
  const uint64_t start = TickMs();
  EXPECT_EQ(RunConsoleOnly(600, 3, false, 2, nullptr, BeautyParams{}, [] { return true; }), 2);
  EXPECT_LT(TickMs() - start, 30000u) << "the 600 s linger must end when a stop is asked for";
  unsetenv("BEAUTY_NOOPEN");
}

}  // namespace
