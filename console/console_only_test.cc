#include "console/console_only.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "console/console_status.h"
#include "platform/clock.h"

namespace console {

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

TEST(RunConsoleOnly, FillsTheStatusAndReturnsTheExitCode) {
  setenv("BEAUTY_NOOPEN", "1", 1);
  std::string reason;
  for (int i = 0; i < 70; ++i) reason += "摄";  // 210 bytes of 3-byte characters
  ConsoleStatus& st = GetConsoleStatus();
  st.sharpen = 9;
  st.on = 1;
  st.frames = 5;
  EXPECT_EQ(RunConsoleOnly(0.0001, 2, false, 3, reason.c_str(), settings::BeautyParams{12, 13, 14, 15, 1, 0}, nullptr), 3);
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

  EXPECT_EQ(RunConsoleOnly(0.0001, 3, true, 2, "没有检测到可用的摄像头设备", settings::BeautyParams{}, nullptr), 2);
  EXPECT_EQ(st.cam, 3);
  EXPECT_EQ(st.vcam, 1);
  EXPECT_STREQ(st.hint, "没有检测到可用的摄像头设备");
  unsetenv("BEAUTY_NOOPEN");
}

TEST(RunConsoleOnly, AStopRequestEndsTheWaitEarly) {
  setenv("BEAUTY_NOOPEN", "1", 1);
  const uint64_t start = platform::TickMs();
  EXPECT_EQ(RunConsoleOnly(600, 3, false, 2, nullptr, settings::BeautyParams{}, [] { return true; }), 2);
  EXPECT_LT(platform::TickMs() - start, 30000u) << "the 600 s linger must end when a stop is asked for";
  unsetenv("BEAUTY_NOOPEN");
}

}  // namespace

}  // namespace console
