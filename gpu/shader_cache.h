// The beauty shader's entry points through the compiled-shader cache
// (platform/shader_cache.h): what the pipeline's Init calls, with the
// pipeline's own failure texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shader_cache.h"

namespace gpu {

// The compiled code of an entry point of the beauty shader: read from the
// cache, or compiled ("vs_5_0" / "ps_5_0") and stored. On a compile failure
// returns false with the failure in errorText (cut to 255 characters);
// errorText is not touched otherwise. *origin tells a cache hit from a
// compile.
bool LoadShader(const char* entry, const char* profile, std::vector<uint8_t>* code, std::string* errorText,
                platform::ShaderOrigin* origin = nullptr);

// The same for any source text (tests use their own).
bool LoadShaderFromSource(std::string_view source, const char* entry, const char* profile,
                          std::vector<uint8_t>* code, std::string* errorText, platform::ShaderOrigin* origin = nullptr);

}  // namespace gpu
