// Rules every backend applies the same way to what callers ask for:
// which descriptions, usages and maps are valid, and what the video
// processor accepts, so that both backends refuse the same calls.
#pragma once

#include <cstdint>

#include "platform/gfx/gfx.h"

namespace gfx {

bool IsRgbFormat(Format format);
bool IsYuvFormat(Format format);

// VideoProcessorFormatSupport bits of a format (0 for an unknown one).
uint32_t VideoFormatSupport(Format format);

HRESULT CheckUsage(Usage usage, uint32_t bindFlags, uint32_t cpuAccessFlags);
// maxSize: the largest width or height the backend makes.
HRESULT CheckTextureDesc(const TextureDesc& desc, uint32_t maxSize);
bool MapAllowed(Usage usage, uint32_t cpuAccessFlags, MapType type);

}  // namespace gfx
