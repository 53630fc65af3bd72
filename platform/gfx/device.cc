/*
 * Chooses and creates the device. If BEAUTY_GPU is "vulkan", the Vulkan device is forced, software
 * devices are allowed, and its result and error text are returned. If it is "cpu", the CPU device
 * is created directly. Any other value tries Vulkan first and falls back to the CPU device
 * quietly. BytesPerTexel gives the factor for a format's row size.
 */
#include "platform/env.h"
#include "platform/gfx/cpu/cpu_device.h"
#include "platform/gfx/gfx.h"
#include "platform/gfx/vulkan/vulkan_device.h"

namespace gfx {

HRESULT CreateDevice(const DeviceOptions& options, Ref<Device>* device, Ref<DeviceContext>* context,
                     std::string* error) {
  if (!device || !context) return E_POINTER;
  device->reset();
  context->reset();
  std::string forced = platform::EnvText("BEAUTY_GPU");
  vulkan::VulkanOptions vk;
  // The validation switch applies to both Vulkan attempts.
  vk.validation = platform::EnvSwitchOn("BEAUTY_GPU_VALIDATION");
  if (forced == "vulkan") {
    vk.allowSoftware = true;
    return vulkan::CreateVulkanDevice(options, vk, device, context, error);
  }
  if (forced != "cpu") {
    // A hardware GPU when there is one; software Vulkan only when forced.
    if (SUCCEEDED(vulkan::CreateVulkanDevice(options, vk, device, context))) return S_OK;
  }
  HRESULT hr = cpu::CreateCpuDevice(options, device, context);
  if (FAILED(hr) && error) *error = "CPU device could not be created";
  return hr;
}

uint32_t BytesPerTexel(Format format) {
  switch (format) {
    case FORMAT_R8G8B8A8_UNORM:
    case FORMAT_B8G8R8A8_UNORM:
    case FORMAT_B8G8R8X8_UNORM:
      return 4;
    case FORMAT_YUY2:
      return 2;
    case FORMAT_NV12:
      return 1;
    default:
      // Unknown formats give 0, so any row size computed from them is 0.
      return 0;
  }
}

}  // namespace gfx
