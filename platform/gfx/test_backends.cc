#include "platform/gfx/test_backends.h"

#include "platform/gfx/cpu/cpu_device.h"
#include "platform/gfx/vulkan/vulkan_device.h"

namespace gfx {

HRESULT CreateTestDevice(Backend backend, const DeviceOptions& options, Ref<Device>* device,
                         Ref<DeviceContext>* context, std::string* error) {
  if (backend == Backend::kCpu) return cpu::CreateCpuDevice(options, device, context);
  vulkan::VulkanOptions vk;
  vk.allowSoftware = true;
  vk.validation = true;
  return vulkan::CreateVulkanDevice(options, vk, device, context, error);
}

std::string BackendName(Backend backend) { return backend == Backend::kCpu ? "Cpu" : "Vulkan"; }

void BackendTest::SetUp() {
  validationMessages_ = vulkan::ValidationMessageCount();
  MakeDevice(Options(), &device, &context);
}

void BackendTest::MakeDevice(const DeviceOptions& options, Ref<Device>* d, Ref<DeviceContext>* c) {
  std::string error;
  HRESULT hr = CreateTestDevice(GetParam(), options, d, c, &error);
  if (GetParam() == Backend::kVulkan && (hr == DXGI_ERROR_NOT_FOUND || hr == DXGI_ERROR_UNSUPPORTED))
    GTEST_SKIP() << "no Vulkan device on this machine: " << error;
  ASSERT_EQ(hr, S_OK) << error;
}

void BackendTest::TearDown() {
  // Releasing the device can itself draw validation messages.
  context.reset();
  device.reset();
  EXPECT_EQ(vulkan::ValidationMessageCount(), validationMessages_)
      << "the Vulkan validation layer reported problems (see standard error)";
}

}  // namespace gfx
