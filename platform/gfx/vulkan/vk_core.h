// Internal to the Vulkan backend: the instance, the chosen physical device,
// the logical device and its queue, shared by the device, its immediate
// context and every object they make (each holds a reference, so the core
// goes last).
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/gfx/twin.h"
#include "platform/hresult.h"

namespace gfx::vulkan {

// Descriptor set 0 of every draw: bN, tN and sN at the compiler's binding
// bases (compiler.h), as many of each as the device has slots (twin.h).
constexpr uint32_t kDrawConstantBuffers = kMaxConstantBuffers;
constexpr uint32_t kDrawTextures = kMaxShaderResources;
constexpr uint32_t kDrawSamplers = kMaxSamplers;
// The video compute shaders: t0 (input bytes) and u0 (output bytes).
constexpr uint32_t kVideoPushConstantBytes = 128;

// The HRESULT-style code for a Vulkan result.
HRESULT FromVk(VkResult result);

struct VkBuf {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;  // host-visible buffers stay mapped
  VkDeviceSize size = 0;
};

struct VkImg {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 0;
  uint32_t height = 0;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;  // as the context last left it
};

class Core {
 public:
  ~Core();

  // Picks the device (hardware first, software only when allowed) and
  // creates the logical device, queue and fixed layouts.
  static HRESULT Create(bool allowSoftware, bool validation, std::shared_ptr<Core>* out,
                        std::string* error);

  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queueFamily = 0;
  VkPhysicalDeviceProperties properties{};
  std::string name;  // "Vulkan: <GPU name> (<type>)"

  VkDescriptorSetLayout drawSetLayout = VK_NULL_HANDLE;
  VkPipelineLayout drawLayout = VK_NULL_HANDLE;
  VkDescriptorSetLayout videoSetLayout = VK_NULL_HANDLE;
  VkPipelineLayout videoLayout = VK_NULL_HANDLE;

  // hostVisible: mapped for the CPU (cached when the device offers it, for
  // fast reads); otherwise device-local.
  HRESULT MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage, bool hostVisible, VkBuf* out);
  void Destroy(VkBuf* buffer);
  HRESULT MakeImage(VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage,
                    VkImg* out);
  void Destroy(VkImg* image);

  // The video compute pipelines by entry point, made once on first use.
  HRESULT VideoPipeline(const char* entry, VkPipeline* out);

 private:
  Core() = default;
  HRESULT Allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags want,
                   VkMemoryPropertyFlags prefer, VkDeviceMemory* out);
  HRESULT MakeLayouts();

  VkInstance instance_ = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory_{};
  std::mutex videoMutex_;
  struct NamedPipeline {
    std::string entry;
    VkPipeline pipeline = VK_NULL_HANDLE;
  };
  NamedPipeline video_[4];
};

}  // namespace gfx::vulkan
