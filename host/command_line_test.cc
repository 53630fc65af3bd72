/*
 * Tests the positional parser, the rounding and clamping of strengths, and how parsed strengths
 * replace beauty parameters. Parse prepends a program name, so each vector lists only the real
 * arguments.
 */
#include "host/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace host {

namespace {

StartupOptions Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "Velora");
  StartupOptions o;
  ParseCommandLine(static_cast<int>(args.size()), args.data(), &o);
  return o;
}

TEST(CommandLineTest, NoArgumentsGiveDefaults) {
  StartupOptions o = Parse({});
  EXPECT_EQ(o.lingerSeconds, 30.0);
  EXPECT_EQ(o.cameraIndex, 0);
  EXPECT_EQ(o.captureWidth, 1920u);
  EXPECT_EQ(o.captureHeight, 1080u);
  EXPECT_FALSE(o.paramsGiven);
}

TEST(CommandLineTest, Positions) {
  StartupOptions o = Parse({"12.5", "-1", "1280x720", "60"});
  EXPECT_EQ(o.lingerSeconds, 12.5);
  EXPECT_EQ(o.cameraIndex, -1);
  EXPECT_EQ(o.captureWidth, 1280u);
  EXPECT_EQ(o.captureHeight, 720u);
  ASSERT_TRUE(o.paramsGiven);
  EXPECT_EQ(o.smooth, 60);
  EXPECT_EQ(o.whiten, 0);
  EXPECT_EQ(o.ruddy, 0);
  EXPECT_EQ(o.sharpen, 0);

  // "abc" parses as 0 linger seconds and "2x" as camera 2, as atof/atoi would. The eighth value 99
  // lies past the last position and is ignored, so sharpen stays 4.
  o = Parse({"abc", "2x", "1280X720", "1", "2", "3", "4", "99"});
  EXPECT_EQ(o.lingerSeconds, 0.0);
  EXPECT_EQ(o.cameraIndex, 2);
  EXPECT_EQ(o.captureWidth, 1920u) << "capital X reads one number only";
  EXPECT_EQ(o.sharpen, 4);
}

TEST(CommandLineTest, StrengthRoundsAndClamps) {
  struct Case { const char* text; int expected; };
  // " 7x" gives 7 because leading space is skipped and parsing stops at the x; "nan" fails the v >
  // 0 test and gives 0.
  for (const Case& c : {Case{"150", 100}, Case{"-5", 0}, Case{"49.5", 50}, Case{"49.4", 49}, Case{"0.5", 1},
                        Case{"abc", 0}, Case{"nan", 0}, Case{"1e300", 100}, Case{"-1e300", 0}, Case{" 7x", 7}}) {
    EXPECT_EQ(StrengthFromArg(c.text), c.expected) << c.text;
  }
}

TEST(CommandLineTest, ParamsReplaceStrengthsAndKeepFill) {
  StartupOptions o = Parse({"30", "0", "1280x720", "60"});
  // The strengths become 60, 0, 0, 0. Of the last two fields, both 0, only the on switch becomes 1
  // and the other keeps its value.
  settings::BeautyParams p{1, 2, 3, 4, 0, 0};
  ApplyCommandLineParams(o, &p);
  EXPECT_EQ(p, (settings::BeautyParams{60, 0, 0, 0, 1, 0}));
}

}  // namespace

}  // namespace host
