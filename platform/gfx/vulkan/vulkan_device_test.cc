/*
 * Tests three things: how Vulkan results map to the layer's codes, which device is chosen when
 * software drivers are not allowed, and the video shader cache. The cache tests point LOCALAPPDATA
 * at a fresh temporary folder, so each one starts with no cached files, and loads read and write
 * only there.
 */
#include "platform/gfx/vulkan/vulkan_device.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/gfx/vulkan/video_shaders.h"
#include "platform/gfx/vulkan/vk_core.h"

namespace gfx::vulkan {
namespace {

TEST(VulkanResults, MapOntoTheLayersCodes) {
  struct Case {
    VkResult vk;
    HRESULT hr;
  } cases[] = {{VK_SUCCESS, S_OK},
               {VK_TIMEOUT, DXGI_ERROR_WAS_STILL_DRAWING},
               {VK_ERROR_OUT_OF_HOST_MEMORY, E_OUTOFMEMORY},
               {VK_ERROR_OUT_OF_DEVICE_MEMORY, E_OUTOFMEMORY},
               {VK_ERROR_DEVICE_LOST, DXGI_ERROR_DEVICE_REMOVED},
               {VK_ERROR_INCOMPATIBLE_DRIVER, DXGI_ERROR_UNSUPPORTED},
               {VK_ERROR_FORMAT_NOT_SUPPORTED, DXGI_ERROR_UNSUPPORTED},
               {VK_ERROR_UNKNOWN, E_FAIL}};
  for (const Case& c : cases) EXPECT_EQ(FromVk(c.vk), c.hr) << c.vk;
}

TEST(VulkanDeviceChoice, WithoutSoftwareOnlyAHardwareGpuCounts) {
  Ref<Device> device;
  Ref<DeviceContext> context;
  std::string error;
  // Default options leave allowSoftware false. A failure must be NOT_FOUND or UNSUPPORTED, with an
  // error text and no device; a success must not name a software driver.
  HRESULT hr = CreateVulkanDevice({}, {}, &device, &context, &error);
  if (FAILED(hr)) {
    EXPECT_TRUE(hr == DXGI_ERROR_NOT_FOUND || hr == DXGI_ERROR_UNSUPPORTED) << std::hex << hr;
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(device);
    return;
  }
  EXPECT_EQ(device->Name().find("(software)"), std::string::npos) << device->Name();
}

class VideoShaderCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes that run at the same time apart.
    dir_ = std::filesystem::temp_directory_path() / ("velora_vkcache_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    setenv("LOCALAPPDATA", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("LOCALAPPDATA");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(VideoShaderCache, CompilesOnceThenReadsTheFile) {
  std::vector<uint8_t> first, second;
  std::string error;
  ASSERT_EQ(LoadVideoShader("CSRgbToNv12", &first, &error), S_OK) << error;
  std::vector<std::filesystem::path> files;
  // The cache files are expected under LOCALAPPDATA/Velora/shaders, and one load must leave
  // exactly one file there.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "Velora" / "shaders")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].filename().string().find("_CSRgbToNv12.cso"), std::string::npos);
  // The file is what a second load returns: overwrite it to tell.
  std::vector<uint8_t> marker(first.size(), 0x5A);
  FILE* f = std::fopen(files[0].c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(marker.data(), 1, marker.size(), f);
  std::fclose(f);
  ASSERT_EQ(LoadVideoShader("CSRgbToNv12", &second, &error), S_OK);
  EXPECT_EQ(second, marker);
  // An empty file is a miss and is replaced by a fresh compile.
  std::filesystem::resize_file(files[0], 0);
  ASSERT_EQ(LoadVideoShader("CSRgbToNv12", &second, &error), S_OK);
  EXPECT_EQ(second, first);
}

// A cache file of an accepted size whose code is damaged makes the video
// processor's creation fail; the driver never sees the code.
TEST_F(VideoShaderCache, DamagedFileMakesProcessorCreationFail) {
  std::vector<uint8_t> good;
  std::string error;
  ASSERT_EQ(LoadVideoShader("CSRgbToNv12", &good, &error), S_OK) << error;
  std::filesystem::path file;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "Velora" / "shaders"))
    if (e.path().filename().string().find("_CSRgbToNv12.cso") != std::string::npos) file = e.path();
  ASSERT_FALSE(file.empty());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {{"cut in half", {good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 8 * 4)}},
               {"word count bit flipped", good}};
  // Byte 22 is byte 2 of word 5, counting from 0. In a little-endian word, bytes 2 and 3 hold the
  // upper 16 bits, where SPIR-V keeps an instruction's word count, so the flip changes that count
  // by one.
  cases[1].bytes[4 * 5 + 2] ^= 1;  // the first instruction after the header
  for (const Case& c : cases) {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    std::fclose(f);
    Ref<Device> device;
    Ref<DeviceContext> context;
    VulkanOptions vk;
    vk.allowSoftware = true;
    // Software drivers are allowed so the test runs wherever any Vulkan device exists; with none,
    // it is skipped.
    if (FAILED(CreateVulkanDevice({}, vk, &device, &context))) GTEST_SKIP() << "no Vulkan device";
    Ref<VideoDevice> video;
    ASSERT_EQ(device->QueryVideoDevice(&video), S_OK);
    VideoProcessorContentDesc desc;
    desc.inputWidth = desc.outputWidth = 64;
    desc.inputHeight = desc.outputHeight = 32;
    Ref<VideoProcessorEnumerator> enumerator;
    ASSERT_EQ(video->CreateVideoProcessorEnumerator(desc, &enumerator), S_OK);
    Ref<VideoProcessor> processor;
    // Each damaged file must make creation fail with E_INVALIDARG and leave no processor.
    EXPECT_EQ(video->CreateVideoProcessor(enumerator.get(), 0, &processor), E_INVALIDARG) << c.what;
    EXPECT_FALSE(processor) << c.what;
  }
}

TEST_F(VideoShaderCache, UnknownEntryFailsWithTheCompilersMessage) {
  std::vector<uint8_t> code;
  std::string error;
  // An entry that does not exist must fail and must bring back the compiler's message in error.
  EXPECT_TRUE(FAILED(LoadVideoShader("CSNoSuchEntry", &code, &error)));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace gfx::vulkan
