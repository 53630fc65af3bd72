// Velora's start-up as far as the preview self-test: exit codes, console and
// log lines, and the parameters it settles on the way.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file yields an empty string, so a check against
// Params() or Log() then fails on the comparison instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct RunResult {
  int exitCode = -1;
  std::string output;
};

// Each test gets a fresh temporary folder that Velora sees as LOCALAPPDATA, so its log and
// params.ini appear under root_/Velora and are removed again in TearDown.
class VeloraStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velora_startup_XXXXXX";
    root_ = mkdtemp(pattern);
    const char* bin = std::getenv("VELORA_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    velora_ = std::string(bin) + "/Velora";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs Velora through env with each path and argument in single quotes so spaces survive the
  // shell. Standard error is merged into the output, so console lines on either stream are seen.
  // exitCode stays -1 when popen fails or the process dies of a signal.
  RunResult Start(const std::string& previewPath, const std::vector<std::string>& args = {}) {
    std::string cmd = "env LOCALAPPDATA='" + root_ + "' BEAUTY_PREVIEW_TEST='" + previewPath + "' '" + velora_ + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    RunResult run;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return run;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
    int status = pclose(p);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  std::string Log() { return ReadFile(root_ + "/Velora/Velora.log"); }
  std::string Params() { return ReadFile(root_ + "/Velora/params.ini"); }

  std::string root_, velora_;
};

// Velora writes its self-test picture to the BEAUTY_PREVIEW_TEST path. Only the JPEG header is
// decoded, which is enough to check the 320×180 size without decoding any pixels.
TEST_F(VeloraStartupTest, PreviewSelfTestPasses) {
  const std::string jpegPath = root_ + "/test.jpg";
  RunResult run = Start(jpegPath);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("[i] 预览自检通过，已写出测试图\n"), std::string::npos) << run.output;
  EXPECT_NE(Log().find("预览自检：通过"), std::string::npos);
  const std::string jpeg = ReadFile(jpegPath);
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub,
                                &cs), 0);
  tjDestroy(d);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 180);
  EXPECT_FALSE(fs::exists(root_ + "/Velora/params.ini")) << "no save without a reason";
}

// The parent folder of the picture path does not exist, so the write fails and Velora ends with
// exit code 5.
TEST_F(VeloraStartupTest, PreviewSelfTestFailsIntoMissingFolder) {
  RunResult run = Start(root_ + "/missing/test.jpg");
  EXPECT_EQ(run.exitCode, 5) << run.output;
  EXPECT_NE(run.output.find("[!] 预览自检失败\n"), std::string::npos) << run.output;
  EXPECT_NE(Log().find("预览自检：失败"), std::string::npos);
}

// The file on disk holds different values from the command line. The expected text shows that the
// file is rewritten at exit with version=1 first and every key in a fixed order.
TEST_F(VeloraStartupTest, CommandLineParamsAreSavedAsNewDefaults) {
  fs::create_directories(root_ + "/Velora");
  std::ofstream(root_ + "/Velora/params.ini") << "smooth=1\nwhiten=2\nruddy=3\nsharpen=4\non=0\nfill=0\n";
  RunResult run = Start(root_ + "/test.jpg", {"30", "0", "1280x720", "60"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("[i] 参数来自命令行，已记为新的默认值\n"), std::string::npos) << run.output;
  // Written at exit: strengths from the command line, on 1, fill from the file.
  EXPECT_EQ(Params(), "version=1\nsmooth=60\nwhiten=0\nruddy=0\nsharpen=0\non=1\nfill=0\n");
}

// The file uses CRLF line endings, smooth is out of range and sharpen, on and fill are absent.
// Both the console line and the rewritten file show smooth clamped to 100, sharpen 0, on 1 and
// fill 1.
TEST_F(VeloraStartupTest, SavedParamsAreRestoredAndRewritten) {
  fs::create_directories(root_ + "/Velora");
  std::ofstream(root_ + "/Velora/params.ini") << "smooth=150\r\nwhiten=42\r\nruddy=28\r\n";
  RunResult run = Start(root_ + "/test.jpg");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("[i] 已恢复上次参数：磨皮 100 / 美白 42 / 红润 28 / 清晰 0\n"), std::string::npos)
      << run.output;
  EXPECT_NE(Log().find("读取存档参数：磨皮100 美白42 红润28 清晰0 开关1"), std::string::npos);
  EXPECT_EQ(Params(), "version=1\nsmooth=100\nwhiten=42\nruddy=28\nsharpen=0\non=1\nfill=1\n");
}

}  // namespace
