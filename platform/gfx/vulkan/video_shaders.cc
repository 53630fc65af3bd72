#include "platform/gfx/vulkan/video_shaders.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/folders.h"
#include "platform/gfx/compiler.h"

extern const unsigned char kVideoHlsl[];
extern const size_t kVideoHlsl_size;

namespace gfx::vulkan {

namespace {

constexpr uint64_t kKeyStart = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr long kMaxCachedShaderBytes = 0x3FFFFF;

std::string CacheFolder() {
  std::string folder = LocalAppDataDir() + "/Velora";
  MakeDir(folder);
  folder += "/shaders";
  MakeDir(folder);
  return folder;
}

bool ReadCacheFile(const std::string& path, std::vector<uint8_t>* code) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool ok = false;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    long size = std::ftell(f);
    if (size >= 1 && size <= kMaxCachedShaderBytes && std::fseek(f, 0, SEEK_SET) == 0) {
      code->resize(static_cast<size_t>(size));
      ok = std::fread(code->data(), 1, code->size(), f) == code->size();
    }
  }
  std::fclose(f);
  return ok;
}

void WriteCacheFile(const std::string& path, const std::vector<uint8_t>& code) {
  // Written under a temporary name and moved into place, so that another
  // process never reads a half-written file.
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return;
  bool ok = std::fwrite(code.data(), 1, code.size(), f) == code.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) std::remove(tmp.c_str());
}

}  // namespace

uint64_t VideoShaderCacheKey(const char* source, size_t length, const char* entry) {
  uint64_t h = kKeyStart;
  for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<unsigned char>(source[i])) * kFnvPrime;
  for (const char* p = entry; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * kFnvPrime;
  return h;
}

HRESULT LoadVideoShader(const char* entry, std::vector<uint8_t>* code, std::string* error) {
  const char* source = reinterpret_cast<const char*>(kVideoHlsl);
  char name[64];
  std::snprintf(name, sizeof name, "/%016" PRIx64 "_%s.cso",
                VideoShaderCacheKey(source, kVideoHlsl_size, entry), entry);
  std::string path = CacheFolder() + name;
  if (ReadCacheFile(path, code)) return S_OK;
  HRESULT hr = CompileHlsl(source, kVideoHlsl_size, entry, "cs_5_0", code, error);
  if (SUCCEEDED(hr)) WriteCacheFile(path, *code);
  return hr;
}

}  // namespace gfx::vulkan
