// Internal to the Vulkan backend: the immediate context. It records work
// into a ring of command batches (context.cc), moves data between the CPU
// and images (transfers.cc) and runs the video processor's compute shaders
// (video_processor.cc). Every call holds the context's lock.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gfx/front_end.h"
#include "platform/gfx/vulkan/objects.h"
#include "platform/gfx/vulkan/vk_core.h"

namespace gfx::vulkan {

struct VulkanTypes {
  static constexpr Backend kBackend = Backend::kVulkan;
  using VertexShader = VVertexShader;
  using PixelShader = VPixelShader;
  using Buffer = VBuffer;
  using ShaderResourceView = VShaderResourceView;
  using SamplerState = VSamplerState;
  using RenderTargetView = VRenderTargetView;
};

class VContext final : public BoundContext<VulkanTypes> {
 public:
  VContext(std::shared_ptr<Core> core, bool video) : BoundContext(video), core_(std::move(core)) {}
  ~VContext() override;

  // Command pools, fences, descriptor pools and the stand-ins bound to
  // empty slots.
  HRESULT Init();

  // For the device's views.
  HRESULT MakeView(VkImage image, VkFormat format, bool opaque, VkImageView* out);
  // A new texture's images start from the initial data or zeros.
  HRESULT InitTexture(VTexture* t, const SubresourceData* initial);
  // DXGI_ERROR_DEVICE_REMOVED once the device is lost, else S_OK.
  HRESULT FailedState() const { return lost_ ? DXGI_ERROR_DEVICE_REMOVED : S_OK; }

  void Draw(uint32_t vertexCount, uint32_t startVertex) override;
  void Flush() override;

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
  // Command batches in flight: recording one while the GPU runs the others.
  static constexpr uint32_t kBatches = 3;

  // ---- front-end hooks ----
  HRESULT DeviceState() const override { return FailedState(); }
  void CopyTexture(BackendTexture& dst, BackendTexture& src) override;
  void CopyBuffer(BackendBuffer& dst, BackendBuffer& src) override;
  void UpdateTexture(BackendTexture& dst, const void* data, uint32_t rowPitch) override;
  void UpdateBuffer(BackendBuffer& dst, const void* data) override;
  HRESULT MapTexture(BackendTexture& texture, MapType type, MappedSubresource* out) override;
  HRESULT MapBuffer(BackendBuffer& buffer, MapType type, MappedSubresource* out) override;
  void TextureUnmapped(BackendTexture& texture) override;
  HRESULT RunVideoJob(const VideoJob& job) override;

  // ---- command batches (context.cc) ----
  template <class T>
  void Keep(const Ref<T>& object) {
    Recording().keep.push_back(object);
  }
  // Marks the texture as used by the recording batch, which keeps it alive.
  void Use(VTexture* t) {
    t->lastUse = serial_;
    Keep(Ref<VTexture>(t->shared_from_this(), t));
  }
  void MarkLost(VkResult r) {
    if (r == VK_ERROR_DEVICE_LOST) lost_ = true;
  }
  Batch& Recording();
  void Submit();
  void Retire(Batch& b);
  void WaitFor(uint64_t serial);
  VkDescriptorSet AllocateSet(VkDescriptorSetLayout layout);
  void Transition(VkImg& img, VkImageLayout to);
  void Barrier();
  void Clear(VkImg& img);
  VkPipeline PipelineFor(const VVertexShader& vs, VPixelShader& ps, VkFormat format, uint8_t mask);

  // ---- transfers (transfers.cc) ----
  void NextVersion(VBuffer* b);
  static void CopyRowsIn(const VTexture* t, const void* data, uint32_t rowPitch, uint8_t* dst);
  void Upload(VTexture* t, const void* data, uint32_t rowPitch);
  void CopyPlanes(VTexture* t, VkBuffer buffer, uint32_t pitch, bool intoBuffer);

  // ---- video processor (video_processor.cc) ----
  HRESULT EnsureScratch(std::shared_ptr<SharedBuffer>* scratch, VkDeviceSize size);

  std::shared_ptr<Core> core_;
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
};

}  // namespace gfx::vulkan
