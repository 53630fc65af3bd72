// Runs the color_check program on each backend and checks its report.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Result {
  int exitCode = -1;
  std::string output;
};

Result RunColorCheck(const std::string& env) {
  const char* bin = std::getenv("VELORA_BIN_DIR");
  std::string command = env + " " + (bin ? bin : ".") + "/color_check";
  Result r;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
  int status = pclose(pipe);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The round trip passes on both backends (Vulkan on any Vulkan device,
// lavapipe included, when the machine has one).
TEST(ColorCheck, PassesOnBothBackends) {
  for (const char* backend : {"cpu", "vulkan"}) {
    SCOPED_TRACE(backend);
    Result r = RunColorCheck(std::string("BEAUTY_GPU=") + backend);
    if (std::string(backend) == "vulkan" && r.output.find("[!] 设备创建失败 0x") == 0) {
      std::printf("no Vulkan device on this machine: Vulkan case skipped\n");
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.rfind("色块  R,G,B(参考)      R,G,B(回读)      dE00\n", 0), 0u) << r.output;
    EXPECT_EQ(Count(r.output, std::string(49, '-') + "\n"), 2u);
    EXPECT_EQ(Count(r.output, "\n            "), 24u);  // one line per patch
    EXPECT_NE(r.output.find("            115, 82, 68       "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("平均 dE00 "), std::string::npos);
    EXPECT_NE(r.output.find("判据：平均<3.0 且 最大<6.0  →  PASS\n"), std::string::npos) << r.output;
  }
}

TEST(ColorCheck, DeviceFailureEndsWithExitCodeOneAndNoTable) {
  // Vulkan forced on a machine without any Vulkan driver.
  Result r = RunColorCheck("BEAUTY_GPU=vulkan VK_ICD_FILENAMES=/nonexistent/velora_icd.json");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "[!] 设备创建失败 0x887A0004\n");
}

}  // namespace
