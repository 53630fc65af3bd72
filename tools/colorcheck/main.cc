// color_check: 24 colour-checker patches through BgraToNv12 and back through
// YuvToBgra on the program's GPU device, compared with CIEDE2000.
#include <cstdint>
#include <vector>

#include "gpu/bgra_to_nv12.h"
#include "gpu/yuv_to_bgra.h"
#include "platform/console.h"
#include "platform/gfx/gfx.h"
#include "tools/colorcheck/color_report.h"

namespace {

// The chart is 6 columns by 4 rows of 80-pixel cells, so 480 by 320 pixels with no margin.
constexpr uint32_t kImageWidth = 480;
constexpr uint32_t kImageHeight = 320;
// Four bytes per BGRA pixel, 1920 bytes per row.
constexpr uint32_t kImagePitch = kImageWidth * 4;
constexpr int kColumns = 6;
constexpr int kCell = 80;         // patch grid step in pixels
constexpr int kPatchOffset = 12;  // patch corner inside its cell
constexpr int kPatchSize = 56;
// 12 + 56 / 2 = 40, so each sample point is the centre of its patch, 28 pixels from every edge.
constexpr int kSampleOffset = 40;  // patch centre inside its cell

// The 24 patches of the colour-rendition chart, 8-bit sRGB, in chart order.
constexpr int kPatches[colorcheck::kPatchCount][3] = {
    {115, 82, 68},   {194, 150, 130}, {98, 122, 157},  {87, 108, 67},   {133, 128, 177},
    {103, 189, 170}, {214, 126, 44},  {80, 91, 166},   {193, 90, 99},   {94, 60, 108},
    {157, 188, 64},  {224, 163, 46},  {56, 61, 150},   {70, 148, 73},   {175, 54, 60},
    {231, 199, 31},  {187, 86, 149},  {8, 133, 161},   {243, 243, 242}, {200, 200, 200},
    {160, 160, 160}, {122, 122, 121}, {85, 85, 85},    {52, 52, 52}};

// Builds the BGRA chart on the CPU: a white opaque background (every byte 255) with one 56-pixel
// square per patch.
std::vector<uint8_t> BuildTestImage() {
  std::vector<uint8_t> image(kImagePitch * kImageHeight, 255);
  for (int i = 0; i < colorcheck::kPatchCount; ++i) {
    // Patch 7 sits in column 1 and row 1, so its corner is at (92, 92).
    int x0 = (i % kColumns) * kCell + kPatchOffset, y0 = (i / kColumns) * kCell + kPatchOffset;
    for (int y = y0; y < y0 + kPatchSize; ++y)
      for (int x = x0; x < x0 + kPatchSize; ++x) {
        uint8_t* px = &image[y * kImagePitch + x * 4];
        // The image is stored blue, green, red, alpha, so the RGB table is written in reverse
        // order.
        px[0] = static_cast<uint8_t>(kPatches[i][2]);
        px[1] = static_cast<uint8_t>(kPatches[i][1]);
        px[2] = static_cast<uint8_t>(kPatches[i][0]);
        px[3] = 255;
      }
  }
  return image;
}

int Run() {
  gfx::Ref<gfx::Device> device;
  gfx::Ref<gfx::DeviceContext> context;
  HRESULT hr = gfx::CreateDevice(gfx::DeviceOptions{}, &device, &context);
  if (FAILED(hr)) {
    platform::ConsolePrint("[!] 设备创建失败 0x%08X\n", static_cast<unsigned>(hr));
    return colorcheck::kExitSetupFailed;
  }

  // image must still be alive when CreateTexture2D reads it through init.
  std::vector<uint8_t> image = BuildTestImage();
  gfx::TextureDesc desc;
  desc.width = kImageWidth;
  desc.height = kImageHeight;
  desc.mipLevels = 1;
  desc.arraySize = 1;
  desc.format = gfx::FORMAT_B8G8R8A8_UNORM;
  desc.sampleCount = 1;
  desc.usage = gfx::USAGE_DEFAULT;
  // The source is both sampled and a render target for the converters.
  desc.bindFlags = gfx::BIND_SHADER_RESOURCE | gfx::BIND_RENDER_TARGET;
  // Initial contents come from image with its packed row pitch.
  gfx::SubresourceData init{image.data(), kImagePitch};
  gfx::Ref<gfx::Texture2D> source;
  hr = device->CreateTexture2D(desc, &init, &source);
  if (FAILED(hr)) {
    platform::ConsolePrint("[!] 源纹理失败 0x%08X\n", static_cast<unsigned>(hr));
    return colorcheck::kExitSetupFailed;
  }

  gpu::BgraToNv12 toNv12;
  if (!toNv12.Init(device, context, kImageWidth, kImageHeight)) {
    platform::ConsolePrint("[!] BgraToNv12 初始化失败：%s\n", toNv12.ErrorText());
    return colorcheck::kExitSetupFailed;
  }
  // Converts the source to NV12 on the GPU; a null result means the conversion failed and
  // ErrorText says why.
  gfx::Texture2D* nv12 = toNv12.Convert(source.get());
  if (!nv12) {
    platform::ConsolePrint("[!] BGRA→NV12 失败：%s\n", toNv12.ErrorText());
    return colorcheck::kExitSetupFailed;
  }
  gpu::YuvToBgra toBgra;
  if (!toBgra.Init(device, context, kImageWidth, kImageHeight, gfx::FORMAT_NV12)) {
    platform::ConsolePrint("[!] YuvToBgra 初始化失败：%s\n", toBgra.ErrorText());
    return colorcheck::kExitSetupFailed;
  }
  // Converts back to BGRA at the same size, completing the round trip that the report measures.
  gfx::Texture2D* back = toBgra.Convert(nv12, kImageWidth, kImageHeight, gfx::FORMAT_NV12);
  if (!back) {
    platform::ConsolePrint("[!] NV12→BGRA 失败：%s\n", toBgra.ErrorText());
    return colorcheck::kExitSetupFailed;
  }

  // The staging texture copies size and format from desc, so CopyResource sees matching resources.
  gfx::TextureDesc stagingDesc = desc;
  stagingDesc.usage = gfx::USAGE_STAGING;
  stagingDesc.bindFlags = 0;
  // Only a staging texture with CPU read access can be mapped for reading.
  stagingDesc.cpuAccessFlags = gfx::CPU_ACCESS_READ;
  gfx::Ref<gfx::Texture2D> staging;
  if (FAILED(device->CreateTexture2D(stagingDesc, nullptr, &staging))) {
    platform::ConsolePrint("[!] staging 失败\n");
    return colorcheck::kExitSetupFailed;
  }
  // Copies the GPU result into the readable staging texture before Map.
  context->CopyResource(staging.get(), back);
  gfx::MappedSubresource mapped;
  if (FAILED(context->Map(staging.get(), 0, gfx::MAP_READ, 0, &mapped))) {
    platform::ConsolePrint("[!] Map 失败\n");
    return colorcheck::kExitSetupFailed;
  }
  std::vector<colorcheck::PatchResult> patches;
  for (int i = 0; i < colorcheck::kPatchCount; ++i) {
    // Patch 7 is sampled at (120, 120).
    int sx = (i % kColumns) * kCell + kSampleOffset, sy = (i / kColumns) * kCell + kSampleOffset;
    // Rows advance by mapped.rowPitch, not kImagePitch, because the mapped layout may pad each
    // row.
    const uint8_t* px = static_cast<const uint8_t*>(mapped.data) + sy * mapped.rowPitch + sx * 4;
    // Read-back bytes are reordered from BGRA to R, G, B to match the reference triple.
    patches.push_back({{kPatches[i][0], kPatches[i][1], kPatches[i][2]}, {px[2], px[1], px[0]}});
  }
  // Unmap comes after all 24 pixels have been copied into patches, so the report uses no mapped
  // memory.
  context->Unmap(staging.get(), 0);
  // Any setup failure above returned kExitSetupFailed; from here the verdict decides between pass
  // and fail.
  return colorcheck::PrintReport(patches);
}

}  // namespace

int main() {
  platform::ConsoleInit();
  return Run();
}
