// The compiled-shader cache: the compiled code of shader entry points, kept
// in files of the per-user data folder so that each shader text is compiled
// once per machine. The beauty filter and the GPU layer's video shaders use
// the same folder, key and file handling; every program shares it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hresult.h"

namespace platform {

// Accepted cache file sizes; anything else counts as a miss.
constexpr size_t kShaderCacheMinFileBytes = 1;
constexpr size_t kShaderCacheMaxFileBytes = 4194303;  // 0x3FFFFF

// 64-bit FNV-1a over the source text's bytes, then the entry point's, from
// the start value 0x14650FB0739D0383. Compiler, profile and flags are not
// part of it: a change of those reuses the old files.
uint64_t ShaderCacheKey(std::string_view source, std::string_view entry);

// AppDataDir() + "/shaders".
std::string ShaderCacheDir();

// AppDataDir() + "/shaders/" + 16 lower-case hex digits of the key + "_" +
// entry + ".cso".
std::string ShaderCachePath(uint64_t key, const char* entry);

// The compiler the cache calls on a miss (the GPU layer's CompileHlsl).
using ShaderCompiler = HRESULT (*)(const char* source, size_t length, const char* entry, const char* profile,
                                   std::vector<uint8_t>* code, std::string* errors);

// How LoadCachedShader came by the code.
enum class ShaderOrigin { kCacheFile, kCompiled };

// The compiled code of entry in source: the cache file's bytes unchanged
// when it has an accepted size, else compiled for profile and stored
// (replacing the file atomically; store failures are ignored, the next
// start compiles again). A compile failure returns the compiler's result
// with its message in *compileErrors. *origin (when given) tells a hit from
// a compile, so that a caller whose device refuses cached code can remove
// the file and compile once more.
HRESULT LoadCachedShader(std::string_view source, const char* entry, const char* profile, ShaderCompiler compile,
                         std::vector<uint8_t>* code, std::string* compileErrors, ShaderOrigin* origin = nullptr);

// Removes the cache file of entry in source (a damaged one), if any.
void RemoveCachedShader(std::string_view source, const char* entry);

// Removes the temporary files that writers which crashed mid-store left in
// the cache folder.
void RemoveStaleShaderCacheTemps();

}  // namespace platform
