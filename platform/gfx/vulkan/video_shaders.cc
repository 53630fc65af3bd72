/*
 * Hands the embedded video HLSL source, one entry point and the cs_5_0 profile to the program's
 * shader cache, with CompileHlsl as its compiler.
 */
#include "platform/gfx/vulkan/video_shaders.h"

#include <string_view>

#include "platform/gfx/compiler.h"
#include "platform/shader_cache.h"

extern const unsigned char kVideoHlsl[];
extern const size_t kVideoHlsl_size;

namespace gfx::vulkan {

HRESULT LoadVideoShader(const char* entry, std::vector<uint8_t>* code, std::string* error) {
  const std::string_view source(reinterpret_cast<const char*>(kVideoHlsl), kVideoHlsl_size);
  return platform::LoadCachedShader(source, entry, "cs_5_0", CompileHlsl, code, error);
}

}  // namespace gfx::vulkan
