/*
 * Tests the shader cache against a fake compiler that counts its calls. SetUp points LOCALAPPDATA
 * at a fresh temporary folder, and the tests expect the cache files under its Velora/shaders
 * folder. The tests cover four cases: a miss that compiles and stores, a hit that reads back,
 * removal, and a failed compile that stores nothing. They also cover several processes storing one
 * entry at once, a symlink at the temporary name, and the sweep of stale temporary files.
 */
#include "platform/shader_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace platform {

namespace {

namespace fs = std::filesystem;

// Large enough that a store takes many write calls, so that two processes
// storing the same entry overlap.
constexpr size_t kFakeCodeBytes = 2 * 1024 * 1024;

std::vector<uint8_t> FakeCode(const char* entry) {
  std::vector<uint8_t> code(kFakeCodeBytes);
  // The bytes depend on the index and on the entry's first letter, so a store of one entry can be
  // told apart from a store of another.
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 131 + entry[0]);
  return code;
}

// Reset in SetUp; a load served from the cache must leave it unchanged.
int gCompiles = 0;

HRESULT FakeCompile(const char*, size_t, const char* entry, const char*, std::vector<uint8_t>* code,
                    std::string* errors) {
  ++gCompiles;
  // The entry "Broken" always fails, so a test can check that the error text comes through and
  // that nothing gets stored.
  if (std::string(entry) == "Broken") {
    *errors = "Broken: no such entry";
    return E_FAIL;
  }
  *code = FakeCode(entry);
  return S_OK;
}

std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened reads as an empty vector. The concurrency test relies on that to
  // tell "absent" apart from "partial".
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

class PlatformShaderCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velora_shadercache_XXXXXX";
    // mkdtemp rewrites the X's of tmpl in place. An ASSERT failure here ends SetUp before the
    // environment is changed.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("LOCALAPPDATA", dir_.c_str(), 1);
    gCompiles = 0;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The exact path the cache uses for this entry of kSource, so tests can check the file without
  // walking the folder.
  std::string PathOf(const char* entry) const { return ShaderCachePath(ShaderCacheKey(kSource, entry), entry); }
  HRESULT Load(const char* entry, std::vector<uint8_t>* code, ShaderOrigin* origin = nullptr) {
    std::string errors;
    // The error text is dropped here; the test that needs it calls LoadCachedShader itself.
    return LoadCachedShader(kSource, entry, "ps_5_0", FakeCompile, code, &errors, origin);
  }
  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> names;
    // directory_iterator throws if the shaders folder does not exist, so call this only after
    // something created it.
    for (const auto& e : fs::directory_iterator(dir_ / "Velora" / "shaders")) names.push_back(e.path().filename());
    return names;
  }

  static constexpr const char* kSource = "float4 PSMain() : SV_TARGET { return 1; }";
  fs::path dir_;
};

TEST_F(PlatformShaderCacheTest, MissCompilesAndStoresHitReadsAndRemoveForgets) {
  std::vector<uint8_t> code;
  // Preset to the opposite value, so the check below proves that Load wrote origin.
  ShaderOrigin origin = ShaderOrigin::kCacheFile;
  ASSERT_EQ(Load("PSMain", &code, &origin), S_OK);
  EXPECT_EQ(origin, ShaderOrigin::kCompiled);
  EXPECT_EQ(ReadAll(PathOf("PSMain")), code);
  // The final file must be the only entry, with no temporary left beside it.
  EXPECT_EQ(CacheFiles().size(), 1u) << "no temporary file left";

  ASSERT_EQ(Load("PSMain", &code, &origin), S_OK);
  EXPECT_EQ(origin, ShaderOrigin::kCacheFile);
  // The second load came from the file, so the compile count stays at 1.
  EXPECT_EQ(gCompiles, 1);

  RemoveCachedShader(kSource, "PSMain");
  EXPECT_FALSE(fs::exists(PathOf("PSMain")));
  ASSERT_EQ(Load("PSMain", &code, &origin), S_OK);
  EXPECT_EQ(origin, ShaderOrigin::kCompiled);

  std::string errors;
  EXPECT_EQ(LoadCachedShader(kSource, "Broken", "ps_5_0", FakeCompile, &code, &errors), E_FAIL);
  EXPECT_EQ(errors, "Broken: no such entry");
  // A failed compile leaves no cache file for that entry.
  EXPECT_FALSE(fs::exists(PathOf("Broken")));
}

// Processes that find the same entry missing at the same moment all store
// it; whatever any of them reads back is a whole file, never a mix.
TEST_F(PlatformShaderCacheTest, ProcessesStoringTheSameEntryAtOnceNeverLeaveAPartialFile) {
  constexpr int kProcesses = 3;
  constexpr int kRounds = 25;
  // Computed before fork, so every child uses the same path.
  const std::string path = PathOf("PSMain");
  const std::vector<uint8_t> expected = FakeCode("PSMain");
  pid_t children[kProcesses];
  for (pid_t& child : children) {
    child = fork();
    // In the parent, a failed fork ends the test here.
    ASSERT_GE(child, 0);
    if (child == 0) {
      int bad = 0;
      for (int round = 0; round < kRounds; ++round) {
        // Deleting the file each round makes every process miss and store at about the same time.
        // An unlink that fails because the file is already gone is harmless.
        unlink(path.c_str());
        std::vector<uint8_t> code;
        if (Load("PSMain", &code) != S_OK || code != expected) ++bad;
        std::vector<uint8_t> stored = ReadAll(path);
        // Empty means another child just unlinked the file. Any content that is present must be
        // the whole expected code.
        if (!stored.empty() && stored != expected) ++bad;
      }
      // _exit keeps the child from returning into the loop, which would fork again, and from
      // running the fixture's TearDown on the shared folder.
      _exit(bad == 0 ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process read a partial cache file";
  }
  std::vector<uint8_t> code;
  ShaderOrigin origin = ShaderOrigin::kCompiled;
  ASSERT_EQ(Load("PSMain", &code, &origin), S_OK);
  EXPECT_EQ(code, expected);
  // No file whose name contains ".tmp" may survive the concurrent stores.
  for (const std::string& name : CacheFiles()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(PlatformShaderCacheTest, LinkAtTheOldTemporaryNameIsNotFollowed) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  fs::create_directories(dir_ / "Velora" / "shaders");
  // A symlink to the victim sits at the entry's path plus ".tmp"; the store must not write through
  // it.
  fs::create_symlink(victim, PathOf("PSMain") + ".tmp");
  std::vector<uint8_t> code;
  ASSERT_EQ(Load("PSMain", &code), S_OK);
  // The victim keeps its bytes, so the load never wrote through the link.
  EXPECT_EQ(ReadAll(victim), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  EXPECT_EQ(ReadAll(PathOf("PSMain")), code);
}

TEST_F(PlatformShaderCacheTest, StaleTemporaryFilesAreRemoved) {
  const fs::path shaders = dir_ / "Velora" / "shaders";
  fs::create_directories(shaders);
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  const std::string base = "0123456789abcdef_PSComp.cso";
  // Three shapes of stale temporary name, each beside a real cache file of the same base name.
  for (const std::string& stale : {base + ".tmp", base + ".tmp1234", base + ".tmp.Ab12Cd"})
    std::ofstream(shaders / stale) << "half";
  // The sweep must remove the link itself without touching its target.
  fs::create_symlink(victim, shaders / (base + ".tmp.link"));
  std::ofstream(shaders / base) << "kept";
  std::ofstream(shaders / "notes.txt") << "kept";

  RemoveStaleShaderCacheTemps();
  std::vector<std::string> left = CacheFiles();
  std::sort(left.begin(), left.end());
  // Only the real cache file and the unrelated file remain.
  EXPECT_EQ(left, (std::vector<std::string>{base, "notes.txt"}));
  EXPECT_TRUE(fs::exists(victim));
}

}  // namespace

}  // namespace platform
