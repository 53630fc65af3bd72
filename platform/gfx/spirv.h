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

}  // namespace gfx
