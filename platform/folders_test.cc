/*
 * Tests the folder lookups by setting the environment variables they read. The fixture saves
 * LOCALAPPDATA, XDG_DATA_HOME and HOME before each test and puts them back afterwards, so the
 * tests cannot affect one another.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace platform {

namespace {

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Save("LOCALAPPDATA", lad_);
    Save("XDG_DATA_HOME", xdg_);
    Save("HOME", home_);
  }
  void TearDown() override {
    Restore("LOCALAPPDATA", lad_);
    Restore("XDG_DATA_HOME", xdg_);
    Restore("HOME", home_);
  }

 private:
  // present lets Restore unset a variable that was unset before, instead of leaving it set to an
  // empty value.
  struct Saved { bool present = false; std::string value; };
  static void Save(const char* name, Saved& s) {
    const char* v = getenv(name);
    s.present = v != nullptr;
    if (v) s.value = v;
  }
  static void Restore(const char* name, const Saved& s) {
    if (s.present) setenv(name, s.value.c_str(), 1);
    else unsetenv(name);
  }
  Saved lad_, xdg_, home_;
};

TEST_F(FoldersTest, LocalAppDataComesFirstWithinItsLengthLimit) {
  setenv("LOCALAPPDATA", "/tmp/lad", 1);
  setenv("XDG_DATA_HOME", "/tmp/xdg", 1);
  EXPECT_EQ(LocalAppDataDir(), "/tmp/lad");
  // This is 260 characters, one over the limit of 259, so the lookup falls through to
  // XDG_DATA_HOME.
  std::string tooLong = "/" + std::string(259, 'a');
  setenv("LOCALAPPDATA", tooLong.c_str(), 1);
  EXPECT_EQ(LocalAppDataDir(), "/tmp/xdg");
  setenv("LOCALAPPDATA", "", 1);
  EXPECT_EQ(LocalAppDataDir(), "/tmp/xdg");
}

TEST_F(FoldersTest, FallsBackToHomeThenCurrentFolder) {
  unsetenv("LOCALAPPDATA");
  unsetenv("XDG_DATA_HOME");
  char tmpl[] = "/tmp/velora_home_XXXXXX";
  // Uses a fresh folder as HOME so the test can check that .local/share is really created there.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("HOME", tmpl, 1);
  EXPECT_EQ(LocalAppDataDir(), std::string(tmpl) + "/.local/share");
  EXPECT_EQ(access((std::string(tmpl) + "/.local/share").c_str(), F_OK), 0);
  unsetenv("HOME");
  EXPECT_EQ(LocalAppDataDir(), ".");
}

TEST(ExeDir, IsTheFolderOfThisTestProgram) {
  std::string dir = ExeDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), '/');
  // Expects the test binary to be named platform_test. X_OK checks both that it exists and that it
  // can be run.
  EXPECT_EQ(access((dir + "/platform_test").c_str(), X_OK), 0);
}

}  // namespace

}  // namespace platform
