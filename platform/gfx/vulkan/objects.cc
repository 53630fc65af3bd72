/*
 * Describes how each texture format is laid out as Vulkan image planes, and finds each plane's
 * place in a linear copy. The VTexture constructor stores the plane layout with the copy's pitch
 * and row count. Region later reads them to build buffer–image copies, and the destructor frees
 * the images and the linear copy through the core.
 */
#include "platform/gfx/vulkan/objects.h"

namespace gfx::vulkan {

namespace {

VkFormat VkFormatOf(Format f) {
  switch (f) {
    case FORMAT_R8G8B8A8_UNORM:
      return VK_FORMAT_R8G8B8A8_UNORM;
    case FORMAT_B8G8R8A8_UNORM:
    case FORMAT_B8G8R8X8_UNORM:
      return VK_FORMAT_B8G8R8A8_UNORM;
    default:
      return VK_FORMAT_UNDEFINED;
  }
}

}  // namespace

uint32_t PlanesOf(const TextureDesc& d, PlaneLayout out[2]) {
  switch (d.format) {
    case FORMAT_NV12:
      out[0] = {VK_FORMAT_R8_UNORM, d.width, d.height, 1, 0};
      // Example: a 1920×1080 NV12 texture gives an R8 plane of 1920×1080 and an R8G8 plane of
      // 960×540 that starts at row 1080 of the linear copy.
      out[1] = {VK_FORMAT_R8G8_UNORM, d.width / 2, d.height / 2, 2, d.height};
      return 2;
    case FORMAT_YUY2:
      // Each RGBA8 texel holds two pixels, so a 640-wide texture is 320 texels wide.
      out[0] = {VK_FORMAT_R8G8B8A8_UNORM, d.width / 2, d.height, 4, 0};
      return 1;
    default:
      out[0] = {VkFormatOf(d.format), d.width, d.height, 4, 0};
      return 1;
  }
}

VTexture::VTexture(std::shared_ptr<Core> core, const TextureDesc& d)
    : BackendTexture(Backend::kVulkan, d), core_(std::move(core)) {
  planeCount = PlanesOf(d, planes);
  pitch = RowPitchOf(d);
  rows = MemoryRowsOf(d);
}

VTexture::~VTexture() {
  for (auto& img : images) core_->Destroy(&img);
  core_->Destroy(&linear);
}

VkBufferImageCopy VTexture::Region(uint32_t plane, uint32_t bufferPitch) const {
  VkBufferImageCopy r{};
  r.bufferOffset = static_cast<VkDeviceSize>(planes[plane].firstRow) * bufferPitch;
  // bufferRowLength counts texels, not bytes: a pitch of 1920 bytes over 2-byte chroma texels
  // gives 960.
  r.bufferRowLength = bufferPitch / planes[plane].texelBytes;
  r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  r.imageExtent = {planes[plane].width, planes[plane].height, 1};
  return r;
}

}  // namespace gfx::vulkan
