/*
 * Validation rules shared by the backends: format classes, which formats the video processor reads
 * and writes, and which usage, binding, CPU-access and map combinations are accepted.
 * CheckTextureDesc runs the size, format and evenness checks, then hands the usage check to
 * CheckUsage. MapAllowed is the matching check at Map time.
 */
#include "platform/gfx/rules.h"

namespace gfx {

bool IsRgbFormat(Format f) {
  return f == FORMAT_B8G8R8A8_UNORM || f == FORMAT_B8G8R8X8_UNORM || f == FORMAT_R8G8B8A8_UNORM;
}

bool IsYuvFormat(Format f) { return f == FORMAT_NV12 || f == FORMAT_YUY2; }

uint32_t VideoFormatSupport(Format f) {
  switch (f) {
    case FORMAT_NV12:
    case FORMAT_B8G8R8A8_UNORM:
    case FORMAT_R8G8B8A8_UNORM:
      return VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT | VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT;
    case FORMAT_YUY2:
    case FORMAT_B8G8R8X8_UNORM:
      return VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT;
    default:
      return 0;
  }
}

HRESULT CheckUsage(Usage usage, uint32_t bind, uint32_t cpu) {
  switch (usage) {
    case USAGE_DEFAULT:
      return cpu == 0 ? S_OK : E_INVALIDARG;
    case USAGE_DYNAMIC:
      // Dynamic needs exactly the write flag, so write plus read is refused. A dynamic resource
      // may not be a render target.
      return cpu == CPU_ACCESS_WRITE && !(bind & BIND_RENDER_TARGET) ? S_OK : E_INVALIDARG;
    case USAGE_STAGING:
      // Staging is never bound and needs some CPU access. For example, staging with
      // BIND_SHADER_RESOURCE gives E_INVALIDARG.
      return bind == 0 && cpu != 0 ? S_OK : E_INVALIDARG;
  }
  return E_INVALIDARG;
}

HRESULT CheckTextureDesc(const TextureDesc& d, uint32_t maxSize) {
  if (d.width == 0 || d.height == 0 || d.width > maxSize || d.height > maxSize) return E_INVALIDARG;
  if (d.mipLevels != 1 || d.arraySize != 1 || d.sampleCount != 1) return E_INVALIDARG;
  if (!IsRgbFormat(d.format) && !IsYuvFormat(d.format)) return E_INVALIDARG;
  // Both YUV formats share chroma across horizontal pixel pairs, and NV12 across vertical pairs
  // too. So 1281x720 YUY2 and 1280x721 NV12 are both refused.
  if (IsYuvFormat(d.format) && d.width % 2 != 0) return E_INVALIDARG;
  if (d.format == FORMAT_NV12 && d.height % 2 != 0) return E_INVALIDARG;
  if (d.bindFlags & BIND_CONSTANT_BUFFER) return E_INVALIDARG;
  return CheckUsage(d.usage, d.bindFlags, d.cpuAccessFlags);
}

bool MapAllowed(Usage usage, uint32_t cpu, MapType type) {
  if (usage == USAGE_DYNAMIC) return type == MAP_WRITE_DISCARD && (cpu & CPU_ACCESS_WRITE);
  if (usage != USAGE_STAGING) return false;
  switch (type) {
    case MAP_READ:
      return cpu & CPU_ACCESS_READ;
    case MAP_WRITE:
      return cpu & CPU_ACCESS_WRITE;
    case MAP_READ_WRITE:
      return (cpu & CPU_ACCESS_READ) && (cpu & CPU_ACCESS_WRITE);
    default:
      return false;
  }
}

}  // namespace gfx
