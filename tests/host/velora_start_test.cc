// How the real Velora starts from a user's terminal: the switches that only
// tell something, a capture size it cannot take, and a second Velora of the
// same user.
#include <gtest/gtest.h>

#include <string>

#include "platform/version.h"
#include "testing/velora_process.h"

namespace {

// Two camera descriptions joined by ';': the list test expects them as Test camera 1 and Test
// camera 2, in that order.
const char kTestCameras[] =
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1;videotestsrc pattern=ball";

TEST(VeloraStart, HelpPrintsTheCommandLineAndStartsNothing) {
  // Both spellings must behave alike: exit code 0, the same usage text, and no console line.
  for (const char* help : {"--help", "-h"}) {
    test_support::VeloraProcess v;
    ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", "builtin"}}, {help}));
    EXPECT_EQ(v.WaitForExit(30000), 0) << v.Output();
    const std::string out = v.Output();
    // Each fragment must appear somewhere in the help text, so the text can be reworded around
    // them; the last two tie exit codes 7 and 8 to their meanings.
    for (const char* part : {"用法：Velora [等待秒数 [摄像头序号 [采集尺寸", "--list-cameras", "16x16 到 4096x2304",
                             "params.ini", "7 Velora 已在运行", "8 命令行无法接受"})
      EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    // The help names the data folder under this run's own data root.
    EXPECT_NE(out.find(v.dataRoot() + "/Velora"), std::string::npos) << "names the data folder";
    EXPECT_EQ(out.find("[i] 控制台"), std::string::npos) << "no capture starts";
  }
}

TEST(VeloraStart, VersionPrintsTheVersionLine) {
  test_support::VeloraProcess v;
  // No test camera is needed: the output must be exactly the version line and nothing more.
  ASSERT_TRUE(v.Start({}, {"--version"}));
  EXPECT_EQ(v.WaitForExit(30000), 0);
  EXPECT_EQ(v.Output(), std::string(kVersionText) + "\n");
}

TEST(VeloraStart, ListCamerasGivesIndexNameAndLink) {
  test_support::VeloraProcess v;
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", kTestCameras}}, {"--list-cameras"}));
  EXPECT_EQ(v.WaitForExit(60000), 0) << v.Output();
  const std::string out = v.Output();
  // Webcams of the machine come first; the test cameras follow in order.
  const size_t first = out.find("\tTest camera 1\tgst:videotestsrc is-live=true ! video/x-raw,width=320");
  // Unlike the first, this description is matched to its newline, so the whole link must be
  // printed as given.
  const size_t second = out.find("\tTest camera 2\tgst:videotestsrc pattern=ball\n");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_EQ(out.find("[i] 控制台"), std::string::npos);
}

TEST(VeloraStart, UnknownSwitchIsRefused) {
  test_support::VeloraProcess v;
  ASSERT_TRUE(v.Start({}, {"--frobnicate"}));
  // Exit code 8 is the same one an out-of-range capture size gives.
  EXPECT_EQ(v.WaitForExit(30000), 8);
  EXPECT_EQ(v.Output(), "[!] 不认识的开关：--frobnicate（Velora --help 查看用法）\n");
}

TEST(VeloraStart, CaptureSizeBeyondTheFrameLoopIsRefusedAtStart) {
  test_support::VeloraProcess v;
  ASSERT_TRUE(v.Start({{"BEAUTY_TEST_CAMERA", "builtin"}}, {"2", "0", "9000x9000"}));
  EXPECT_EQ(v.WaitForExit(30000), 8) << v.Output();
  // 9000x9000 lies beyond the 4096x2304 upper bound, so it is refused with a single message before
  // any capture line appears.
  EXPECT_EQ(v.CountInOutput("[!] 采集尺寸 9000x9000 超出范围（16x16 到 4096x2304）\n"), 1u) << v.Output();
  EXPECT_EQ(v.Output().find("[i] 采集："), std::string::npos);
}

TEST(VeloraStart, SecondVeloraOfTheUserIsRefusedAndNamesTheConsole) {
  test_support::VeloraProcess first;
  ASSERT_TRUE(first.Start({{"BEAUTY_TEST_CAMERA", kTestCameras}}, {"2", "0", "320x240"}));
  ASSERT_TRUE(first.WaitForOutput("[i] 控制台：http://127.0.0.1:")) << first.Output();
  // The port is taken from the first run, because the refusal of the second must name that exact
  // console.
  const int port = first.ConsolePort();
  {
    // Sharing the data root makes this the same user's second Velora; the block ends it before the
    // first is terminated.
    test_support::VeloraProcess second(first.dataRoot());
    ASSERT_TRUE(second.Start({{"BEAUTY_TEST_CAMERA", kTestCameras}}, {"2", "0", "320x240"}));
    EXPECT_EQ(second.WaitForExit(30000), 7);
    EXPECT_EQ(second.Output(), "[!] Velora 已在运行，控制台：http://127.0.0.1:" + std::to_string(port) + "/\n");
  }
  EXPECT_EQ(first.Terminate(), 0) << first.Output();
  // The lock went with the first Velora: the next one starts.
  test_support::VeloraProcess third(first.dataRoot());
  ASSERT_TRUE(third.Start({{"BEAUTY_TEST_CAMERA", kTestCameras}}, {"2", "0", "320x240"}));
  EXPECT_TRUE(third.WaitForOutput("[i] 控制台：http://127.0.0.1:")) << third.Output();
  EXPECT_EQ(third.Terminate(), 0);
}

TEST(VeloraStart, SecondVeloraNamesTheConsoleOfAVeloraWithoutCamera) {
  // Camera 99 does not exist: the first Velora shows only its console.
  test_support::VeloraProcess first;
  // Camera 99 does not exist, and a wait of 60 seconds keeps the console-only run alive long
  // enough for the check.
  ASSERT_TRUE(first.Start({}, {"60", "99"}));
  ASSERT_TRUE(first.WaitForOutput("（当前无画面）\n")) << first.Output();
  const int port = first.ConsolePort();
  ASSERT_GT(port, 0) << first.Output();
  test_support::VeloraProcess second(first.dataRoot());
  ASSERT_TRUE(second.Start({}, {"2", "0", "320x240"}));
  EXPECT_EQ(second.WaitForExit(30000), 7);
  EXPECT_EQ(second.Output(), "[!] Velora 已在运行，控制台：http://127.0.0.1:" + std::to_string(port) + "/\n");
  // A console-only run ended by a signal exits with 2, not 0.
  EXPECT_EQ(first.Terminate(), 2) << first.Output();
}

}  // namespace
