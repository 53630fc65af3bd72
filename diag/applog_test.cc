/*
 * Tests Velora.log end to end, with a fresh temporary LOCALAPPDATA for each test and the log in
 * its Velora folder. It covers the byte-order mark, stamps and CR LF, the 2047-byte cut, the
 * signal-safe writer, rotation at the size limit and after a failed move, and the repeat limiter
 * both alone and through AppLogWrite. The limiter behind AppLogWrite is shared by the whole
 * process, so each test logs text that no other test logs.
 */
#include "diag/applog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "diag/signalsafe.h"
#include "diag/textshape_for_test.h"

namespace diag {

namespace fs = std::filesystem;

namespace {

const char kBom[] = "\xEF\xBB\xBF";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velora_applog_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path DataDir() const { return root_ / "Velora"; }
  fs::path LogFile() const { return DataDir() / "Velora.log"; }
  fs::path OldLog() const { return DataDir() / "Velora.old.log"; }

  // The log's lines without their time stamps; every line must end in CR LF.
  std::vector<std::string> Messages() {
    std::string text = ReadFile(LogFile());
    EXPECT_EQ(text.rfind(kBom, 0), 0u) << "a log starts with the byte-order mark";
    text = text.substr(3);
    std::vector<std::string> messages;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      EXPECT_NE(end, std::string::npos) << "line without CR LF";
      if (end == std::string::npos) break;
      std::string line = text.substr(pos, end - pos);
      EXPECT_TRUE(HasShape(line.substr(0, 15), "[##:##:##.###] ")) << line;
      // The stamp "[hh:mm:ss.mmm] " is 15 bytes; a shorter line is kept whole so the failure
      // message shows it.
      messages.push_back(line.size() >= 15 ? line.substr(15) : line);
      pos = end + 2;
    }
    return messages;
  }

  void MakeFile(const fs::path& path, uintmax_t size) {
    fs::create_directories(path.parent_path());
    { std::ofstream(path, std::ios::binary) << "x"; }
    // One byte is written, then resize_file pads with zero bytes up to the exact size, so a log of
    // several mebibytes is made without writing it.
    fs::resize_file(path, size);
  }

  fs::path root_;
};

TEST_F(AppLogTest, NewFileHasBomOnceAndStampedCrLfLines) {
  AppLogWrite("first %d", 1);
  // Formatting 2.25 with %.1f is an exact tie, and the expected "2.2" fixes the C library's
  // rounding; 0xBEEF is zero-padded to eight hex digits.
  AppLogWrite("二 %s %.1f 0x%08X", "中文", 2.25, 0xBEEFu);
  std::vector<std::string> m = Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "first 1");
  EXPECT_EQ(m[1], "二 中文 2.2 0x0000BEEF");
  AppLogWrite("line\nbreak");
  std::string text = ReadFile(LogFile());
  // Searching from byte 3 shows that later appends to a non-empty file add no second mark.
  EXPECT_EQ(text.find(kBom, 3), std::string::npos);
  EXPECT_NE(text.find("] line\r\nbreak\r\n"), std::string::npos) << "a line feed inside a message becomes CR LF";
}

TEST_F(AppLogTest, LongMessagesAreCutAt2047Bytes) {
  AppLogWrite("%s", std::string(3000, 'a').c_str());
  std::string chinese;
  for (int i = 0; i < 1000; ++i) chinese += "中";  // 3000 bytes
  AppLogWrite("%s", chinese.c_str());
  std::vector<std::string> m = Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], std::string(2047, 'a'));
  // 2047 = 682 whole characters and one byte of the next, which becomes U+FFFD.
  EXPECT_EQ(m[1], chinese.substr(0, 682 * 3) + "\xEF\xBF\xBD");
}

TEST_F(AppLogTest, StampIsTheLocalTime) {
  CivilTime before = LocalTimeNow();
  AppLogWrite("now");
  std::string line = ReadFile(LogFile()).substr(3);
  int h = std::stoi(line.substr(1, 2)), m = std::stoi(line.substr(4, 2));
  // The write can land just after the hour turns, so the next hour is accepted, but only with
  // minute 0.
  EXPECT_TRUE(h == before.hour || (h == (before.hour + 1) % 24 && m == 0)) << line;
}

TEST_F(AppLogTest, SignalSafeWriteMatchesTheOrdinaryLine) {
  // The signal-safe stamp uses the cached offset, so the offset must be cached before that writer
  // runs.
  CacheLocalTimeOffset();
  AppLogWrite("ordinary");
  AppLogWriteSignalSafe(DataDir().c_str(), "崩溃：调用了纯虚函数");
  std::vector<std::string> m = Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1], "崩溃：调用了纯虚函数");
  std::string text = ReadFile(LogFile()).substr(3);
  size_t second = text.find("\r\n") + 2;
  EXPECT_EQ(text.substr(0, 6), text.substr(second, 6)) << "same hour and minute stamp from both paths";
}

TEST_F(AppLogTest, SignalSafeWriteCreatesTheFolderAndFile) {
  CacheLocalTimeOffset();
  AppLogWriteSignalSafe(DataDir().c_str(), std::string(3000, 'z').c_str());
  std::vector<std::string> m = Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], std::string(2047, 'z'));
}

TEST_F(AppLogTest, RotatesOnlyAboveEightMebibytes) {
  struct Case {
    uintmax_t size;
    bool rotated;
  } cases[] = {{8388608, false}, {8388609, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove_all(DataDir());
    MakeFile(LogFile(), c.size);
    MakeFile(OldLog(), 5);
    AppLogRotate();
    if (c.rotated) {
      EXPECT_FALSE(fs::exists(LogFile()));
      EXPECT_EQ(fs::file_size(OldLog()), c.size) << "the older Velora.old.log is replaced";
      AppLogWrite("next");
      std::vector<std::string> m = Messages();
      EXPECT_EQ(m, std::vector<std::string>{"next"}) << "the next line starts a new log";
    } else {
      EXPECT_EQ(fs::file_size(LogFile()), c.size);
      EXPECT_EQ(fs::file_size(OldLog()), 5u);
    }
  }
}

TEST_F(AppLogTest, FailedRotationKeepsLoggingInTheCurrentFileAndSaysSo) {
  MakeFile(LogFile(), kAppLogRotateBytes + 1);
  // A folder that is not empty cannot be removed or replaced by the log.
  fs::create_directories(OldLog() / "keep");
  testing::internal::CaptureStdout();
  AppLogRotate();
  const std::string out = testing::internal::GetCapturedStdout();
  // The console line is read from captured stdout. It must start with the warning and contain the
  // continuation text, with strerror's reason between them.
  EXPECT_EQ(out.find("[!] 日志轮转失败（"), 0u) << out;
  EXPECT_NE(out.find("），继续写入当前日志\n"), std::string::npos) << out;
  AppLogWrite("after the failed rotation");
  const std::string text = ReadFile(LogFile());
  // The file is still above the limit and growing, which shows that the new lines went into the
  // same large file.
  EXPECT_GT(text.size(), kAppLogRotateBytes + 1);
  EXPECT_NE(text.find("] 日志轮转失败（"), std::string::npos);
  EXPECT_NE(text.find("] after the failed rotation\r\n"), std::string::npos);
}

TEST(LogRepeatLimiter, RepeatedLineIsWrittenOnceAMinuteWithACount) {
  LogRepeatLimiter limiter;
  // skipped starts at 99 so the first step proves that Check resets it to 0.
  unsigned skipped = 99;
  using V = LogRepeatLimiter::Verdict;
  struct Step {
    const char* line;
    uint64_t ms;
    V verdict;
    unsigned skipped;
  } steps[] = {
      {"camera lost", 0, V::kWrite, 0},      {"camera lost", 500, V::kSkip, 0},
      {"other event", 600, V::kWrite, 0},    {"camera lost", 1000, V::kSkip, 0},
      {"camera lost", 59999, V::kSkip, 0},   {"camera lost", 60000, V::kWrite, 3},
      {"camera lost", 60500, V::kSkip, 0},   {"camera lost", 200000, V::kWrite, 1},
      {"camera lost", 300000, V::kWrite, 0}, {"other event", 300001, V::kWrite, 0},
  };
  // Trace: the calls at 500, 1000 and 59999 fall within 60000 ms of the write at 0 and are
  // counted. At 60000 the gap is no longer below the window, so the line is written with 3. The
  // call at 60500 counts one, which is reported at 200000, and 300000 reports 0. "other event" has
  // its own slot.
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.line) + " at " + std::to_string(s.ms));
    EXPECT_EQ(limiter.Check(s.line, s.ms, &skipped), s.verdict);
    EXPECT_EQ(skipped, s.skipped);
  }
}

TEST(LogRepeatLimiter, ManyDifferentLinesAreAllWritten) {
  LogRepeatLimiter limiter;
  unsigned skipped = 0;
  // 100 distinct lines exceed the 32 slots; each unseen line takes the least recently used slot
  // and is still written.
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(limiter.Check(("line " + std::to_string(i)).c_str(), 10, &skipped), LogRepeatLimiter::Verdict::kWrite);
}

TEST_F(AppLogTest, RepeatedLinesAreWrittenOnce) {
  // root_ is unique to this test, so no earlier identical line can fall inside the window; the
  // five calls leave exactly one line.
  for (int i = 0; i < 5; ++i) AppLogWrite("摄像头断开，转入后台重连 %s", root_.c_str());
  std::vector<std::string> m = Messages();
  EXPECT_EQ(m.size(), 1u);
}

TEST_F(AppLogTest, RotateWithoutALogDoesNothing) {
  AppLogRotate();
  EXPECT_FALSE(fs::exists(OldLog()));
}

TEST(LocalTime, SignalSafeClockAgreesWithLocaltimeInSeveralZones) {
  const char* saved = std::getenv("TZ");
  std::string savedValue = saved ? saved : "";
  // America/St_Johns has an offset that is not a whole number of hours, which tests the cached
  // offset beyond whole-hour shifts.
  for (const char* zone : {"UTC", "Asia/Shanghai", "America/St_Johns"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    CacheLocalTimeOffset();
    CivilTime a, b;
    // Retry when the two reads straddle a second.
    for (int attempt = 0; attempt < 3; ++attempt) {
      a = LocalTimeNow();
      b = LocalTimeNowSignalSafe();
      if (a.second == b.second) break;
    }
    EXPECT_EQ(a.year, b.year);
    EXPECT_EQ(a.month, b.month);
    EXPECT_EQ(a.day, b.day);
    EXPECT_EQ(a.hour, b.hour);
    EXPECT_EQ(a.minute, b.minute);
    EXPECT_EQ(a.second, b.second);
  }
  // TZ is restored and the offset recached, so later tests see the process's original zone.
  if (saved) setenv("TZ", savedValue.c_str(), 1);
  else unsetenv("TZ");
  CacheLocalTimeOffset();
}

}  // namespace

}  // namespace diag
