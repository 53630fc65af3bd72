/*
 * Loads compiled shader code through the platform cache, compiling HLSL on a miss. A failure
 * becomes the pipeline's error text: the entry name followed by the compiler's messages, or by the
 * HRESULT as eight hex digits when the compiler gave none. SetErrorText cuts the result to its
 * length limit.
 */
#include "gpu/shader_cache.h"

#include <cstdio>

#include "gpu/beauty_shader.h"
#include "gpu/error_text.h"
#include "platform/gfx/compiler.h"

namespace gpu {

bool LoadShader(const char* entry, const char* profile, std::vector<uint8_t>* code, std::string* errorText,
                platform::ShaderOrigin* origin) {
  return LoadShaderFromSource(BeautyShaderSource(), entry, profile, code, errorText, origin);
}

bool LoadShaderFromSource(std::string_view source, const char* entry, const char* profile,
                          std::vector<uint8_t>* code, std::string* errorText, platform::ShaderOrigin* origin) {
  std::string errors;
  HRESULT hr = platform::LoadCachedShader(source, entry, profile, gfx::CompileHlsl, code, &errors, origin);
  if (SUCCEEDED(hr)) return true;
  if (errors.empty()) {
    char text[32];
    std::snprintf(text, sizeof text, " 编译失败 hr=0x%08X", static_cast<unsigned>(hr));
    SetErrorText(errorText, entry + std::string(text));
  } else {
    SetErrorText(errorText, entry + std::string(" 编译失败：") + errors);
  }
  return false;
}

}  // namespace gpu
