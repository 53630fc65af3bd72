// Tests of code written against the GPU layer run once per backend: the
// fixture makes a device of the backend in GetParam(), and
// VELORA_INSTANTIATE_BACKENDS(Suite) instantiates a suite for both.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/gfx/gfx.h"

namespace gfx {

// A device for a test: the CPU device, or Vulkan on any Vulkan device
// (software drivers included, as CI runs lavapipe) with the validation
// layer on when it is installed.
HRESULT CreateTestDevice(Backend backend, const DeviceOptions& options, Ref<Device>* device,
                         Ref<DeviceContext>* context, std::string* error);

std::string BackendName(Backend backend);

// Skips a Vulkan case, saying why, only when the machine has no Vulkan
// device at all; fails when the validation layer reported anything during
// the test.
class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Options of the device SetUp makes.
  virtual DeviceOptions Options() const { return {}; }
  // Another device of the same backend (for tests that need two).
  void MakeDevice(const DeviceOptions& options, Ref<Device>* device, Ref<DeviceContext>* context);

  Ref<Device> device;
  Ref<DeviceContext> context;

 private:
  uint64_t validationMessages_ = 0;
};

}  // namespace gfx

#define VELORA_INSTANTIATE_BACKENDS(suite)                                                  \
  INSTANTIATE_TEST_SUITE_P(Backends, suite,                                                 \
                           ::testing::Values(::gfx::Backend::kCpu, ::gfx::Backend::kVulkan), \
                           [](const ::testing::TestParamInfo<::gfx::Backend>& info) {       \
                             return ::gfx::BackendName(info.param);                         \
                           })
