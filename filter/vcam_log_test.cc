// Where the filter's log goes on this platform.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "filter/vcam_log.h"

namespace filter {

namespace {

// The log lives in Velora's own data folder, whichever variable names it,
// and the folder is made when missing.
TEST(VcamDebugLogPath, VeloraDataFolderOfThisUser) {
  char tmpl[] = "/tmp/velora_logpath_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const char* savedHome = getenv("HOME");
  const std::string home = savedHome ? savedHome : "";
  struct Case {
    const char* lad;
    const char* xdg;
    std::string expected;
  } cases[] = {{"lad", "xdg", root + "/lad/Velora/vcam_dbg.log"},
               {nullptr, "xdg", root + "/xdg/Velora/vcam_dbg.log"},
               {nullptr, nullptr, root + "/.local/share/Velora/vcam_dbg.log"}};
  setenv("HOME", tmpl, 1);
  for (const Case& c : cases) {
    if (c.lad) setenv("LOCALAPPDATA", (root + "/" + c.lad).c_str(), 1);
    else unsetenv("LOCALAPPDATA");
    if (c.xdg) {
      std::filesystem::create_directories(root + "/" + c.xdg);
      setenv("XDG_DATA_HOME", (root + "/" + c.xdg).c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    if (c.lad) std::filesystem::create_directories(root + "/" + c.lad);
    EXPECT_EQ(VcamDebugLogPath(), c.expected);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(c.expected).parent_path())) << c.expected;
  }
  unsetenv("LOCALAPPDATA");
  unsetenv("XDG_DATA_HOME");
  if (savedHome) setenv("HOME", home.c_str(), 1);
  std::filesystem::remove_all(root);
}

}  // namespace

}  // namespace filter
