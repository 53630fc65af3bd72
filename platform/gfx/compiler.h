// The HLSL compiler of the GPU layer: HLSL source text, entry point and
// profile in, SPIR-V out (glslang's HLSL front-end). This is what the
// program calls D3DCompile; the bytes are what the compiled-shader cache
// stores and what Device::Create*Shader takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hresult.h"

namespace gfx {

// Where HLSL registers land as Vulkan bindings (descriptor set 0): each
// resource class gets its own range, so b0, t0 and s0 do not collide.
constexpr uint32_t kBindingBaseConstantBuffer = 0;  // bN -> N
constexpr uint32_t kBindingBaseTexture = 16;        // tN -> 16 + N
constexpr uint32_t kBindingBaseSampler = 32;        // sN -> 32 + N
constexpr uint32_t kBindingBaseUav = 48;            // uN -> 48 + N

// Compiles one entry point. profile: "vs_5_0", "ps_5_0" or "cs_5_0" (other
// shader-model versions of these stages are accepted alike). Vertex shaders
// get Y inverted (Direct3D clip space onto Vulkan's); everything targets
// Vulkan 1.1 / SPIR-V 1.3. On success code holds the SPIR-V bytes. On failure
// returns E_FAIL (source errors, with the compiler's message in errors) or
// E_INVALIDARG (unknown profile, empty entry, message in errors).
HRESULT CompileHlsl(const char* source, size_t length, const char* entry, const char* profile,
                    std::vector<uint8_t>* code, std::string* errors);

}  // namespace gfx
