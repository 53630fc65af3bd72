// The Vulkan backend of the GPU layer: textures are images, draws are
// dynamic-rendering passes with pipelines made from the compiler's SPIR-V,
// the video processor is a set of compute shaders, and Map of a staging
// texture reads a host-visible buffer after waiting on a fence.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gfx/gfx.h"

namespace gfx::vulkan {

struct VulkanOptions {
  // Software drivers (lavapipe) are taken only when allowed: the program
  // forces them with BEAUTY_GPU=vulkan; otherwise only a hardware GPU counts.
  bool allowSoftware = false;
  // Loads the Khronos validation layer when it is installed; every message
  // it reports is printed to standard error and counted.
  bool validation = false;
};

// DXGI_ERROR_NOT_FOUND when no suitable Vulkan device exists,
// DXGI_ERROR_UNSUPPORTED when there is no Vulkan loader or driver at all;
// error (when given) says why.
HRESULT CreateVulkanDevice(const DeviceOptions& options, const VulkanOptions& vulkan,
                           Ref<Device>* device, Ref<DeviceContext>* context,
                           std::string* error = nullptr);

// Messages the validation layer has reported in this process so far.
uint64_t ValidationMessageCount();

// Whether the validation layer is installed (tests turn it on when it is).
bool ValidationLayerAvailable();

}  // namespace gfx::vulkan
