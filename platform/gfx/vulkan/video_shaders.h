// The compiled code of the Vulkan video processor's compute shaders
// (video.hlsl), through the program's compiled-shader cache like the beauty
// filter's (platform/shader_cache.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hresult.h"

namespace gfx::vulkan {

// From the cache file when it has an accepted size; else compiled (cs_5_0)
// and stored, store failures ignored. On a compile failure returns its code
// with the compiler's message in error.
HRESULT LoadVideoShader(const char* entry, std::vector<uint8_t>* code, std::string* error);

}  // namespace gfx::vulkan
