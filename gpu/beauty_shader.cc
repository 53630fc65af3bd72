/*
 * Returns the embedded HLSL bytes as text, using the stored size rather than a terminator.
 */
#include "gpu/beauty_shader.h"

#include <cstddef>

extern const unsigned char kBeautyHlsl[];
extern const size_t kBeautyHlsl_size;

namespace gpu {

std::string_view BeautyShaderSource() {
  return std::string_view(reinterpret_cast<const char*>(kBeautyHlsl), kBeautyHlsl_size);
}

}  // namespace gpu
