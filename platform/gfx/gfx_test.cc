/*
 * Checks that CreateDevice picks its backend as the BEAUTY_GPU switch says, and that BytesPerTexel
 * gives the sizes gfx.h states. The switch tests share a fixture that clears the variable after
 * each case. The unforced case predicts the expected backend by probing for a Vulkan device
 * directly.
 */
#include "platform/gfx/gfx.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/gfx/vulkan/vulkan_device.h"

namespace gfx {
namespace {

class BackendSwitch : public ::testing::Test {
 protected:
  // Clearing the variable keeps a forced backend from carrying over into later tests of the same
  // process.
  void TearDown() override { unsetenv("BEAUTY_GPU"); }
};

bool HardwareVulkanPresent() {
  Ref<Device> device;
  Ref<DeviceContext> context;
  // The probe's device and context are released on return; only whether creation succeeded
  // matters.
  return SUCCEEDED(vulkan::CreateVulkanDevice({}, {}, &device, &context));
}

TEST_F(BackendSwitch, CpuForcedGivesTheCpuDevice) {
  setenv("BEAUTY_GPU", "cpu", 1);
  Ref<Device> device;
  Ref<DeviceContext> context;
  ASSERT_EQ(CreateDevice({}, &device, &context), S_OK);
  ASSERT_TRUE(device && context);
  EXPECT_EQ(device->GetBackend(), Backend::kCpu);
  EXPECT_NE(device->Name().find("CPU"), std::string::npos);
}

TEST_F(BackendSwitch, UnsetTakesAHardwareGpuElseTheCpu) {
  unsetenv("BEAUTY_GPU");
  Ref<Device> device;
  Ref<DeviceContext> context;
  ASSERT_EQ(CreateDevice({}, &device, &context), S_OK);
  EXPECT_EQ(device->GetBackend(), HardwareVulkanPresent() ? Backend::kVulkan : Backend::kCpu) << device->Name();
}

TEST_F(BackendSwitch, VulkanForcedTakesAnyVulkanDeviceOrFailsCleanly) {
  setenv("BEAUTY_GPU", "vulkan", 1);
  Ref<Device> device;
  Ref<DeviceContext> context;
  std::string error;
  HRESULT hr = CreateDevice({}, &device, &context, &error);
  // A refused forced Vulkan device must leave both outputs empty and give a reason in error. The
  // case is then skipped, not failed.
  if (FAILED(hr)) {
    EXPECT_FALSE(device);
    EXPECT_FALSE(context);
    EXPECT_FALSE(error.empty());
    GTEST_SKIP() << "no Vulkan device on this machine: " << error;
  }
  EXPECT_EQ(device->GetBackend(), Backend::kVulkan);
  // rfind from position 0 is a starts-with test.
  EXPECT_EQ(device->Name().rfind("Vulkan: ", 0), 0u) << device->Name();
}

TEST(BytesPerTexel, KnownFormats) {
  EXPECT_EQ(BytesPerTexel(FORMAT_B8G8R8A8_UNORM), 4u);
  EXPECT_EQ(BytesPerTexel(FORMAT_R8G8B8A8_UNORM), 4u);
  EXPECT_EQ(BytesPerTexel(FORMAT_YUY2), 2u);
  EXPECT_EQ(BytesPerTexel(FORMAT_NV12), 1u);
  EXPECT_EQ(BytesPerTexel(FORMAT_UNKNOWN), 0u);
}

}  // namespace
}  // namespace gfx
