#include "gpu/shader_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "diag/applog.h"
#include "gpu/beauty_shader.h"
#include "gpu/error_text.h"
#include "platform/folders.h"
#include "platform/gfx/compiler.h"

namespace {

constexpr uint64_t kKeyStart = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
// The file name part is formatted into a buffer of this many characters.
constexpr size_t kCacheNameChars = 64;

// The whole file when its size is accepted and it reads completely.
bool ReadCacheFile(const std::string& path, std::vector<uint8_t>* code) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kShaderCacheMinFileBytes) &&
            st.st_size <= static_cast<off_t>(kShaderCacheMaxFileBytes);
  if (ok) {
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == bytes.size();
    if (ok) code->swap(bytes);
  }
  close(fd);
  return ok;
}

// Stores through a temporary file and a rename, so that another process
// never reads a half-written file (the exclusive open of the original
// design had the same effect). Failures are ignored: the next start
// compiles again.
void StoreCacheFile(const std::string& path, const std::vector<uint8_t>& code) {
  std::string temp = path + ".tmp" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t put = 0;
  while (put < code.size()) {
    ssize_t n = write(fd, code.data() + put, code.size() - put);
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  bool ok = close(fd) == 0 && put == code.size();
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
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
  std::snprintf(name, sizeof name, "/shaders/%016" PRIx64 "_%s.cso", key, entry);
  return AppDataDir() + name;
}

bool LoadShader(const char* entry, const char* profile, std::vector<uint8_t>* code, std::string* errorText) {
  return LoadShaderFromSource(BeautyShaderSource(), entry, profile, code, errorText);
}

bool LoadShaderFromSource(std::string_view source, const char* entry, const char* profile,
                          std::vector<uint8_t>* code, std::string* errorText) {
  uint64_t key = ShaderCacheKey(source, entry);
  MakeDir(ShaderCacheDir());
  std::string path = ShaderCachePath(key, entry);
  if (ReadCacheFile(path, code)) return true;

  std::string errors;
  HRESULT hr = gfx::CompileHlsl(source.data(), source.size(), entry, profile, code, &errors);
  if (FAILED(hr)) {
    if (errors.empty()) {
      char code[32];
      std::snprintf(code, sizeof code, " 编译失败 hr=0x%08X", static_cast<unsigned>(hr));
      SetErrorText(errorText, entry + std::string(code));
    } else {
      SetErrorText(errorText, entry + std::string(" 编译失败：") + errors);
    }
    return false;
  }
  StoreCacheFile(path, *code);
  return true;
}
