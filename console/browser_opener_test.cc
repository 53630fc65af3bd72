#include "console/browser_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/clock.h"

namespace console {

namespace {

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
      platform::SleepMs(10);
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

}  // namespace console
