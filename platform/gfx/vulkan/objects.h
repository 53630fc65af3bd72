// Internal to the Vulkan backend: what its textures, buffers, views, states
// and shaders hold. Each object keeps the core alive until it is destroyed.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/front_end.h"
#include "platform/gfx/vulkan/vk_core.h"

namespace gfx::vulkan {

// Write-discard copies of a dynamic buffer before the oldest must be free.
constexpr uint32_t kBufferVersions = 32;

// How a texture lies in images and in a linear (staging) copy: NV12 is a
// luma image and a half-size two-channel chroma image whose rows follow the
// luma rows; YUY2 is an image of 4-byte pixel pairs (Y0 Cb Y1 Cr).
struct PlaneLayout {
  VkFormat format;
  uint32_t width, height;
  uint32_t texelBytes;
  uint32_t firstRow;  // in the linear copy, rows of the texture's row pitch
};

uint32_t PlanesOf(const TextureDesc& d, PlaneLayout out[2]);

// Frees a host or device buffer when the last reference goes (batches hold
// references while the GPU may still use it).
struct SharedBuffer {
  SharedBuffer(std::shared_ptr<Core> c, VkBuf b) : core(std::move(c)), buf(b) {}
  ~SharedBuffer() { core->Destroy(&buf); }
  std::shared_ptr<Core> core;
  VkBuf buf;
};

class VTexture final : public BackendTexture {
 public:
  VTexture(std::shared_ptr<Core> core, const TextureDesc& d);
  ~VTexture() override;
  bool HasImages() const { return desc_.usage != USAGE_STAGING; }
  // A plane of the texture in a linear copy whose rows are bufferPitch
  // bytes apart.
  VkBufferImageCopy Region(uint32_t plane, uint32_t bufferPitch) const;

  PlaneLayout planes[2];
  uint32_t planeCount;
  VkImg images[2];      // default and dynamic usage
  VkBuf linear;         // staging: the texture; dynamic: the upload copy
  uint32_t pitch;       // row pitch of the linear copy
  uint32_t rows;        // rows of the linear copy
  uint64_t lastUse = 0; // serial of the last batch that used it

 private:
  std::shared_ptr<Core> core_;
};

class VBuffer final : public BackendBuffer {
 public:
  VBuffer(std::shared_ptr<Core> core, const BufferDesc& d, VkBuf b, uint32_t stride, uint32_t versions)
      : BackendBuffer(Backend::kVulkan, d), buf(b), stride(stride), versions(versions), core_(std::move(core)) {}
  ~VBuffer() override { core_->Destroy(&buf); }
  uint8_t* Current() const { return static_cast<uint8_t*>(buf.mapped) + static_cast<size_t>(version) * stride; }

  VkBuf buf;  // host-visible, versions x stride bytes
  uint32_t stride;
  uint32_t versions;
  uint32_t version = 0;
  uint64_t lastUse[kBufferVersions] = {};

 private:
  std::shared_ptr<Core> core_;
};

class VImageView {
 public:
  VImageView(std::shared_ptr<Core> core, Ref<VTexture> t, VkImageView v)
      : texture(std::move(t)), view(v), core_(std::move(core)) {}
  ~VImageView() { vkDestroyImageView(core_->device, view, nullptr); }
  Ref<VTexture> texture;
  VkImageView view;

 private:
  std::shared_ptr<Core> core_;
};

class VShaderResourceView final : public ShaderResourceView, public VImageView {
  using VImageView::VImageView;
};
class VRenderTargetView final : public RenderTargetView, public VImageView {
  using VImageView::VImageView;
};

class VSamplerState final : public SamplerState {
 public:
  VSamplerState(std::shared_ptr<Core> core, VkSampler s) : sampler(s), core_(std::move(core)) {}
  ~VSamplerState() override { vkDestroySampler(core_->device, sampler, nullptr); }
  VkSampler sampler;

 private:
  std::shared_ptr<Core> core_;
};

class VShader {
 public:
  VShader(std::shared_ptr<Core> core, VkShaderModule m, std::string e)
      : module(m), entry(std::move(e)), core_(std::move(core)) {}
  ~VShader() { vkDestroyShaderModule(core_->device, module, nullptr); }
  VkShaderModule module;
  std::string entry;

 protected:
  std::shared_ptr<Core> core_;
};

class VVertexShader final : public VertexShader, public VShader {
 public:
  VVertexShader(std::shared_ptr<Core> core, VkShaderModule m, std::string e, uint64_t i)
      : VShader(std::move(core), m, std::move(e)), id(i) {}
  uint64_t id;  // pipelines are cached by it (a pointer could be reused)
};

// Pipelines belong to the pixel shader: one per vertex shader, target
// format and write mask it is drawn with.
class VPixelShader final : public PixelShader, public VShader {
 public:
  using VShader::VShader;
  ~VPixelShader() override {
    for (auto& p : pipelines) vkDestroyPipeline(core_->device, p.pipeline, nullptr);
  }
  struct Variant {
    uint64_t vertexShader;
    VkFormat format;
    uint8_t mask;
    VkPipeline pipeline;
  };
  std::vector<Variant> pipelines;
};

}  // namespace gfx::vulkan
