// The beauty shader's HLSL source text, embedded from beauty.hlsl at build
// time byte for byte (its bytes are part of the shader cache key).
#pragma once

#include <string_view>

namespace gpu {

std::string_view BeautyShaderSource();

}  // namespace gpu
