/*
 * Scans SPIR-V words for the first entry point, or runs the Khronos validator for Vulkan 1.1. Both
 * functions copy the bytes into a word vector first, so every word is read aligned whatever the
 * caller's buffer is.
 */
#include "platform/gfx/spirv.h"

#include <spirv-tools/libspirv.hpp>

#include <cstring>
#include <vector>

namespace gfx {

namespace {
constexpr uint32_t kSpirvMagic = 0x07230203;
constexpr size_t kHeaderWords = 5;
constexpr uint32_t kOpEntryPoint = 15;
}  // namespace

bool SpirvEntryPoint(const void* code, size_t size, std::string* name, uint32_t* model) {
  if (!code || size % 4 != 0 || size < kHeaderWords * 4) return false;
  size_t count = size / 4;
  std::vector<uint32_t> words(count);
  std::memcpy(words.data(), code, size);
  if (words[0] != kSpirvMagic) return false;
  for (size_t i = kHeaderWords; i < count;) {
    uint32_t opcode = words[i] & 0xFFFF;
    uint32_t length = words[i] >> 16;
    // An instruction's first word holds its word count in the high half. A count of zero would
    // never advance the loop, and an overrun would read past the end, so both are rejected.
    if (length == 0 || i + length > count) return false;
    if (opcode == kOpEntryPoint && length >= 4) {
      // Operands: execution model, function id, then the name as a
      // NUL-terminated string packed into the remaining words.
      const char* text = reinterpret_cast<const char*>(&words[i + 3]);
      // A five-word entry point leaves words 3 and 4, 8 bytes, for the name. With no NUL among
      // them the module is rejected, so at most 7 characters pass.
      size_t maxChars = (length - 3) * 4;
      size_t n = strnlen(text, maxChars);
      if (n == maxChars) return false;
      *model = words[i + 1];
      name->assign(text, n);
      return true;
    }
    i += length;
  }
  return false;
}

bool SpirvValid(const void* code, size_t size) {
  if (!code || size % 4 != 0 || size < kHeaderWords * 4) return false;
  std::vector<uint32_t> words(size / 4);
  std::memcpy(words.data(), code, size);
  // Without a message consumer the validator stays silent.
  spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_1);
  return tools.Validate(words.data(), words.size(), spvtools::ValidatorOptions());
}

}  // namespace gfx
