// The compiled code of the Vulkan video processor's compute shaders
// (video.hlsl), kept in the program's compiled-shader folder like the beauty
// filter's: <local app data>/Velora/shaders/<key>_<entry>.cso, the key being
// the same 64-bit FNV-1a hash of the source text and the entry name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hresult.h"

namespace gfx::vulkan {

uint64_t VideoShaderCacheKey(const char* source, size_t length, const char* entry);

// From the cache file when it holds 1 .. kMaxCachedShaderBytes bytes; else
// compiled (cs_5_0) and stored, store failures ignored. On a compile
// failure returns its code with the compiler's message in error.
HRESULT LoadVideoShader(const char* entry, std::vector<uint8_t>* code, std::string* error);

}  // namespace gfx::vulkan
