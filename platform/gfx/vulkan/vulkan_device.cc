/*
 * Implements device creation for the Vulkan backend. CreateVulkanDevice makes the shared Core,
 * then a VContext on it, and builds the VDevice only once the context has initialized. The device
 * turns descriptions into backend objects and hands each one core_, so they all share one Core.
 * Texture setup and view creation also go through the context. Failures come back as HRESULTs,
 * mapped from Vulkan results through FromVk or MakeModule's own mapping.
 */
#include "platform/gfx/vulkan/vulkan_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/gfx/front_end.h"
#include "platform/gfx/rules.h"
#include "platform/gfx/vulkan/context.h"
#include "platform/gfx/vulkan/objects.h"
#include "platform/gfx/vulkan/vk_core.h"

namespace gfx::vulkan {

namespace {

// Only WRAP, MIRROR and BORDER have their own Vulkan modes; every other value maps to
// clamp-to-edge.
VkSamplerAddressMode AddressMode(TextureAddressMode m) {
  switch (m) {
    case TEXTURE_ADDRESS_WRAP:
      return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case TEXTURE_ADDRESS_MIRROR:
      return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case TEXTURE_ADDRESS_BORDER:
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default:
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  }
}

// Each limit is the smaller of the program's cap and the device's own limit, so a device that
// allows less than the cap reports its own value.
DeviceLimits LimitsOf(const Core& core) {
  DeviceLimits limits;
  limits.maxTextureSize = std::min(kMaxTextureSize, core.properties.limits.maxImageDimension2D);
  limits.maxConstantBufferBytes = std::min(kMaxBufferBytes, core.properties.limits.maxUniformBufferRange);
  return limits;
}

// The device makes the objects; the front end has checked every argument.
class VDevice final : public DeviceFrontEnd {
 public:
  // The base class is initialized before the members, so LimitsOf(*core) reads core before it is
  // moved into core_.
  VDevice(std::shared_ptr<Core> core, Ref<VContext> context, bool video)
      : DeviceFrontEnd(Backend::kVulkan, video, LimitsOf(*core)), core_(std::move(core)), context_(std::move(context)) {}

  std::string Name() const override { return core_->name; }

 private:
  HRESULT MakeTexture2D(const TextureDesc& d, const SubresourceData* initial, Ref<Texture2D>* out) override {
    auto t = std::make_shared<VTexture>(core_, d);
    // The cast to 64 bits comes before the multiply, so pitch times rows cannot wrap at 32 bits;
    // this is the size of any linear buffer the texture gets.
    VkDeviceSize linearBytes = static_cast<VkDeviceSize>(t->pitch) * t->rows;
    HRESULT hr = S_OK;
    // Staging textures get only a linear buffer that can be copied to and from, and no image.
    if (d.usage == USAGE_STAGING) {
      hr = core_->MakeBuffer(linearBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true,
                             &t->linear);
    } else {
      VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
      // Only RGB formats may be sampled or rendered to; images of other formats are made only as
      // copy sources and destinations.
      if (IsRgbFormat(d.format) && (d.bindFlags & BIND_SHADER_RESOURCE)) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
      if (IsRgbFormat(d.format) && (d.bindFlags & BIND_RENDER_TARGET)) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
      // One image is made per plane, with that plane's format and size, and the loop stops at the
      // first failure.
      for (uint32_t p = 0; p < t->planeCount && SUCCEEDED(hr); ++p)
        hr = core_->MakeImage(t->planes[p].format, t->planes[p].width, t->planes[p].height, usage, &t->images[p]);
      // Dynamic textures also get a linear buffer of the same size, usable only as a copy source.
      if (SUCCEEDED(hr) && d.usage == USAGE_DYNAMIC)
        hr = core_->MakeBuffer(linearBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, &t->linear);
    }
    // The context fills the texture from initial; on any failure the new texture is dropped and
    // *out is left as it was.
    if (SUCCEEDED(hr)) hr = context_->InitTexture(t.get(), initial);
    if (FAILED(hr)) return hr;
    *out = t;
    return S_OK;
  }

  HRESULT MakeBuffer(const BufferDesc& d, const SubresourceData* initial, Ref<Buffer>* out) override {
    // Once the context reports a failed state, buffer creation is refused before anything is
    // allocated.
    if (FAILED(context_->FailedState())) return DXGI_ERROR_DEVICE_REMOVED;
    // Each version is the byte width rounded up to the device's uniform offset alignment, so every
    // version starts on an allowed offset; for example, 100 bytes with an alignment of 256 gives a
    // stride of 256.
    uint32_t stride = AlignUp(d.byteWidth,
                              static_cast<uint32_t>(core_->properties.limits.minUniformBufferOffsetAlignment));
    uint32_t versions = d.usage == USAGE_STAGING ? 1 : kBufferVersions;
    VkBuf buf;
    HRESULT hr = core_->MakeBuffer(static_cast<VkDeviceSize>(stride) * versions, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                   true, &buf);
    if (FAILED(hr)) return hr;
    auto b = std::make_shared<VBuffer>(core_, d, buf, stride, versions);
    // All versions start zeroed, so bytes that initial does not cover read as 0.
    std::memset(buf.mapped, 0, static_cast<size_t>(stride) * versions);
    // Initial data goes only into the current version; a null data pointer leaves the buffer all
    // zeros.
    if (initial && initial->data) std::memcpy(b->Current(), initial->data, d.byteWidth);
    *out = b;
    return S_OK;
  }

  HRESULT MakeShaderResourceView(Ref<BackendTexture> texture, Ref<ShaderResourceView>* out) override {
    auto t = std::static_pointer_cast<VTexture>(std::move(texture));
    VkImageView view;
    // Only the first plane's image is viewed, and the flag passed to MakeView is true only for
    // FORMAT_B8G8R8X8_UNORM.
    HRESULT hr = context_->MakeView(t->images[0].image, t->images[0].format,
                                    t->Desc().format == FORMAT_B8G8R8X8_UNORM, &view);
    if (FAILED(hr)) return hr;
    *out = std::make_shared<VShaderResourceView>(core_, std::move(t), view);
    return S_OK;
  }

  HRESULT MakeRenderTargetView(Ref<BackendTexture> texture, Ref<RenderTargetView>* out) override {
    auto t = std::static_pointer_cast<VTexture>(std::move(texture));
    VkImageView view;
    HRESULT hr = context_->MakeView(t->images[0].image, t->images[0].format, false, &view);
    if (FAILED(hr)) return hr;
    *out = std::make_shared<VRenderTargetView>(core_, std::move(t), view);
    return S_OK;
  }

  HRESULT MakeSamplerState(const SamplerDesc& d, Ref<SamplerState>* out) override {
    VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // Any filter other than FILTER_MIN_MAG_MIP_LINEAR gives nearest filtering for magnification,
    // minification and mip selection alike.
    bool linear = d.filter == FILTER_MIN_MAG_MIP_LINEAR;
    sci.magFilter = sci.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    sci.mipmapMode = linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sci.addressModeU = AddressMode(d.addressU);
    sci.addressModeV = AddressMode(d.addressV);
    sci.addressModeW = AddressMode(d.addressW);
    sci.mipLodBias = d.mipLodBias;
    sci.minLod = d.minLod;
    sci.maxLod = d.maxLod;
    sci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    VkSampler sampler;
    VkResult r = vkCreateSampler(core_->device, &sci, nullptr, &sampler);
    if (r != VK_SUCCESS) return FromVk(r);
    *out = std::make_shared<VSamplerState>(core_, sampler);
    return S_OK;
  }

  HRESULT MakeVertexShader(const void* code, size_t size, const std::string& entry, Ref<VertexShader>* out) override {
    VkShaderModule module;
    HRESULT hr = MakeModule(code, size, &module);
    if (FAILED(hr)) return hr;
    *out = std::make_shared<VVertexShader>(core_, module, entry, ++shaderIds_);
    return S_OK;
  }

  HRESULT MakePixelShader(const void* code, size_t size, const std::string& entry, Ref<PixelShader>* out) override {
    VkShaderModule module;
    HRESULT hr = MakeModule(code, size, &module);
    if (FAILED(hr)) return hr;
    *out = std::make_shared<VPixelShader>(core_, module, entry);
    return S_OK;
  }

  // The compute pipelines are made (from the shader cache) here, so that a
  // driver that cannot run them fails at processor creation.
  HRESULT PrepareVideoProcessor() override {
    // The pipeline handles are not kept here; the first entry that fails ends the loop, and its
    // result is returned.
    for (const char* entry : {"CSNv12ToRgb", "CSYuy2ToRgb", "CSRgbToNv12", "CSRgbToRgb"}) {
      VkPipeline pipeline;
      HRESULT hr = core_->VideoPipeline(entry, &pipeline);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  HRESULT MakeModule(const void* code, size_t size, VkShaderModule* out) {
    VkShaderModuleCreateInfo smci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    smci.codeSize = size;
    smci.pCode = static_cast<const uint32_t*>(code);
    VkResult r = vkCreateShaderModule(core_->device, &smci, nullptr, out);
    // Unlike FromVk, every failure except a lost device becomes E_INVALIDARG.
    return r == VK_SUCCESS ? S_OK : (r == VK_ERROR_DEVICE_LOST ? DXGI_ERROR_DEVICE_REMOVED : E_INVALIDARG);
  }

  // Shared with the context and with every object the device makes.
  std::shared_ptr<Core> core_;
  Ref<VContext> context_;
  // The last number given to a vertex shader; it is 0 before the first.
  std::atomic<uint64_t> shaderIds_{0};
};

}  // namespace

// Null out-pointers give E_POINTER before anything is touched; otherwise both outputs are cleared
// first, so they stay empty on any failure.
HRESULT CreateVulkanDevice(const DeviceOptions& options, const VulkanOptions& vulkan, Ref<Device>* device,
                           Ref<DeviceContext>* context, std::string* error) {
  if (!device || !context) return E_POINTER;
  device->reset();
  context->reset();
  std::shared_ptr<Core> core;
  // Core::Create's result and error text pass through unchanged.
  HRESULT hr = Core::Create(vulkan.allowSoftware, vulkan.validation, &core, error);
  if (FAILED(hr)) return hr;
  auto ctx = std::make_shared<VContext>(core, options.videoSupport);
  hr = ctx->Init();
  if (FAILED(hr)) {
    // Replaces any error text already there with one that names the device.
    if (error) *error = "the command queue could not be prepared on " + core->name;
    return hr;
  }
  *device = std::make_shared<VDevice>(core, ctx, options.videoSupport);
  *context = ctx;
  return S_OK;
}

}  // namespace gfx::vulkan
