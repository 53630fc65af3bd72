/*
 * Runs the settings store against real files under a temporary LOCALAPPDATA chosen once per
 * process, and each test starts from an empty Velora folder. The cases cover parsing through
 * LoadParams and the exact bytes written. They also cover failed writes that must keep the old
 * file and remove the temporary one, once-only failure reports, a symlinked temporary file and the
 * saver's wait for changes to rest. The pending value, dirty flag, failure state and saver thread
 * are process-wide, so tests that depend on them first bring them to a known state.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace settings {

namespace {

namespace fs = std::filesystem;

// One data folder for the whole process, set before any thread starts so the
// saver never reads the environment while it changes.
const std::string& TestDataRoot() {
  static const std::string root = [] {
    char pattern[] = "/tmp/velora_settings_XXXXXX";
    std::string dir = mkdtemp(pattern);
    setenv("LOCALAPPDATA", dir.c_str(), 1);
    return dir;
  }();
  return root;
}
// Being a namespace-scope initialiser, this runs TestDataRoot while globals are set up, before any
// test or saver thread.
const bool kRootReady = !TestDataRoot().empty();

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kRootReady);
    // ParamsFilePath creates the folder again after its removal.
    fs::remove_all(fs::path(TestDataRoot()) / "Velora");
    path_ = ParamsFilePath();
  }
  std::string path_;
};

struct LoadCase {
  const char* name;
  std::string text;
  bool loaded;
  BeautyParams expected;
};

TEST_F(SettingsStoreTest, LoadCases) {
  const BeautyParams kDefaults;
  // Traced cases: "two lines" has 2 recognised lines, below the minimum of 3. In "huge numbers",
  // the values read as INT_MAX, INT_MIN and INT_MAX and clamp to 100, 0 and 1, while ruddy and
  // sharpen keep their defaults. In "bytes after 511", whiten=2 starts at byte 509, so only
  // smooth=1 lies whole in the first 511 bytes.
  const std::vector<LoadCase> cases = {
      {"two lines are not enough", "smooth=80\nwhiten=10\n", false, kDefaults},
      {"clamped strengths, rest defaults", "smooth=150\nwhiten=-3\nruddy=20\n", true, {100, 0, 20, 0, 1, 1}},
      {"on=5 is on", "smooth=1\nwhiten=2\nruddy=3\non=5\nfill=0\n", true, {1, 2, 3, 0, 1, 0}},
      {"leading blank and version line not recognised", " smooth=80\nversion=1\nwhiten=10\nruddy=5\n", false,
       kDefaults},
      {"CR LF line ends", "version=1\r\nsmooth=62\r\nwhiten=42\r\nruddy=28\r\nsharpen=20\r\non=0\r\nfill=1\r\n", true,
       {62, 42, 28, 20, 0, 1}},
      {"empty lines vanish, later line wins", "smooth=1\n\n\nsmooth=9\r\r\nwhiten=2\nruddy=3", true, {9, 2, 3, 0, 1, 1}},
      {"blank and sign before the number, text after it", "smooth= 7x\nwhiten=+8%\nruddy=\t-0\n", true,
       {7, 8, 0, 0, 1, 1}},
      {"key needs the equals sign and a digit", "smooth 5\nwhiten=\nruddy=x\nsharpen=4\non=0\n", false,
       kDefaults},
      {"keys are case-sensitive", "SMOOTH=5\nwhiten=1\nruddy=1\n", false, kDefaults},
      {"huge numbers saturate", "smooth=99999999999999\nwhiten=-99999999999999\nfill=99999999999\n", true,
       {100, 0, 20, 0, 1, 1}},
      {"bytes after 511 are ignored", std::string(500, '\n') + "smooth=1\nwhiten=2\nruddy=3\n", false, kDefaults},
      {"a NUL byte ends the text", std::string("smooth=1\nwhiten=2\0ruddy=3\n", 26), false, kDefaults},
      {"empty file", "", false, kDefaults},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.text);
    // The start values differ from the defaults, so a failed load that still wrote defaults would
    // be caught.
    BeautyParams p{11, 12, 13, 14, 0, 0};
    const BeautyParams untouched = p;
    EXPECT_EQ(LoadParams(&p), c.loaded);
    if (c.loaded) {
      EXPECT_EQ(p, c.expected);
    } else {
      EXPECT_EQ(p, untouched);
    }
  }
  fs::remove(path_);
  BeautyParams p;
  EXPECT_FALSE(LoadParams(&p)) << "missing file";
  EXPECT_FALSE(LoadParams(nullptr));
}

TEST_F(SettingsStoreTest, WritesExactBytesAndReadsThemBack) {
  RequestParamsSave({62, 42, 28, 20, 0, 1});
  WriteParamsFile();
  EXPECT_EQ(ReadFile(path_), "version=1\nsmooth=62\nwhiten=42\nruddy=28\nsharpen=20\non=0\nfill=1\n");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  BeautyParams back;
  ASSERT_TRUE(LoadParams(&back));
  EXPECT_EQ(back, (BeautyParams{62, 42, 28, 20, 0, 1}));
}

// Root ignores file permissions, so the write is blocked by a folder standing
// where the temporary file must be created; as another user the data folder
// is also made read-only.
TEST_F(SettingsStoreTest, BlockedWriteKeepsOldFile) {
  const std::string old = "version=1\nsmooth=1\nwhiten=2\nruddy=3\nsharpen=4\non=1\nfill=1\n";
  WriteFile(path_, old);
  fs::create_directory(path_ + ".tmp");
  const std::string folder = fs::path(path_).parent_path();
  chmod(folder.c_str(), 0500);
  RequestParamsSave({90, 90, 90, 90, 0, 0});
  WriteParamsFile();
  // Permissions are restored before the checks, so a failing check cannot leave behind a folder
  // that the next SetUp is unable to remove.
  chmod(folder.c_str(), 0700);
  EXPECT_EQ(ReadFile(path_), old);
  BeautyParams p;
  ASSERT_TRUE(LoadParams(&p));
  EXPECT_EQ(p, (BeautyParams{1, 2, 3, 4, 1, 1}));
}

TEST_F(SettingsStoreTest, FailedReplaceRemovesTemporaryFile) {
  // A non-empty folder named params.ini makes the rename fail after the temporary file has been
  // written, and that file must then be gone.
  fs::create_directories(fs::path(path_) / "occupied");
  RequestParamsSave({5, 6, 7, 8, 1, 1});
  WriteParamsFile();
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Searching again from pos + 1 counts every occurrence, overlapping ones included.
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A write that fails is told once, later failures are quiet, every change
// tries again, and the first success after says so. (The log line is checked
// in a process of its own: the log drops repeats of a line within a minute.)
TEST_F(SettingsStoreTest, FailedWritesAreToldOnceAndRetriedOnTheNextChange) {
  const fs::path folder = fs::path(path_).parent_path();
  struct Fault {
    const char* name;
    void (*inject)(const fs::path& folder, const std::string& params);
    void (*remove)(const fs::path& folder, const std::string& params);
    bool needsPermissions;  // root ignores them
  } faults[] = {
      {"params.ini is a folder", [](const fs::path&, const std::string& p) {
         fs::remove(p);
         fs::create_directories(p + "/x");
       },
       [](const fs::path&, const std::string& p) { fs::remove_all(p); }, false},
      {"the data folder is a file",
       [](const fs::path& f, const std::string&) {
         // A regular file stands where the folder should be, so the path to params.ini cannot
         // exist.
         fs::remove_all(f);
         std::ofstream(f) << "not a folder";
       },
       [](const fs::path& f, const std::string&) { fs::remove(f); }, false},
      {"read-only folder", [](const fs::path& f, const std::string&) { chmod(f.c_str(), 0500); },
       [](const fs::path& f, const std::string&) { chmod(f.c_str(), 0700); }, true},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    if (f.needsPermissions && geteuid() == 0) continue;
    fs::create_directories(folder);
    RequestParamsSave({1, 1, 1, 1, 1, 1});
    WriteParamsFile();  // a success first, whatever earlier cases left
    // Capture starts after that success, so only this case's failure and recovery lines are
    // counted.
    testing::internal::CaptureStdout();
    f.inject(folder, path_);
    // Two failed writes are followed by a success once the fault is gone: the first failure
    // reports, the second stays quiet and the success reports recovery.
    RequestParamsSave({70, 60, 50, 40, 0, 1});
    WriteParamsFile();
    RequestParamsSave({71, 60, 50, 40, 0, 1});
    WriteParamsFile();
    f.remove(folder, path_);
    RequestParamsSave({72, 60, 50, 40, 0, 1});
    WriteParamsFile();
    const std::string out = testing::internal::GetCapturedStdout();
    // The failure line is checked in two parts because the reason between them differs from fault
    // to fault.
    EXPECT_EQ(Count(out, "[!] 参数保存失败：" + path_ + "（"), 1u) << out;
    EXPECT_EQ(Count(out, "），改动暂未存盘，下次改动时再试\n"), 1u) << out;
    EXPECT_EQ(Count(out, "[i] 参数已能重新保存：" + path_ + "\n"), 1u) << out;
    // The last requested value is the one on disk once writing works again.
    EXPECT_EQ(ReadFile(path_), "version=1\nsmooth=72\nwhiten=60\nruddy=50\nsharpen=40\non=0\nfill=1\n");
  }
}

// A stale params.ini.tmp that is a symbolic link (planted, or left by
// anything) must never make the saver write into what it points to.
TEST_F(SettingsStoreTest, PlantedTemporaryLinkIsNotFollowed) {
  const std::string victim = fs::path(path_).parent_path() / "victim";
  WriteFile(victim, "precious");
  // The link points at an existing file, so following it would overwrite that file's contents.
  fs::create_symlink(victim, path_ + ".tmp");
  RequestParamsSave({62, 42, 28, 20, 0, 1});
  WriteParamsFile();
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ReadFile(path_), "version=1\nsmooth=62\nwhiten=42\nruddy=28\nsharpen=20\non=0\nfill=1\n");
  // symlink_status looks at the link itself, so even a dangling link would still be seen here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_ + ".tmp")));
}

TEST_F(SettingsStoreTest, BurstOfChangesIsWrittenOnce) {
  StartParamsSaver();
  FlushParamsOnExit();  // settle anything an earlier test left pending
  // Two saver periods let any write the saver had already started finish before the count is
  // taken.
  platform::SleepMs(2 * kParamsSaverPeriodMs);
  const uint64_t before = ParamsFileWriteCount();
  uint64_t longestGapMs = 0;
  uint64_t last = platform::TickMs();
  // Twenty changes 100 ms apart each arrive before the previous one has rested 500 ms, so the
  // saver must not write during the burst.
  for (int i = 0; i < 20; ++i) {
    RequestParamsSave({i, 100 - i, 20, 0, 1, 1});
    platform::SleepMs(100);
    uint64_t now = platform::TickMs();
    longestGapMs = std::max(longestGapMs, now - last);
    last = now;
  }
  const uint64_t lastChange = platform::TickMs();
  // A gap of 500 ms or more would let the saver write correctly in mid-burst, so the test is
  // skipped rather than failed.
  if (longestGapMs >= kParamsSaveRestMs) GTEST_SKIP() << "machine too loaded: a gap of " << longestGapMs << " ms";
  EXPECT_EQ(ParamsFileWriteCount(), before) << "written during the burst";
  while (ParamsFileWriteCount() == before && platform::TickMs() - lastChange < 10000) platform::SleepMs(10);
  const uint64_t delay = platform::TickMs() - lastChange;
  // Waiting four more periods shows that the burst produced exactly one write.
  platform::SleepMs(4 * kParamsSaverPeriodMs);
  EXPECT_EQ(ParamsFileWriteCount(), before + 1);
  // lastChange is taken after the final 100 ms sleep, so delay + 100 approximates the time since
  // the last request, which must be at least the rest period.
  EXPECT_GE(delay + 100, kParamsSaveRestMs);
  std::printf("written %llu ms after the last change\n", static_cast<unsigned long long>(delay));
  BeautyParams p;
  ASSERT_TRUE(LoadParams(&p));
  // i = 19 is the last change: smooth 19 and whiten 100 - 19 = 81.
  EXPECT_EQ(p, (BeautyParams{19, 81, 20, 0, 1, 1}));
}

}  // namespace

}  // namespace settings
