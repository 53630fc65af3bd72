// The compiled-shader cache: the compiled code of each of the beauty
// shader's entry points, kept in files in the per-user data folder so that
// start-up compiles only once per shader text and machine. Every program
// using the pipeline shares it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The compiled code of an entry point of the beauty shader: read from the
// cache, or compiled ("vs_5_0" / "ps_5_0") and stored. On a compile failure
// returns false with the failure in errorText (cut to 255 characters);
// errorText is not touched otherwise.
bool LoadShader(const char* entry, const char* profile, std::vector<uint8_t>* code, std::string* errorText);

// The same for any source text (tests use their own).
bool LoadShaderFromSource(std::string_view source, const char* entry, const char* profile,
                          std::vector<uint8_t>* code, std::string* errorText);
