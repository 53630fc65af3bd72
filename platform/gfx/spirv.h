// Reading what the GPU layer needs from SPIR-V code without a full parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gfx {

// SPIR-V execution models of the stages the program uses.
constexpr uint32_t kSpirvModelVertex = 0;
constexpr uint32_t kSpirvModelFragment = 4;
constexpr uint32_t kSpirvModelGLCompute = 5;

// The first OpEntryPoint's name and execution model. False when the bytes
// are not well-formed SPIR-V or declare no entry point.
bool SpirvEntryPoint(const void* code, size_t size, std::string* name, uint32_t* model);

// Whether the bytes are a valid SPIR-V module for the Vulkan 1.1 environment
// the compiler targets, as the Khronos validator judges it. Compiled code
// read from a file may be damaged (cut short, bits flipped) and still look
// like SPIR-V at a glance; a driver given such code may crash at the first
// draw instead of failing when the shader is made.
bool SpirvValid(const void* code, size_t size);

}  // namespace gfx
