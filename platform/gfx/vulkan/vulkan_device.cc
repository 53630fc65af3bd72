#include "platform/gfx/vulkan/vulkan_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/gfx/compiler.h"
#include "platform/gfx/cpu/video_convert.h"
#include "platform/gfx/rules.h"
#include "platform/gfx/spirv.h"
#include "platform/gfx/vulkan/vk_core.h"

namespace gfx::vulkan {

namespace {

// Command batches in flight: recording one while the GPU runs the others.
constexpr uint32_t kBatches = 3;
// Descriptor sets one batch can hold; a full batch is submitted early.
constexpr uint32_t kSetsPerBatch = 256;
// Write-discard copies of a dynamic buffer before the oldest must be free.
constexpr uint32_t kBufferVersions = 32;
constexpr uint32_t kMaxBufferBytes = 1u << 20;
constexpr uint32_t kConstantBufferAlign = 16;
// Row pitch of staging textures and upload copies.
constexpr uint32_t kRowPitchAlign = 64;
constexpr uint32_t kMaxTextureSize = 16384;
// What an unbound constant-buffer slot reads: zeros.
constexpr uint32_t kDummyConstantBytes = 4096;
constexpr uint32_t kVideoGroupSize = 8;  // numthreads of video.hlsl

uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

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

// How a texture lies in images and in a linear (staging) copy: NV12 is a
// luma image and a half-size two-channel chroma image whose rows follow the
// luma rows; YUY2 is an image of 4-byte pixel pairs (Y0 Cb Y1 Cr).
struct PlaneLayout {
  VkFormat format;
  uint32_t width, height;
  uint32_t texelBytes;
  uint32_t firstRow;  // in the linear copy, rows of the texture's row pitch
};

uint32_t PlanesOf(const TextureDesc& d, PlaneLayout out[2]) {
  switch (d.format) {
    case FORMAT_NV12:
      out[0] = {VK_FORMAT_R8_UNORM, d.width, d.height, 1, 0};
      out[1] = {VK_FORMAT_R8G8_UNORM, d.width / 2, d.height / 2, 2, d.height};
      return 2;
    case FORMAT_YUY2:
      out[0] = {VK_FORMAT_R8G8B8A8_UNORM, d.width / 2, d.height, 4, 0};
      return 1;
    default:
      out[0] = {VkFormatOf(d.format), d.width, d.height, 4, 0};
      return 1;
  }
}

uint32_t LinearRows(const TextureDesc& d) {
  return d.format == FORMAT_NV12 ? d.height + d.height / 2 : d.height;
}

// Frees a host or device buffer when the last reference goes (batches hold
// references while the GPU may still use it).
struct SharedBuffer {
  SharedBuffer(std::shared_ptr<Core> c, VkBuf b) : core(std::move(c)), buf(b) {}
  ~SharedBuffer() { core->Destroy(&buf); }
  std::shared_ptr<Core> core;
  VkBuf buf;
};

// ---- objects ----

class VTexture final : public Texture2D {
 public:
  VTexture(std::shared_ptr<Core> core, const TextureDesc& d) : Texture2D(d), core_(std::move(core)) {
    planeCount = PlanesOf(d, planes);
    pitch = AlignUp(d.width * BytesPerTexel(d.format), kRowPitchAlign);
    rows = LinearRows(d);
  }
  ~VTexture() override {
    for (auto& img : images) core_->Destroy(&img);
    core_->Destroy(&linear);
  }
  bool HasImages() const { return desc_.usage != USAGE_STAGING; }
  VkBufferImageCopy Region(uint32_t plane) const {
    VkBufferImageCopy r{};
    r.bufferOffset = static_cast<VkDeviceSize>(planes[plane].firstRow) * pitch;
    r.bufferRowLength = pitch / planes[plane].texelBytes;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {planes[plane].width, planes[plane].height, 1};
    return r;
  }

  PlaneLayout planes[2];
  uint32_t planeCount;
  VkImg images[2];      // default and dynamic usage
  VkBuf linear;         // staging: the texture; dynamic: the upload copy
  uint32_t pitch;       // row pitch of the linear copy
  uint32_t rows;        // rows of the linear copy
  uint64_t lastUse = 0; // serial of the last batch that used it
  bool mapped = false;

 private:
  std::shared_ptr<Core> core_;
};

class VBuffer final : public Buffer {
 public:
  VBuffer(std::shared_ptr<Core> core, const BufferDesc& d, VkBuf b, uint32_t stride, uint32_t versions)
      : Buffer(d), buf(b), stride(stride), versions(versions), core_(std::move(core)) {}
  ~VBuffer() override { core_->Destroy(&buf); }
  uint8_t* Current() const { return static_cast<uint8_t*>(buf.mapped) + static_cast<size_t>(version) * stride; }

  VkBuf buf;  // host-visible, versions x stride bytes
  uint32_t stride;
  uint32_t versions;
  uint32_t version = 0;
  uint64_t lastUse[kBufferVersions] = {};
  bool mapped = false;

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

class VRasterizerState final : public RasterizerState {};

class VBlendState final : public BlendState {
 public:
  explicit VBlendState(uint8_t mask) : writeMask(mask) {}
  uint8_t writeMask;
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

class VVideoProcessorEnumerator final : public VideoProcessorEnumerator {
 public:
  HRESULT CheckVideoProcessorFormat(Format format, uint32_t* flags) override {
    if (!flags) return E_POINTER;
    *flags = VideoFormatSupport(format);
    return format == FORMAT_UNKNOWN ? E_INVALIDARG : S_OK;
  }
};

class VVideoProcessor final : public VideoProcessor {
 public:
  VideoProcessorColorSpace output;
  VideoProcessorColorSpace stream0;
};

class VVideoProcessorInputView final : public VideoProcessorInputView {
 public:
  explicit VVideoProcessorInputView(Ref<VTexture> t) : texture(std::move(t)) {}
  Ref<VTexture> texture;
};

class VVideoProcessorOutputView final : public VideoProcessorOutputView {
 public:
  explicit VVideoProcessorOutputView(Ref<VTexture> t) : texture(std::move(t)) {}
  Ref<VTexture> texture;
};

template <class T, class Base>
Ref<T> Retain(Base* p) {
  if (!p) return nullptr;
  T* t = dynamic_cast<T*>(p);
  if (!t) return nullptr;
  return Ref<T>(t->shared_from_this(), t);
}

template <class T, class Base>
T* As(Base* p) {
  return p ? dynamic_cast<T*>(p) : nullptr;
}

// The push constants of video.hlsl (HLSL constant-buffer packing).
struct VideoParams {
  uint32_t width, height, inPitch, outPitch;
  uint32_t inLayout[4];
  uint32_t outLayout[4];
  float kr, kg, kb, yOffset;
  float yScale, cScale, rgbOffset, rgbScale;
  uint32_t chromaOffset, opaque;
  float ya, crR, cbG, crG, cbB;
  uint32_t packBt709;
};
static_assert(sizeof(VideoParams) <= kVideoPushConstantBytes);

// ---- immediate context ----

class VContext final : public DeviceContext, public VideoContext {
 public:
  VContext(std::shared_ptr<Core> core, bool video) : core_(std::move(core)), video_(video) {}

  ~VContext() override {
    std::lock_guard<std::mutex> lock(mutex_);
    Submit();
    for (auto& b : batches_) Retire(b);
    vkDeviceWaitIdle(core_->device);
    for (auto& b : batches_) {
      vkDestroyFence(core_->device, b.fence, nullptr);
      vkDestroyDescriptorPool(core_->device, b.descriptors, nullptr);
      vkDestroyCommandPool(core_->device, b.pool, nullptr);
    }
    uploads_.clear();
    scratchIn_.reset();
    scratchOut_.reset();
    if (dummySampler_) vkDestroySampler(core_->device, dummySampler_, nullptr);
    if (dummyView_) vkDestroyImageView(core_->device, dummyView_, nullptr);
    core_->Destroy(&dummyImage_);
    core_->Destroy(&dummyConstants_);
  }

  // Command pools, fences, descriptor pools and the stand-ins bound to
  // empty slots.
  HRESULT Init() {
    std::lock_guard<std::mutex> lock(mutex_);
    VkDevice dev = core_->device;
    for (auto& b : batches_) {
      VkCommandPoolCreateInfo cpci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
      cpci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
      cpci.queueFamilyIndex = core_->queueFamily;
      VkResult r = vkCreateCommandPool(dev, &cpci, nullptr, &b.pool);
      if (r != VK_SUCCESS) return FromVk(r);
      VkCommandBufferAllocateInfo cbai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
      cbai.commandPool = b.pool;
      cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      cbai.commandBufferCount = 1;
      r = vkAllocateCommandBuffers(dev, &cbai, &b.cmd);
      if (r != VK_SUCCESS) return FromVk(r);
      VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
      r = vkCreateFence(dev, &fci, nullptr, &b.fence);
      if (r != VK_SUCCESS) return FromVk(r);
      VkDescriptorPoolSize sizes[] = {
          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kSetsPerBatch * kDrawConstantBuffers},
          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kSetsPerBatch * kDrawTextures},
          {VK_DESCRIPTOR_TYPE_SAMPLER, kSetsPerBatch * kDrawSamplers},
          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kSetsPerBatch * 2}};
      VkDescriptorPoolCreateInfo dpci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
      dpci.maxSets = kSetsPerBatch;
      dpci.poolSizeCount = 4;
      dpci.pPoolSizes = sizes;
      r = vkCreateDescriptorPool(dev, &dpci, nullptr, &b.descriptors);
      if (r != VK_SUCCESS) return FromVk(r);
      b.keep.reserve(64);
    }
    HRESULT hr = core_->MakeBuffer(kDummyConstantBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true,
                                   &dummyConstants_);
    if (FAILED(hr)) return hr;
    std::memset(dummyConstants_.mapped, 0, kDummyConstantBytes);
    hr = core_->MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 1, 1,
                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, &dummyImage_);
    if (FAILED(hr)) return hr;
    hr = MakeView(dummyImage_.image, VK_FORMAT_R8G8B8A8_UNORM, false, &dummyView_);
    if (FAILED(hr)) return hr;
    VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    VkResult r = vkCreateSampler(dev, &sci, nullptr, &dummySampler_);
    if (r != VK_SUCCESS) return FromVk(r);
    Clear(dummyImage_);
    Transition(dummyImage_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    Barrier();
    return FailedState();
  }

  HRESULT MakeView(VkImage image, VkFormat format, bool opaque, VkImageView* out) {
    VkImageViewCreateInfo ivci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    ivci.image = image;
    ivci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    ivci.format = format;
    // X formats: alpha reads as 1.
    if (opaque) ivci.components.a = VK_COMPONENT_SWIZZLE_ONE;
    ivci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return FromVk(vkCreateImageView(core_->device, &ivci, nullptr, out));
  }

  // DXGI_ERROR_DEVICE_REMOVED once the device is lost, else S_OK.
  HRESULT FailedState() const { return lost_ ? DXGI_ERROR_DEVICE_REMOVED : S_OK; }

  // A new texture's images start from the initial data or zeros.
  HRESULT InitTexture(VTexture* t, const SubresourceData* initial) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_) return DXGI_ERROR_DEVICE_REMOVED;
    if (!t->HasImages()) {
      std::memset(t->linear.mapped, 0, static_cast<size_t>(t->pitch) * t->rows);
      if (initial && initial->data) CopyRowsIn(t, initial->data, initial->rowPitch, static_cast<uint8_t*>(t->linear.mapped));
      return S_OK;
    }
    if (initial && initial->data) {
      Upload(t, initial->data, initial->rowPitch);
    } else {
      for (uint32_t p = 0; p < t->planeCount; ++p) Clear(t->images[p]);
      Use(t);
    }
    return FailedState();
  }

  void IASetPrimitiveTopology(PrimitiveTopology topology) override {
    std::lock_guard<std::mutex> lock(mutex_);
    topology_ = topology;
  }
  void VSSetShader(VertexShader* shader) override {
    std::lock_guard<std::mutex> lock(mutex_);
    vs_ = Retain<VVertexShader>(shader);
  }
  void VSSetConstantBuffers(uint32_t start, uint32_t count, Buffer* const* buffers) override {
    std::lock_guard<std::mutex> lock(mutex_);
    SetSlots(vsConstants_, start, count, buffers);
  }
  void PSSetShader(PixelShader* shader) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ps_ = Retain<VPixelShader>(shader);
  }
  void PSSetShaderResources(uint32_t start, uint32_t count, ShaderResourceView* const* views) override {
    std::lock_guard<std::mutex> lock(mutex_);
    SetSlots(psViews_, start, count, views);
  }
  void PSSetSamplers(uint32_t start, uint32_t count, SamplerState* const* samplers) override {
    std::lock_guard<std::mutex> lock(mutex_);
    SetSlots(psSamplers_, start, count, samplers);
  }
  void PSSetConstantBuffers(uint32_t start, uint32_t count, Buffer* const* buffers) override {
    std::lock_guard<std::mutex> lock(mutex_);
    SetSlots(psConstants_, start, count, buffers);
  }
  // Culling is not applied (the program draws one full-screen triangle with
  // culling off), as on the CPU backend.
  void RSSetState(RasterizerState*) override {}
  void RSSetViewports(uint32_t count, const Viewport* viewports) override {
    std::lock_guard<std::mutex> lock(mutex_);
    hasViewport_ = count > 0 && viewports;
    if (hasViewport_) viewport_ = viewports[0];
  }
  void OMSetBlendState(BlendState* state, const float*, uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    blend_ = Retain<VBlendState>(state);
  }
  void OMSetRenderTargets(uint32_t count, RenderTargetView* const* views) override {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = count > 0 && views ? Retain<VRenderTargetView>(views[0]) : nullptr;
  }

  void Draw(uint32_t vertexCount, uint32_t startVertex) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_ || topology_ != PRIMITIVE_TOPOLOGY_TRIANGLELIST || !vs_ || !ps_ || !target_ ||
        !hasViewport_ || viewport_.width <= 0 || viewport_.height <= 0 || vertexCount < 3)
      return;
    VTexture& rt = *target_->texture;
    uint8_t mask = blend_ ? blend_->writeMask : kColorWriteAll;
    VkPipeline pipeline = PipelineFor(*vs_, *ps_, rt.images[0].format, mask);
    if (!pipeline) return;
    VkDescriptorSet set = AllocateSet(core_->drawSetLayout);
    if (!set) return;

    VkDescriptorBufferInfo buffers[kDrawConstantBuffers];
    VkDescriptorImageInfo images[kDrawTextures];
    VkDescriptorImageInfo samplers[kDrawSamplers];
    VkWriteDescriptorSet writes[kDrawConstantBuffers + kDrawTextures + kDrawSamplers];
    uint32_t n = 0;
    auto write = [&](uint32_t binding, VkDescriptorType type) -> VkWriteDescriptorSet& {
      VkWriteDescriptorSet& w = writes[n++];
      w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      w.dstSet = set;
      w.dstBinding = binding;
      w.descriptorCount = 1;
      w.descriptorType = type;
      return w;
    };
    for (uint32_t i = 0; i < kDrawConstantBuffers; ++i) {
      VBuffer* b = psConstants_[i] ? psConstants_[i].get() : vsConstants_[i].get();
      if (b) {
        buffers[i] = {b->buf.buffer, static_cast<VkDeviceSize>(b->version) * b->stride, b->Desc().byteWidth};
        b->lastUse[b->version] = serial_;
        Keep(psConstants_[i] ? psConstants_[i] : vsConstants_[i]);
      } else {
        buffers[i] = {dummyConstants_.buffer, 0, kDummyConstantBytes};
      }
      write(kBindingBaseConstantBuffer + i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER).pBufferInfo = &buffers[i];
    }
    for (uint32_t i = 0; i < kDrawTextures; ++i) {
      VShaderResourceView* v = psViews_[i].get();
      // A texture bound as the target cannot be read at the same time: the
      // slot reads as unbound, as the platform unbinds it.
      if (v && v->texture.get() != &rt) {
        Transition(v->texture->images[0], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        images[i] = {VK_NULL_HANDLE, v->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        Use(v->texture.get());
        Keep(psViews_[i]);
      } else {
        images[i] = {VK_NULL_HANDLE, dummyView_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      }
      write(kBindingBaseTexture + i, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE).pImageInfo = &images[i];
    }
    for (uint32_t i = 0; i < kDrawSamplers; ++i) {
      samplers[i] = {psSamplers_[i] ? psSamplers_[i]->sampler : dummySampler_, VK_NULL_HANDLE,
                     VK_IMAGE_LAYOUT_UNDEFINED};
      if (psSamplers_[i]) Keep(psSamplers_[i]);
      write(kBindingBaseSampler + i, VK_DESCRIPTOR_TYPE_SAMPLER).pImageInfo = &samplers[i];
    }
    vkUpdateDescriptorSets(core_->device, n, writes, 0, nullptr);

    Transition(rt.images[0], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    Use(&rt);
    Keep(target_);
    Keep(vs_);
    Keep(ps_);
    Barrier();
    VkCommandBuffer cmd = batches_[current_].cmd;
    VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    color.imageView = target_->view;
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {rt.Desc().width, rt.Desc().height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &color;
    vkCmdBeginRendering(cmd, &ri);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    VkViewport vp{viewport_.topLeftX, viewport_.topLeftY, viewport_.width, viewport_.height,
                  viewport_.minDepth, viewport_.maxDepth};
    vkCmdSetViewport(cmd, 0, 1, &vp);
    vkCmdSetScissor(cmd, 0, 1, &ri.renderArea);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, core_->drawLayout, 0, 1, &set, 0, nullptr);
    vkCmdDraw(cmd, vertexCount - vertexCount % 3, 1, startVertex, 0);
    vkCmdEndRendering(cmd);
  }

  void CopyResource(Resource* dst, Resource* src) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_ || !dst || !src || dst == src) return;
    if (auto* d = As<VTexture>(dst)) {
      auto* s = As<VTexture>(src);
      if (!s || s->Desc().width != d->Desc().width || s->Desc().height != d->Desc().height ||
          s->Desc().format != d->Desc().format)
        return;
      CopyTexture(d, s);
    } else if (auto* db = As<VBuffer>(dst)) {
      auto* sb = As<VBuffer>(src);
      if (!sb || sb->Desc().byteWidth != db->Desc().byteWidth) return;
      // Buffers live in host memory: copy there once the GPU is done with both.
      WaitFor(std::max(*std::max_element(std::begin(db->lastUse), std::end(db->lastUse)),
                       *std::max_element(std::begin(sb->lastUse), std::end(sb->lastUse))));
      std::memcpy(db->Current(), sb->Current(), db->Desc().byteWidth);
    }
  }

  void UpdateSubresource(Resource* dst, uint32_t subresource, const void* data,
                         uint32_t rowPitch) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_ || !dst || !data || subresource != 0) return;
    if (auto* t = As<VTexture>(dst)) {
      if (t->Desc().usage != USAGE_DEFAULT) return;
      Upload(t, data, rowPitch);
    } else if (auto* b = As<VBuffer>(dst)) {
      if (b->Desc().usage != USAGE_DEFAULT) return;
      NextVersion(b);
      std::memcpy(b->Current(), data, b->Desc().byteWidth);
    }
  }

  HRESULT Map(Resource* resource, uint32_t subresource, MapType type, uint32_t,
              MappedSubresource* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!out) return E_POINTER;
    *out = {};
    if (!resource || subresource != 0) return E_INVALIDARG;
    if (auto* t = As<VTexture>(resource)) {
      if (!MapAllowed(t->Desc().usage, t->Desc().cpuAccessFlags, type)) return E_INVALIDARG;
      if (t->mapped) return DXGI_ERROR_INVALID_CALL;
      // A staging read waits for the work that writes it; a write (and a
      // dynamic texture's upload copy) waits until the GPU no longer reads it.
      WaitFor(t->lastUse);
      if (lost_) return DXGI_ERROR_DEVICE_REMOVED;
      t->mapped = true;
      *out = {t->linear.mapped, t->pitch, t->pitch * t->rows};
      return S_OK;
    }
    if (auto* b = As<VBuffer>(resource)) {
      if (!MapAllowed(b->Desc().usage, b->Desc().cpuAccessFlags, type)) return E_INVALIDARG;
      if (b->mapped) return DXGI_ERROR_INVALID_CALL;
      if (type == MAP_WRITE_DISCARD) NextVersion(b);
      else WaitFor(b->lastUse[b->version]);
      if (lost_) return DXGI_ERROR_DEVICE_REMOVED;
      b->mapped = true;
      *out = {b->Current(), b->Desc().byteWidth, b->Desc().byteWidth};
      return S_OK;
    }
    return E_INVALIDARG;
  }

  void Unmap(Resource* resource, uint32_t subresource) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (subresource != 0) return;
    if (auto* t = As<VTexture>(resource); t && t->mapped) {
      t->mapped = false;
      if (t->Desc().usage == USAGE_DYNAMIC && !lost_) CopyLinearToImages(t, t->linear.buffer);
    }
    if (auto* b = As<VBuffer>(resource)) b->mapped = false;
  }

  void Flush() override {
    std::lock_guard<std::mutex> lock(mutex_);
    Submit();
  }

  HRESULT QueryVideoContext(Ref<VideoContext>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    if (!video_) return E_NOINTERFACE;
    *out = Ref<VideoContext>(shared_from_this(), static_cast<VideoContext*>(this));
    return S_OK;
  }

  // ---- video context ----

  void VideoProcessorSetOutputColorSpace(VideoProcessor* processor,
                                         const VideoProcessorColorSpace& space) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto* p = As<VVideoProcessor>(processor)) p->output = space;
  }

  void VideoProcessorSetStreamColorSpace(VideoProcessor* processor, uint32_t stream,
                                         const VideoProcessorColorSpace& space) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto* p = As<VVideoProcessor>(processor); p && stream == 0) p->stream0 = space;
  }

  HRESULT VideoProcessorBlt(VideoProcessor* processor, VideoProcessorOutputView* view,
                            uint32_t outputFrame, uint32_t streamCount,
                            const VideoProcessorStream* streams) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_) return DXGI_ERROR_DEVICE_REMOVED;
    auto* p = As<VVideoProcessor>(processor);
    auto* ov = As<VVideoProcessorOutputView>(view);
    if (!p || !ov || outputFrame != 0 || streamCount != 1 || !streams || !streams[0].enable)
      return E_INVALIDARG;
    auto* iv = As<VVideoProcessorInputView>(streams[0].inputSurface);
    if (!iv) return E_INVALIDARG;
    VTexture& in = *iv->texture;
    VTexture& out = *ov->texture;
    // Scaling is not needed by the program: sizes must match.
    if (in.Desc().width != out.Desc().width || in.Desc().height != out.Desc().height) return E_NOTIMPL;
    Format fin = in.Desc().format, fout = out.Desc().format;
    uint32_t w = in.Desc().width, h = in.Desc().height;

    VideoParams params{};
    params.width = w;
    params.height = h;
    const char* entry = nullptr;
    cpu::ColorConversion c{};
    uint32_t groupsX = (w + kVideoGroupSize - 1) / kVideoGroupSize;
    uint32_t groupsY = (h + kVideoGroupSize - 1) / kVideoGroupSize;
    if (IsYuvFormat(fin) && IsRgbFormat(fout)) {
      entry = fin == FORMAT_NV12 ? "CSNv12ToRgb" : "CSYuy2ToRgb";
      c = cpu::MakeConversion(p->stream0, p->output);
    } else if (IsRgbFormat(fin) && fout == FORMAT_NV12) {
      entry = "CSRgbToNv12";
      c = cpu::MakeConversion(p->output, p->stream0);
      // The CPU video processor's choice of formula, so that both agree.
      params.packBt709 = fin != FORMAT_R8G8B8A8_UNORM && cpu::IsBt709StudioToFull(p->output, p->stream0);
      groupsX = ((w + 3) / 4 + kVideoGroupSize - 1) / kVideoGroupSize;
      groupsY = (h / 2 + kVideoGroupSize - 1) / kVideoGroupSize;
    } else if (IsRgbFormat(fin) && IsRgbFormat(fout)) {
      entry = "CSRgbToRgb";
    } else {
      return E_NOTIMPL;
    }
    params.kr = c.kr;
    params.kg = c.kg;
    params.kb = c.kb;
    params.yOffset = c.yOffset;
    params.yScale = c.yScale;
    params.cScale = c.cScale;
    params.rgbOffset = c.rgbOffset;
    params.rgbScale = c.rgbScale;
    params.ya = c.ya;
    params.crR = c.crR;
    params.cbG = c.cbG;
    params.crG = c.crG;
    params.cbB = c.cbB;
    SetLayout(params.inLayout, fin);
    SetLayout(params.outLayout, fout);
    params.opaque = fin == FORMAT_B8G8R8X8_UNORM;
    // The compute shaders address whole 4-byte words: rows of the scratch
    // copies are padded to a multiple of 4 bytes.
    params.inPitch = AlignUp(w * BytesPerTexel(fin), 4);
    params.outPitch = AlignUp(w * BytesPerTexel(fout), 4);
    params.chromaOffset = (fin == FORMAT_NV12 ? params.inPitch : params.outPitch) * h;

    VkPipeline pipeline;
    HRESULT hr = core_->VideoPipeline(entry, &pipeline);
    if (FAILED(hr)) return hr;
    // The set first: allocating may start a new batch, which must be the one
    // that keeps the scratch buffers.
    VkDescriptorSet set = AllocateSet(core_->videoSetLayout);
    if (!set) return lost_ ? DXGI_ERROR_DEVICE_REMOVED : E_OUTOFMEMORY;
    VkDeviceSize inBytes = static_cast<VkDeviceSize>(params.inPitch) * LinearRows(in.Desc());
    VkDeviceSize outBytes = static_cast<VkDeviceSize>(params.outPitch) * LinearRows(out.Desc());
    hr = EnsureScratch(&scratchIn_, inBytes);
    if (SUCCEEDED(hr)) hr = EnsureScratch(&scratchOut_, outBytes);
    if (FAILED(hr)) return hr;
    VkDescriptorBufferInfo bufs[2] = {{scratchIn_->buf.buffer, 0, VK_WHOLE_SIZE},
                                      {scratchOut_->buf.buffer, 0, VK_WHOLE_SIZE}};
    VkWriteDescriptorSet writes[2];
    for (uint32_t i = 0; i < 2; ++i) {
      writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      writes[i].dstSet = set;
      writes[i].dstBinding = i == 0 ? kBindingBaseTexture : kBindingBaseUav;
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[i].pBufferInfo = &bufs[i];
    }
    vkUpdateDescriptorSets(core_->device, 2, writes, 0, nullptr);

    VkCommandBuffer cmd = batches_[current_].cmd;
    CopyImagesToBuffer(&in, scratchIn_->buf.buffer, params.inPitch);
    Barrier();
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, core_->videoLayout, 0, 1, &set, 0, nullptr);
    vkCmdPushConstants(cmd, core_->videoLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof params, &params);
    vkCmdDispatch(cmd, groupsX, groupsY, 1);
    CopyBufferToImages(&out, scratchOut_->buf.buffer, params.outPitch);
    return S_OK;
  }

 private:
  struct Batch {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkDescriptorPool descriptors = VK_NULL_HANDLE;
    uint64_t serial = 0;
    bool recording = false;
    bool submitted = false;
    uint32_t sets = 0;
    // What the batch's commands use stays alive until its fence signals.
    std::vector<std::shared_ptr<const void>> keep;
    std::vector<std::shared_ptr<SharedBuffer>> uploads;
  };

  template <class T>
  void Keep(const Ref<T>& object) {
    Recording().keep.push_back(object);
  }

  // Marks the texture as used by the recording batch, which keeps it alive.
  void Use(VTexture* t) {
    t->lastUse = serial_;
    Keep(Ref<VTexture>(t->shared_from_this(), t));
  }

  template <class T, size_t N, class Base>
  static void SetSlots(Ref<T> (&slots)[N], uint32_t start, uint32_t count, Base* const* items) {
    for (uint32_t i = 0; i < count && start + i < N; ++i) slots[start + i] = items ? Retain<T>(items[i]) : nullptr;
  }

  static void SetLayout(uint32_t out[4], Format f) {
    cpu::RgbLayout l = cpu::LayoutOf(f);
    out[0] = l.r;
    out[1] = l.g;
    out[2] = l.b;
    out[3] = l.a;
  }

  void MarkLost(VkResult r) {
    if (r == VK_ERROR_DEVICE_LOST) lost_ = true;
  }

  // The recording batch, started when none is; serial_ is its serial.
  Batch& Recording() {
    Batch& b = batches_[current_];
    if (b.recording) return b;
    Retire(b);
    vkResetCommandPool(core_->device, b.pool, 0);
    vkResetDescriptorPool(core_->device, b.descriptors, 0);
    b.sets = 0;
    VkCommandBufferBeginInfo cbbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    cbbi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(b.cmd, &cbbi);
    b.serial = ++lastSerial_;
    serial_ = b.serial;
    b.recording = true;
    return b;
  }

  void Submit() {
    Batch& b = batches_[current_];
    if (!b.recording) return;
    // Host reads of staging memory see what the batch wrote.
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(b.cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb,
                         0, nullptr, 0, nullptr);
    vkEndCommandBuffer(b.cmd);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &b.cmd;
    VkResult r = vkQueueSubmit(core_->queue, 1, &si, b.fence);
    b.recording = false;
    b.submitted = r == VK_SUCCESS;
    MarkLost(r);
    current_ = (current_ + 1) % kBatches;
  }

  // Waits for the batch's fence and lets go of what it kept.
  void Retire(Batch& b) {
    if (b.submitted) {
      VkResult r = vkWaitForFences(core_->device, 1, &b.fence, VK_TRUE, UINT64_MAX);
      MarkLost(r);
      vkResetFences(core_->device, 1, &b.fence);
      b.submitted = false;
    }
    completed_ = std::max(completed_, b.serial);
    b.keep.clear();
    for (auto& u : b.uploads) freeUploads_.push_back(std::move(u));
    b.uploads.clear();
  }

  // Returns when the batch with this serial (and every earlier one) is done.
  void WaitFor(uint64_t serial) {
    if (serial <= completed_) return;
    if (batches_[current_].recording && batches_[current_].serial <= serial) Submit();
    for (auto& b : batches_)
      if (b.submitted && b.serial <= serial) Retire(b);
    completed_ = std::max(completed_, serial);
  }

  // A new write-discard version; waits only when all versions are in use.
  void NextVersion(VBuffer* b) {
    b->version = (b->version + 1) % b->versions;
    WaitFor(b->lastUse[b->version]);
  }

  VkDescriptorSet AllocateSet(VkDescriptorSetLayout layout) {
    if (batches_[current_].recording && batches_[current_].sets == kSetsPerBatch) Submit();
    Batch& b = Recording();
    VkDescriptorSetAllocateInfo dsai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    dsai.descriptorPool = b.descriptors;
    dsai.descriptorSetCount = 1;
    dsai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(core_->device, &dsai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    ++b.sets;
    return set;
  }

  void Transition(VkImg& img, VkImageLayout to) {
    if (img.layout == to) return;
    VkImageMemoryBarrier ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    ib.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    ib.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    ib.oldLayout = img.layout;
    ib.newLayout = to;
    ib.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = img.image;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    pendingImages_.push_back(ib);
    img.layout = to;
  }

  // Orders every earlier command before every later one and applies the
  // pending layout changes: simple, and enough for a few passes a frame.
  void Barrier() {
    Batch& b = Recording();
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(b.cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1,
                         &mb, 0, nullptr, static_cast<uint32_t>(pendingImages_.size()),
                         pendingImages_.data());
    pendingImages_.clear();
  }

  void Clear(VkImg& img) {
    Transition(img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    Barrier();
    VkClearColorValue zero{};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(batches_[current_].cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
  }

  // Rows of CPU data (rowPitch apart, 0 = tight) into a linear copy of t.
  static void CopyRowsIn(const VTexture* t, const void* data, uint32_t rowPitch, uint8_t* dst) {
    uint32_t rowBytes = t->Desc().width * BytesPerTexel(t->Desc().format);
    if (rowPitch == 0) rowPitch = rowBytes;
    for (uint32_t y = 0; y < t->rows; ++y)
      std::memcpy(dst + static_cast<size_t>(y) * t->pitch,
                  static_cast<const uint8_t*>(data) + static_cast<size_t>(y) * rowPitch, rowBytes);
  }

  // CPU data into a texture's images through a pooled host buffer.
  void Upload(VTexture* t, const void* data, uint32_t rowPitch) {
    VkDeviceSize size = static_cast<VkDeviceSize>(t->pitch) * t->rows;
    std::shared_ptr<SharedBuffer> upload;
    for (size_t i = 0; i < freeUploads_.size(); ++i)
      if (freeUploads_[i]->buf.size >= size) {
        upload = std::move(freeUploads_[i]);
        freeUploads_.erase(freeUploads_.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    if (!upload) {
      VkBuf buf;
      if (FAILED(core_->MakeBuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, &buf))) return;
      upload = std::make_shared<SharedBuffer>(core_, buf);
      uploads_.push_back(upload);
    }
    CopyRowsIn(t, data, rowPitch, static_cast<uint8_t*>(upload->buf.mapped));
    CopyLinearToImages(t, upload->buf.buffer);
    Recording().uploads.push_back(std::move(upload));
  }

  void CopyLinearToImages(VTexture* t, VkBuffer from) {
    for (uint32_t p = 0; p < t->planeCount; ++p) Transition(t->images[p], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    Barrier();
    for (uint32_t p = 0; p < t->planeCount; ++p) {
      VkBufferImageCopy r = t->Region(p);
      vkCmdCopyBufferToImage(batches_[current_].cmd, from, t->images[p].image,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
    }
    Use(t);
  }

  void CopyTexture(VTexture* d, VTexture* s) {
    Recording();
    if (d->HasImages() && s->HasImages()) {
      for (uint32_t p = 0; p < d->planeCount; ++p) {
        Transition(s->images[p], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        Transition(d->images[p], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      }
      Barrier();
      for (uint32_t p = 0; p < d->planeCount; ++p) {
        VkImageCopy r{};
        r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.extent = {d->planes[p].width, d->planes[p].height, 1};
        vkCmdCopyImage(batches_[current_].cmd, s->images[p].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       d->images[p].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
      }
    } else if (s->HasImages()) {
      for (uint32_t p = 0; p < s->planeCount; ++p) Transition(s->images[p], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      Barrier();
      for (uint32_t p = 0; p < s->planeCount; ++p) {
        VkBufferImageCopy r = d->Region(p);
        vkCmdCopyImageToBuffer(batches_[current_].cmd, s->images[p].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               d->linear.buffer, 1, &r);
      }
    } else if (d->HasImages()) {
      CopyLinearToImages(d, s->linear.buffer);
    } else {
      Barrier();
      VkBufferCopy r{0, 0, static_cast<VkDeviceSize>(d->pitch) * d->rows};
      vkCmdCopyBuffer(batches_[current_].cmd, s->linear.buffer, d->linear.buffer, 1, &r);
    }
    Use(d);
    Use(s);
  }

  // The planes of t into a buffer whose rows are pitch bytes apart.
  void CopyImagesToBuffer(VTexture* t, VkBuffer to, uint32_t pitch) {
    for (uint32_t p = 0; p < t->planeCount; ++p) Transition(t->images[p], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    Barrier();
    for (uint32_t p = 0; p < t->planeCount; ++p) {
      VkBufferImageCopy r = t->Region(p);
      r.bufferOffset = static_cast<VkDeviceSize>(t->planes[p].firstRow) * pitch;
      r.bufferRowLength = pitch / t->planes[p].texelBytes;
      vkCmdCopyImageToBuffer(batches_[current_].cmd, t->images[p].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             to, 1, &r);
    }
    Use(t);
  }

  void CopyBufferToImages(VTexture* t, VkBuffer from, uint32_t pitch) {
    for (uint32_t p = 0; p < t->planeCount; ++p) Transition(t->images[p], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    Barrier();
    for (uint32_t p = 0; p < t->planeCount; ++p) {
      VkBufferImageCopy r = t->Region(p);
      r.bufferOffset = static_cast<VkDeviceSize>(t->planes[p].firstRow) * pitch;
      r.bufferRowLength = pitch / t->planes[p].texelBytes;
      vkCmdCopyBufferToImage(batches_[current_].cmd, from, t->images[p].image,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
    }
    Use(t);
  }

  // Device-local scratch of at least size bytes; a replaced one stays alive
  // until the batch that may still use it is done.
  HRESULT EnsureScratch(std::shared_ptr<SharedBuffer>* scratch, VkDeviceSize size) {
    if (*scratch && (*scratch)->buf.size >= size) {
      Keep(*scratch);
      return S_OK;
    }
    VkBuf buf;
    HRESULT hr = core_->MakeBuffer(size,
                                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                       VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                   false, &buf);
    if (FAILED(hr)) return hr;
    Recording();
    *scratch = std::make_shared<SharedBuffer>(core_, buf);
    Keep(*scratch);
    return S_OK;
  }

  VkPipeline PipelineFor(const VVertexShader& vs, VPixelShader& ps, VkFormat format, uint8_t mask) {
    for (const auto& v : ps.pipelines)
      if (v.vertexShader == vs.id && v.format == format && v.mask == mask) return v.pipeline;
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs.module;
    stages[0].pName = vs.entry.c_str();
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = ps.module;
    stages[1].pName = ps.entry.c_str();
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vps.viewportCount = 1;
    vps.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_CLOCKWISE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState attachment{};
    attachment.colorWriteMask = mask;  // the same bit per channel as the platform's mask
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &attachment;
    VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    ds.dynamicStateCount = 2;
    ds.pDynamicStates = dynamic;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &format;
    VkGraphicsPipelineCreateInfo gpci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
    gpci.stageCount = 2;
    gpci.pStages = stages;
    gpci.pVertexInputState = &vi;
    gpci.pInputAssemblyState = &ia;
    gpci.pViewportState = &vps;
    gpci.pRasterizationState = &rs;
    gpci.pMultisampleState = &ms;
    gpci.pColorBlendState = &cb;
    gpci.pDynamicState = &ds;
    gpci.layout = core_->drawLayout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkResult r = vkCreateGraphicsPipelines(core_->device, VK_NULL_HANDLE, 1, &gpci, nullptr, &pipeline);
    MarkLost(r);
    if (r != VK_SUCCESS) return VK_NULL_HANDLE;
    ps.pipelines.push_back({vs.id, format, mask, pipeline});
    return pipeline;
  }

  std::shared_ptr<Core> core_;
  bool video_;
  std::mutex mutex_;
  bool lost_ = false;
  Batch batches_[kBatches];
  uint32_t current_ = 0;
  uint64_t lastSerial_ = 0;
  uint64_t serial_ = 0;     // of the recording (or last recorded) batch
  uint64_t completed_ = 0;  // every batch up to this serial is done
  std::vector<VkImageMemoryBarrier> pendingImages_;
  std::vector<std::shared_ptr<SharedBuffer>> uploads_;      // every upload buffer made
  std::vector<std::shared_ptr<SharedBuffer>> freeUploads_;  // those no batch uses
  std::shared_ptr<SharedBuffer> scratchIn_, scratchOut_;
  VkBuf dummyConstants_;
  VkImg dummyImage_;
  VkImageView dummyView_ = VK_NULL_HANDLE;
  VkSampler dummySampler_ = VK_NULL_HANDLE;

  PrimitiveTopology topology_ = PRIMITIVE_TOPOLOGY_UNDEFINED;
  Ref<VVertexShader> vs_;
  Ref<VPixelShader> ps_;
  Ref<VBuffer> vsConstants_[kDrawConstantBuffers];
  Ref<VBuffer> psConstants_[kDrawConstantBuffers];
  Ref<VShaderResourceView> psViews_[kDrawTextures];
  Ref<VSamplerState> psSamplers_[kDrawSamplers];
  Ref<VBlendState> blend_;
  Ref<VRenderTargetView> target_;
  Viewport viewport_;
  bool hasViewport_ = false;
};

// ---- device ----

class VDevice final : public Device, public VideoDevice {
 public:
  VDevice(std::shared_ptr<Core> core, Ref<VContext> context, bool video)
      : core_(std::move(core)), context_(std::move(context)), video_(video) {}

  Backend GetBackend() const override { return Backend::kVulkan; }
  std::string Name() const override { return core_->name; }

  HRESULT CreateTexture2D(const TextureDesc& d, const SubresourceData* initial, Ref<Texture2D>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    HRESULT hr = CheckTextureDesc(d, std::min(kMaxTextureSize, core_->properties.limits.maxImageDimension2D));
    if (FAILED(hr)) return hr;
    auto t = std::make_shared<VTexture>(core_, d);
    VkDeviceSize linearBytes = static_cast<VkDeviceSize>(t->pitch) * t->rows;
    if (d.usage == USAGE_STAGING) {
      hr = core_->MakeBuffer(linearBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, true,
                             &t->linear);
    } else {
      VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
      if (IsRgbFormat(d.format) && (d.bindFlags & BIND_SHADER_RESOURCE)) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
      if (IsRgbFormat(d.format) && (d.bindFlags & BIND_RENDER_TARGET)) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
      for (uint32_t p = 0; p < t->planeCount && SUCCEEDED(hr); ++p)
        hr = core_->MakeImage(t->planes[p].format, t->planes[p].width, t->planes[p].height, usage, &t->images[p]);
      if (SUCCEEDED(hr) && d.usage == USAGE_DYNAMIC)
        hr = core_->MakeBuffer(linearBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, &t->linear);
    }
    if (SUCCEEDED(hr)) hr = context_->InitTexture(t.get(), initial);
    if (FAILED(hr)) return hr;
    *out = t;
    return S_OK;
  }

  HRESULT CreateBuffer(const BufferDesc& d, const SubresourceData* initial, Ref<Buffer>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    if (d.byteWidth == 0 || d.byteWidth > kMaxBufferBytes) return E_INVALIDARG;
    if ((d.bindFlags & BIND_CONSTANT_BUFFER) &&
        (d.byteWidth % kConstantBufferAlign != 0 || d.byteWidth > core_->properties.limits.maxUniformBufferRange))
      return E_INVALIDARG;
    HRESULT hr = CheckUsage(d.usage, d.bindFlags, d.cpuAccessFlags);
    if (FAILED(hr)) return hr;
    if (FAILED(context_->FailedState())) return DXGI_ERROR_DEVICE_REMOVED;
    uint32_t stride = AlignUp(d.byteWidth,
                              static_cast<uint32_t>(core_->properties.limits.minUniformBufferOffsetAlignment));
    uint32_t versions = d.usage == USAGE_STAGING ? 1 : kBufferVersions;
    VkBuf buf;
    hr = core_->MakeBuffer(static_cast<VkDeviceSize>(stride) * versions, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true, &buf);
    if (FAILED(hr)) return hr;
    auto b = std::make_shared<VBuffer>(core_, d, buf, stride, versions);
    std::memset(buf.mapped, 0, static_cast<size_t>(stride) * versions);
    if (initial && initial->data) std::memcpy(b->Current(), initial->data, d.byteWidth);
    *out = b;
    return S_OK;
  }

  HRESULT CreateShaderResourceView(Texture2D* texture, Ref<ShaderResourceView>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    auto t = Retain<VTexture>(texture);
    if (!t || !(t->Desc().bindFlags & BIND_SHADER_RESOURCE) || !IsRgbFormat(t->Desc().format)) return E_INVALIDARG;
    VkImageView view;
    HRESULT hr = context_->MakeView(t->images[0].image, t->images[0].format,
                                    t->Desc().format == FORMAT_B8G8R8X8_UNORM, &view);
    if (FAILED(hr)) return hr;
    *out = std::make_shared<VShaderResourceView>(core_, std::move(t), view);
    return S_OK;
  }

  HRESULT CreateRenderTargetView(Texture2D* texture, Ref<RenderTargetView>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    auto t = Retain<VTexture>(texture);
    if (!t || !(t->Desc().bindFlags & BIND_RENDER_TARGET) || !IsRgbFormat(t->Desc().format)) return E_INVALIDARG;
    VkImageView view;
    HRESULT hr = context_->MakeView(t->images[0].image, t->images[0].format, false, &view);
    if (FAILED(hr)) return hr;
    *out = std::make_shared<VRenderTargetView>(core_, std::move(t), view);
    return S_OK;
  }

  HRESULT CreateSamplerState(const SamplerDesc& d, Ref<SamplerState>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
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

  HRESULT CreateRasterizerState(const RasterizerDesc& d, Ref<RasterizerState>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    if (d.fillMode != FILL_SOLID) return E_NOTIMPL;
    *out = std::make_shared<VRasterizerState>();
    return S_OK;
  }

  HRESULT CreateBlendState(const BlendDesc& d, Ref<BlendState>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    for (const auto& rt : d.renderTarget)
      if (rt.blendEnable) return E_NOTIMPL;
    if (d.alphaToCoverageEnable) return E_NOTIMPL;
    *out = std::make_shared<VBlendState>(d.renderTarget[0].renderTargetWriteMask & kColorWriteAll);
    return S_OK;
  }

  HRESULT CreateVertexShader(const void* code, size_t size, Ref<VertexShader>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    std::string entry;
    VkShaderModule module;
    HRESULT hr = MakeModule(code, size, kSpirvModelVertex, &entry, &module);
    if (FAILED(hr)) return hr;
    *out = std::make_shared<VVertexShader>(core_, module, entry, ++shaderIds_);
    return S_OK;
  }

  HRESULT CreatePixelShader(const void* code, size_t size, Ref<PixelShader>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    std::string entry;
    VkShaderModule module;
    HRESULT hr = MakeModule(code, size, kSpirvModelFragment, &entry, &module);
    if (FAILED(hr)) return hr;
    *out = std::make_shared<VPixelShader>(core_, module, entry);
    return S_OK;
  }

  HRESULT QueryVideoDevice(Ref<VideoDevice>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    if (!video_) return E_NOINTERFACE;
    *out = Ref<VideoDevice>(shared_from_this(), static_cast<VideoDevice*>(this));
    return S_OK;
  }

  // ---- video device ----

  HRESULT CreateVideoProcessorEnumerator(const VideoProcessorContentDesc& d,
                                         Ref<VideoProcessorEnumerator>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    if (d.inputWidth == 0 || d.inputHeight == 0 || d.outputWidth == 0 || d.outputHeight == 0 ||
        d.inputWidth > kMaxTextureSize || d.inputHeight > kMaxTextureSize || d.outputWidth > kMaxTextureSize ||
        d.outputHeight > kMaxTextureSize)
      return E_INVALIDARG;
    *out = std::make_shared<VVideoProcessorEnumerator>();
    return S_OK;
  }

  // The compute pipelines are made (from the shader cache) here, so that a
  // driver that cannot run them fails at processor creation.
  HRESULT CreateVideoProcessor(VideoProcessorEnumerator* enumerator, uint32_t rateConversionIndex,
                               Ref<VideoProcessor>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    if (!As<VVideoProcessorEnumerator>(enumerator) || rateConversionIndex != 0) return E_INVALIDARG;
    for (const char* entry : {"CSNv12ToRgb", "CSYuy2ToRgb", "CSRgbToNv12", "CSRgbToRgb"}) {
      VkPipeline pipeline;
      HRESULT hr = core_->VideoPipeline(entry, &pipeline);
      if (FAILED(hr)) return hr;
    }
    *out = std::make_shared<VVideoProcessor>();
    return S_OK;
  }

  HRESULT CreateVideoProcessorInputView(Texture2D* texture, VideoProcessorEnumerator* enumerator,
                                        const VideoProcessorInputViewDesc& d,
                                        Ref<VideoProcessorInputView>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    auto t = Retain<VTexture>(texture);
    if (!t || !As<VVideoProcessorEnumerator>(enumerator) || d.fourCC != 0 ||
        d.viewDimension != VPIV_DIMENSION_TEXTURE2D || d.mipSlice != 0 || d.arraySlice != 0 ||
        t->Desc().usage == USAGE_STAGING ||
        !(VideoFormatSupport(t->Desc().format) & VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT))
      return E_INVALIDARG;
    *out = std::make_shared<VVideoProcessorInputView>(std::move(t));
    return S_OK;
  }

  HRESULT CreateVideoProcessorOutputView(Texture2D* texture, VideoProcessorEnumerator* enumerator,
                                         const VideoProcessorOutputViewDesc& d,
                                         Ref<VideoProcessorOutputView>* out) override {
    if (!out) return E_POINTER;
    out->reset();
    auto t = Retain<VTexture>(texture);
    if (!t || !As<VVideoProcessorEnumerator>(enumerator) || d.viewDimension != VPOV_DIMENSION_TEXTURE2D ||
        d.mipSlice != 0 || !(t->Desc().bindFlags & BIND_RENDER_TARGET) ||
        !(VideoFormatSupport(t->Desc().format) & VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT))
      return E_INVALIDARG;
    *out = std::make_shared<VVideoProcessorOutputView>(std::move(t));
    return S_OK;
  }

 private:
  static VkSamplerAddressMode AddressMode(TextureAddressMode m) {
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

  HRESULT MakeModule(const void* code, size_t size, uint32_t model, std::string* entry, VkShaderModule* out) {
    uint32_t found = 0;
    // Damaged code (a cache file cut short or with bits flipped) is refused
    // here: a driver given it may crash at the first draw.
    if (!code || !SpirvEntryPoint(code, size, entry, &found) || found != model || !SpirvValid(code, size))
      return E_INVALIDARG;
    VkShaderModuleCreateInfo smci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    smci.codeSize = size;
    smci.pCode = static_cast<const uint32_t*>(code);
    VkResult r = vkCreateShaderModule(core_->device, &smci, nullptr, out);
    return r == VK_SUCCESS ? S_OK : (r == VK_ERROR_DEVICE_LOST ? DXGI_ERROR_DEVICE_REMOVED : E_INVALIDARG);
  }

  std::shared_ptr<Core> core_;
  Ref<VContext> context_;
  bool video_;
  std::atomic<uint64_t> shaderIds_{0};
};

}  // namespace

HRESULT CreateVulkanDevice(const DeviceOptions& options, const VulkanOptions& vulkan, Ref<Device>* device,
                           Ref<DeviceContext>* context, std::string* error) {
  if (!device || !context) return E_POINTER;
  device->reset();
  context->reset();
  std::shared_ptr<Core> core;
  HRESULT hr = Core::Create(vulkan.allowSoftware, vulkan.validation, &core, error);
  if (FAILED(hr)) return hr;
  auto ctx = std::make_shared<VContext>(core, options.videoSupport);
  hr = ctx->Init();
  if (FAILED(hr)) {
    if (error) *error = "the command queue could not be prepared on " + core->name;
    return hr;
  }
  *device = std::make_shared<VDevice>(core, ctx, options.videoSupport);
  *context = ctx;
  return S_OK;
}

}  // namespace gfx::vulkan
