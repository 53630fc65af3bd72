/*
 * Tests the beauty shader's compiled-code cache and the error-text cut. Each test points
 * LOCALAPPDATA at a fresh temporary folder, so cache files land in a shaders folder under it. The
 * cases cover key and file-name form; a miss compiling to SPIR-V and storing exactly those bytes;
 * a hit returning the file unchanged; empty or oversized files being recompiled and replaced; a
 * compile failure storing nothing; and an unusable folder still compiling.
 */
#include "gpu/shader_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gpu/beauty_shader.h"
#include "gpu/error_text.h"

namespace gpu {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSpirvMagic = 0x07230203;

// Every test gets its own data folder.
class ShaderCacheTest : public testing::Test {
 protected:
  // mkdtemp fills in the X's with a unique name. LOCALAPPDATA is set before any load so that every
  // cache read and write in the test goes there, and TearDown removes the whole folder.
  void SetUp() override {
    char tmpl[] = "/tmp/velora_cache_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("LOCALAPPDATA", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  static void WriteBytes(const std::string& path, size_t size, uint8_t fill) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::vector<char> bytes(size, static_cast<char>(fill));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Compares the first four bytes, read in host order, with the SPIR-V magic number; code shorter
  // than four bytes never matches.
  static bool IsSpirv(const std::vector<uint8_t>& code) {
    uint32_t magic = 0;
    if (code.size() >= 4) std::memcpy(&magic, code.data(), 4);
    return magic == kSpirvMagic;
  }
  // Where the cache keeps entry when it is compiled from the real beauty shader source.
  static std::string PathOf(const char* entry) {
    return platform::ShaderCachePath(platform::ShaderCacheKey(BeautyShaderSource(), entry), entry);
  }

  std::string dir_;
};

TEST_F(ShaderCacheTest, KeysAndFileNames) {
  EXPECT_EQ(platform::ShaderCacheKey("", ""), 0x14650FB0739D0383ull);
  EXPECT_EQ(platform::ShaderCacheKey("abc", "PSDown"), 0xc77c83548e0f38f8ull);
  // The path is the key as 16 lower-case hex digits, zero-padded, then an underscore, the entry
  // name and .cso.
  EXPECT_EQ(platform::ShaderCachePath(0xc77c83548e0f38f8ull, "PSDown"), dir_ + "/Velora/shaders/c77c83548e0f38f8_PSDown.cso");
  EXPECT_EQ(platform::ShaderCachePath(0x1ull, "VSFull"), dir_ + "/Velora/shaders/0000000000000001_VSFull.cso");
  // Source and name both count; a changed comment byte gives a new key.
  std::string source(BeautyShaderSource());
  std::string edited = source;
  // Flipping the low bit of one byte just after the first "//" must change the key, while an
  // untouched copy of the source keeps it.
  edited[edited.find("//") + 3] ^= 1;
  EXPECT_EQ(platform::ShaderCacheKey(source, "PSComp"), platform::ShaderCacheKey(BeautyShaderSource(), "PSComp"));
  EXPECT_NE(platform::ShaderCacheKey(edited, "PSComp"), platform::ShaderCacheKey(source, "PSComp"));
  EXPECT_NE(platform::ShaderCacheKey(source, "PSBlurH"), platform::ShaderCacheKey(source, "PSBlurV"));
}

// Each of the five entry points compiles on a miss to SPIR-V and leaves a file holding exactly the
// returned code, giving five files. Overwriting PSComp's file with 12 bytes of 0xAB then shows
// that a hit returns the file as it is, even though it is not valid code.
TEST_F(ShaderCacheTest, MissCompilesAndStoresThenHitReadsTheFile) {
  const char* entries[][2] = {
      {"VSFull", "vs_5_0"}, {"PSDown", "ps_5_0"}, {"PSBlurH", "ps_5_0"}, {"PSBlurV", "ps_5_0"}, {"PSComp", "ps_5_0"}};
  for (const auto& e : entries) {
    std::vector<uint8_t> code;
    std::string error;
    ASSERT_TRUE(LoadShader(e[0], e[1], &code, &error)) << e[0] << ": " << error;
    EXPECT_TRUE(IsSpirv(code)) << e[0];
    EXPECT_EQ(ReadAll(PathOf(e[0])), code) << "stored whole, no header: " << e[0];
    EXPECT_EQ(error, "");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/Velora/shaders"), fs::directory_iterator{}), 5);

  // A hit hands over the file's bytes unchanged, without compiling.
  WriteBytes(PathOf("PSComp"), 12, 0xAB);
  std::vector<uint8_t> code;
  std::string error;
  ASSERT_TRUE(LoadShader("PSComp", "ps_5_0", &code, &error));
  EXPECT_EQ(code, std::vector<uint8_t>(12, 0xAB));
}

TEST_F(ShaderCacheTest, FileSizesOutsideTheLimitsAreMisses) {
  struct Case {
    size_t size;
    bool read;
  } cases[] = {{0, false}, {1, true}, {platform::kShaderCacheMaxFileBytes, true}, {platform::kShaderCacheMaxFileBytes + 1, false}};
  std::string path = PathOf("PSDown");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    fs::create_directories(dir_ + "/Velora/shaders");
    WriteBytes(path, c.size, 0x5A);
    std::vector<uint8_t> code;
    std::string error;
    ASSERT_TRUE(LoadShader("PSDown", "ps_5_0", &code, &error));
    if (c.read) {
      EXPECT_EQ(code.size(), c.size);
    } else {
      EXPECT_TRUE(IsSpirv(code)) << "compiled";
      EXPECT_EQ(ReadAll(path), code) << "and the file replaced";
    }
  }
}

// A syntax error returns false, and error starts with the entry name and separator followed by the
// compiler's message. No cache file exists under the broken source's key.
TEST_F(ShaderCacheTest, CompileFailureTextAndNothingStored) {
  const std::string broken = "float4 PSDown( : SV_TARGET { return 1; }";
  std::vector<uint8_t> code;
  std::string error = "untouched";
  EXPECT_FALSE(LoadShaderFromSource(broken, "PSDown", "ps_5_0", &code, &error));
  EXPECT_EQ(error.rfind("PSDown 编译失败：", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("PSDown 编译失败：").size()) << "the compiler's message follows";
  EXPECT_FALSE(fs::exists(platform::ShaderCachePath(platform::ShaderCacheKey(broken, "PSDown"), "PSDown")));
}

TEST_F(ShaderCacheTest, UnwritableFolderStillCompiles) {
  // A file where the folder should be: nothing can be stored or read.
  WriteBytes(dir_ + "/Velora/shaders", 3, 0);
  std::vector<uint8_t> code;
  std::string error;
  EXPECT_TRUE(LoadShader("VSFull", "vs_5_0", &code, &error)) << error;
  EXPECT_TRUE(IsSpirv(code));
}

// 300 ASCII characters are cut to 255 bytes. 300 three-byte characters are cut to 255 whole
// characters, which is 765 bytes, and a one-character message is kept whole.
TEST(ErrorText, CutAt255CharactersOnACharacterBoundary) {
  std::string text;
  SetErrorText(&text, std::string(300, 'a'));
  EXPECT_EQ(text, std::string(255, 'a'));
  std::string chinese;
  for (int i = 0; i < 300; ++i) chinese += "编";
  SetErrorText(&text, chinese);
  EXPECT_EQ(text.size(), 255u * 3);
  SetErrorText(&text, "短");
  EXPECT_EQ(text, "短");
}

}  // namespace

}  // namespace gpu
