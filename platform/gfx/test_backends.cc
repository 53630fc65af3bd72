#include "platform/gfx/test_backends.h"

#include <vulkan/vulkan.h>

#include "platform/gfx/cpu/cpu_device.h"
#include "platform/gfx/vulkan/vulkan_device.h"

// Mesa's software driver (lavapipe, through LLVM) leaks a few small blocks
// per instance. The Vulkan loader unloads the driver with the last
// instance, after which the leak checker can no longer tell whose they are;
// one instance made when the test program starts keeps it loaded (every
// test of the program, also those making devices themselves, comes after
// it), and its leaks are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libLLVM\nleak:libvulkan_lvp\n"; }

namespace gfx {

namespace {

VkInstance MakeInstance() {
  VkInstanceCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  VkInstance instance = VK_NULL_HANDLE;
  vkCreateInstance(&ici, nullptr, &instance);
  return instance;
}

[[maybe_unused]] const VkInstance kDriverKeeper = MakeInstance();

}  // namespace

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
