/*
 * Exercises WriteFileAtomically and ReadWholeFile on real files in a fresh folder under /tmp,
 * which the fixture creates before each test and removes after it. The write tests run once per
 * temporary-name kind. They check three things: the file is replaced whole with owner-only
 * permissions, planted symbolic links never redirect the write, and a failure keeps the old data
 * and leaves no temporary file. The read test walks a table of file kinds and size limits and
 * checks that the output string changes only on success.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace platform {

namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes. A file that cannot be opened yields an empty string, because the
// stream then delivers nothing.
std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a shorter new text keeps none of the old bytes.
void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so after the call tmpl holds the name of the created
    // folder.
    char tmpl[] = "/tmp/velora_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Everything in the folder except what the test put there itself.
  size_t EntriesBesides(size_t known) const {
    // Counts every folder entry and subtracts those the test expects, so any nonzero result is
    // something left behind, such as a temporary file.
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{})) - known;
  }

  fs::path dir_;
  // Both temporary-name strategies. The write tests loop over them so that each behaviour is
  // checked for either one.
  const TempFileName kinds_[2] = {TempFileName::kUnique, TempFileName::kPathDotTmp};
};

TEST_F(FilesTest, ReplacesTheFileWholeAndLeavesNothingElse) {
  for (TempFileName kind : kinds_) {
    SCOPED_TRACE(static_cast<int>(kind));
    const fs::path path = dir_ / "params.ini";
    // The old text is longer than the new one, so any tail left over from it would show up in
    // Contents.
    Put(path, "old contents that are longer");
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(path, "new", kind, &error)) << error;
    EXPECT_EQ(Contents(path), "new");
    // The 0600 mode given when the temporary file is created survives, because rename puts that
    // file in place of the old one.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(EntriesBesides(1), 0u) << "no temporary file left";
    // The length-5 constructor keeps the embedded NUL bytes, which checks that the write is not
    // cut at the first zero.
    ASSERT_TRUE(WriteFileAtomically(path, std::string("\0bin\0", 5), kind));
    EXPECT_EQ(Contents(path), std::string("\0bin\0", 5));
    fs::remove(path);
  }
}

// A link planted at the temporary name (or at the file's own name) must
// never lead the writer to overwrite what it points to.
TEST_F(FilesTest, PlantedLinksAreNeverFollowed) {
  const fs::path victim = dir_ / "victim";
  const fs::path path = dir_ / "params.ini";
  struct Case {
    const char* what;
    fs::path link;
  } cases[] = {
      {"link at <name>.tmp", dir_ / "params.ini.tmp"},
      {"link at the name itself", path},
  };
  for (TempFileName kind : kinds_) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (kind == TempFileName::kUnique ? " (unique)" : " (name.tmp)"));
      // Each case starts from the same state: the victim is rewritten, and both the file's own
      // name and the fixed temporary name are cleared.
      Put(victim, "precious");
      fs::remove(path);
      fs::remove(dir_ / "params.ini.tmp");
      // For the unique kind, mkostemp adds a random suffix, so a link at <name>.tmp is never used.
      // A link at the name itself is replaced by rename, which swaps the directory entry and not
      // what it points to.
      fs::create_symlink(victim, c.link);
      std::string error;
      EXPECT_TRUE(WriteFileAtomically(path, "version=1\n", kind, &error)) << error;
      EXPECT_EQ(Contents(victim), "precious");
      EXPECT_EQ(Contents(path), "version=1\n");
      EXPECT_FALSE(fs::is_symlink(path));
    }
  }
  // The fixed temporary name is cleared before use, so the stale link is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "params.ini.tmp")));
}

TEST_F(FilesTest, FailuresKeepTheOldFileAndSayWhy) {
  struct Case {
    const char* what;
    fs::path path;
    const char* errorPart;
  } cases[] = {
      {"missing folder", dir_ / "no" / "file", "create"},
      {"a folder in the file's place", dir_ / "folder", "rename to"},
  };
  // A non-empty folder at the target name makes the rename fail, and its content must survive
  // every attempt.
  fs::create_directory(dir_ / "folder");
  Put(dir_ / "folder" / "inside", "kept");
  for (TempFileName kind : kinds_) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::string error;
      EXPECT_FALSE(WriteFileAtomically(c.path, "x", kind, &error));
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
      // The 1 is the folder made above. Any other entry would be a leftover temporary file.
      EXPECT_EQ(EntriesBesides(1), 0u) << "the temporary file is removed";
    }
  }
  EXPECT_EQ(Contents(dir_ / "folder" / "inside"), "kept");
}

TEST_F(FilesTest, ReadWholeFileTakesOnlyWholeRegularFilesWithinTheLimit) {
  Put(dir_ / "ten", "0123456789");
  Put(dir_ / "empty", "");
  fs::create_directory(dir_ / "folder");
  // ReadWholeFile opens with O_NOFOLLOW, so this link fails even though its target would pass.
  fs::create_symlink(dir_ / "ten", dir_ / "link");
  // The FIFO opens without blocking and is then refused, because fstat does not report a regular
  // file.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    size_t limit;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"ten", 10, true, "0123456789"}, {"ten", 9, false, ""},  {"ten", 1000, true, "0123456789"},
      {"empty", 10, true, ""},         {"missing", 10, false, ""}, {"folder", 10, false, ""},
      {"link", 10, false, ""},         {"fifo", 10, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " within " + std::to_string(c.limit));
    // A failed read must leave this sentinel as it was, since ReadWholeFile assigns its output
    // only on success.
    std::string bytes = "untouched";
    EXPECT_EQ(ReadWholeFile(dir_ / c.name, c.limit, &bytes), c.ok);
    EXPECT_EQ(bytes, c.ok ? c.bytes : "untouched");
  }
}

}  // namespace

}  // namespace platform
