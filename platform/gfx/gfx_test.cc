#include "platform/gfx/gfx.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace gfx {
namespace {

class BackendSwitch : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("BEAUTY_GPU"); }
};

TEST_F(BackendSwitch, CpuForcedOrUnsetGivesTheCpuDevice) {
  for (const char* value : {static_cast<const char*>("cpu"), static_cast<const char*>(nullptr)}) {
    if (value) setenv("BEAUTY_GPU", value, 1);
    else unsetenv("BEAUTY_GPU");
    Ref<Device> device;
    Ref<DeviceContext> context;
    ASSERT_EQ(CreateDevice({}, &device, &context), S_OK);
    ASSERT_TRUE(device && context);
    EXPECT_EQ(device->GetBackend(), Backend::kCpu);
    EXPECT_NE(device->Name().find("CPU"), std::string::npos);
  }
}

TEST_F(BackendSwitch, VulkanForcedFailsCleanlyWithoutTheBackend) {
  setenv("BEAUTY_GPU", "vulkan", 1);
  Ref<Device> device;
  Ref<DeviceContext> context;
  std::string error;
  EXPECT_EQ(CreateDevice({}, &device, &context, &error), DXGI_ERROR_UNSUPPORTED);
  EXPECT_FALSE(device);
  EXPECT_FALSE(context);
  EXPECT_FALSE(error.empty());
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
