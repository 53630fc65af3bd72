#include "platform/shader_cache.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/folders.h"

namespace platform {

namespace {

constexpr uint64_t kKeyStart = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
// The file name part is formatted into a buffer of this many characters.
constexpr size_t kCacheNameChars = 64;
constexpr char kCacheFileExtension[] = ".cso";

bool ReadCacheFile(const std::string& path, std::vector<uint8_t>* code) {
  std::string bytes;
  if (!ReadWholeFile(path, kShaderCacheMaxFileBytes, &bytes) || bytes.size() < kShaderCacheMinFileBytes)
    return false;
  code->assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace

uint64_t ShaderCacheKey(std::string_view source, std::string_view entry) {
  uint64_t h = kKeyStart;
  for (unsigned char b : source) h = (h ^ b) * kFnvPrime;
  for (unsigned char b : entry) h = (h ^ b) * kFnvPrime;
  return h;
}

std::string ShaderCacheDir() { return AppDataDir() + "/shaders"; }

std::string ShaderCachePath(uint64_t key, const char* entry) {
  char name[kCacheNameChars];
  std::snprintf(name, sizeof name, "/shaders/%016" PRIx64 "_%s%s", key, entry, kCacheFileExtension);
  return AppDataDir() + name;
}

HRESULT LoadCachedShader(std::string_view source, const char* entry, const char* profile, ShaderCompiler compile,
                         std::vector<uint8_t>* code, std::string* compileErrors, ShaderOrigin* origin) {
  MakeDir(ShaderCacheDir());
  const std::string path = ShaderCachePath(ShaderCacheKey(source, entry), entry);
  if (ReadCacheFile(path, code)) {
    if (origin) *origin = ShaderOrigin::kCacheFile;
    return S_OK;
  }
  if (origin) *origin = ShaderOrigin::kCompiled;
  HRESULT hr = compile(source.data(), source.size(), entry, profile, code, compileErrors);
  // A unique temporary name: processes storing the same entry at once never
  // write into one file, and the rename makes either's whole file the entry.
  if (SUCCEEDED(hr))
    WriteFileAtomically(path, std::string_view(reinterpret_cast<const char*>(code->data()), code->size()));
  return hr;
}

void RemoveCachedShader(std::string_view source, const char* entry) {
  std::error_code ec;
  std::filesystem::remove(ShaderCachePath(ShaderCacheKey(source, entry), entry), ec);
}

void RemoveStaleShaderCacheTemps() {
  const std::string tempMark = std::string(kCacheFileExtension) + kTempFileSuffix;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(ShaderCacheDir(), ec)) {
    // Also the ".cso.tmp" and ".cso.tmp<pid>" names of earlier versions.
    if (e.path().filename().string().find(tempMark) == std::string::npos) continue;
    std::error_code removeError;
    std::filesystem::remove(e.path(), removeError);  // a link itself, never its target
  }
}

}  // namespace platform
