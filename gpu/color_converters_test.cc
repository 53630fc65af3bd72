/*
 * Runs the two GPU colour converters, YuvToBgra and BgraToNv12, on each test backend. A small Gpu
 * helper supplies the device, textures built from given bytes, and a tightly packed readback
 * through a staging copy. The YuvToBgra cases check its failure texts, that its output is reused
 * until the input format changes, and that studio-range white and black come out as full range.
 * The BgraToNv12 cases check its failure texts, the probe lines it prints when BEAUTY_PROBE is
 * set, and that its NV12 bytes stay within one of PackNv12Cpu on uniform colours.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/bgra_to_nv12.h"
#include "gpu/yuv_to_bgra.h"
#include "platform/gfx/test_backends.h"

namespace gpu {

using namespace gfx;

namespace {

// Owns one test device and its context for a backend. Passing video = false asks for a device
// without video support, which the Init failure cases need. Creation failure becomes a test
// failure carrying the backend's error text; nothing is thrown.
struct Gpu {
  explicit Gpu(Backend backend, bool video = true) {
    DeviceOptions options;
    options.videoSupport = video;
    std::string error;
    EXPECT_EQ(CreateTestDevice(backend, options, &device, &context, &error), S_OK) << error;
  }
  // A default-usage texture whose first subresource is data with the given row pitch, or left
  // uninitialised when data is null. NV12 and YUY2 textures get only the render-target bind flag,
  // while the others are also shader resources.
  Ref<Texture2D> Texture(uint32_t w, uint32_t h, Format f, const void* data, uint32_t pitch) {
    TextureDesc d;
    d.width = w;
    d.height = h;
    d.format = f;
    d.usage = USAGE_DEFAULT;
    d.bindFlags = BIND_SHADER_RESOURCE | BIND_RENDER_TARGET;
    if (f == FORMAT_NV12 || f == FORMAT_YUY2) d.bindFlags = BIND_RENDER_TARGET;
    SubresourceData init{data, pitch};
    Ref<Texture2D> t;
    EXPECT_EQ(device->CreateTexture2D(d, data ? &init : nullptr, &t), S_OK);
    return t;
  }
  // The texture's bytes, tightly packed (NV12: luma then chroma rows).
  std::vector<uint8_t> Read(Texture2D* t) {
    TextureDesc d = t->Desc();
    // Same size and format as t but CPU-readable, so CopyResource can move the GPU bytes somewhere
    // Map can reach.
    d.usage = USAGE_STAGING;
    d.bindFlags = 0;
    d.cpuAccessFlags = CPU_ACCESS_READ;
    Ref<Texture2D> staging;
    EXPECT_EQ(device->CreateTexture2D(d, nullptr, &staging), S_OK);
    context->CopyResource(staging.get(), t);
    MappedSubresource m;
    EXPECT_EQ(context->Map(staging.get(), 0, MAP_READ, 0, &m), S_OK);
    uint32_t rowBytes = d.width * BytesPerTexel(d.format);
    // For NV12 the row count is height * 3 / 2: a 16-high texture gives 16 luma rows followed by 8
    // chroma rows, each rowBytes wide.
    uint32_t rows = d.format == FORMAT_NV12 ? d.height * 3 / 2 : d.height;
    std::vector<uint8_t> out(static_cast<size_t>(rowBytes) * rows);
    // Copied row by row because the mapped rowPitch can be wider than rowBytes; dropping that
    // padding is what makes out tightly packed.
    for (uint32_t y = 0; y < rows; ++y)
      std::memcpy(&out[static_cast<size_t>(y) * rowBytes], static_cast<uint8_t*>(m.data) + y * m.rowPitch, rowBytes);
    context->Unmap(staging.get(), 0);
    return out;
  }
  Ref<Device> device;
  Ref<DeviceContext> context;
};

// Every luma byte is y and the rest is interleaved Cb, Cr pairs. For example, 16 x 16 gives 384
// bytes: 256 of luma, then 64 Cb/Cr pairs.
std::vector<uint8_t> UniformNv12(uint32_t w, uint32_t h, uint8_t y, uint8_t cb, uint8_t cr) {
  std::vector<uint8_t> f(w * h * 3 / 2, y);
  for (size_t i = w * h; i < f.size(); i += 2) {
    f[i] = cb;
    f[i + 1] = cr;
  }
  return f;
}

// Every pixel is b, g, r with opaque alpha 255.
std::vector<uint8_t> UniformBgra(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> px(w * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 255;
  }
  return px;
}

// Keeps a converter's result alive, so that a rebuilt one cannot reuse its address.
Ref<Object> Keep(Texture2D* t) { return t ? t->shared_from_this() : nullptr; }

// Every case runs on both backends (the fixture skips Vulkan only when the
// machine has no Vulkan device at all).
class YuvToBgraTest : public BackendTest {};
class BgraToNv12Test : public BackendTest {};

// Before Init, a null texture gives null and leaves the error text empty; only a real texture
// reports that Init was never called.
TEST_P(YuvToBgraTest, ConvertBeforeInitSaysSo) {
  Gpu gpu(GetParam());
  auto tex = gpu.Texture(16, 16, FORMAT_NV12, nullptr, 0);
  YuvToBgra conv;
  EXPECT_EQ(conv.Convert(nullptr, 16, 16, FORMAT_NV12), nullptr);
  EXPECT_STREQ(conv.ErrorText(), "");
  EXPECT_EQ(conv.Convert(tex.get(), 16, 16, FORMAT_NV12), nullptr);
  EXPECT_STREQ(conv.ErrorText(), "未调用 Init");
}

// Three Init failures, each with its own text: a null device and context; a device created without
// video support, whose text Convert then repeats; and a 0 x 0 size, which fails while enumerating
// the processor.
TEST_P(YuvToBgraTest, InitFailures) {
  YuvToBgra conv;
  EXPECT_FALSE(conv.Init(nullptr, nullptr, 16, 16, FORMAT_NV12));
  EXPECT_STREQ(conv.ErrorText(), "设备为空");

  Gpu plain(GetParam(), false);
  YuvToBgra noVideo;
  EXPECT_FALSE(noVideo.Init(plain.device, plain.context, 16, 16, FORMAT_NV12));
  EXPECT_STREQ(noVideo.ErrorText(), "设备不支持视频加速（VIDEO_SUPPORT 未开）");
  auto tex = plain.Texture(16, 16, FORMAT_NV12, nullptr, 0);
  EXPECT_EQ(noVideo.Convert(tex.get(), 16, 16, FORMAT_NV12), nullptr);
  EXPECT_STREQ(noVideo.ErrorText(), "设备不支持视频加速（VIDEO_SUPPORT 未开）");

  Gpu gpu(GetParam());
  YuvToBgra zeroSize;
  EXPECT_FALSE(zeroSize.Init(gpu.device, gpu.context, 0, 0, FORMAT_NV12));
  EXPECT_STREQ(zeroSize.ErrorText(), "枚举视频处理器失败");
}

// A failed Init leaves the converter able to try again. Convert with a format the processor
// rejects repeats the same text, while Convert with NV12 builds the processor and returns an
// output.
TEST_P(YuvToBgraTest, UnsupportedInputFormatFailsAndTheNextCallTriesAgain) {
  Gpu gpu(GetParam());
  YuvToBgra conv;
  // The capture host's Init with format 0.
  EXPECT_FALSE(conv.Init(gpu.device, gpu.context, 16, 16, FORMAT_UNKNOWN));
  EXPECT_STREQ(conv.ErrorText(), "该输入格式不被视频处理器支持");
  auto nv12 = UniformNv12(16, 16, 235, 128, 128);
  auto tex = gpu.Texture(16, 16, FORMAT_NV12, nv12.data(), 16);
  EXPECT_EQ(conv.Convert(tex.get(), 16, 16, static_cast<Format>(24)), nullptr);
  EXPECT_STREQ(conv.ErrorText(), "该输入格式不被视频处理器支持");
  EXPECT_NE(conv.Convert(tex.get(), 16, 16, FORMAT_NV12), nullptr);
}

// While the texture and format stay the same, Convert hands back the same output texture. A new
// format rebuilds the processor, and because the first output is held alive, the new one must have
// a different address.
TEST_P(YuvToBgraTest, CachesProcessorAndInputViewAndRebuildsOnANewFormat) {
  Gpu gpu(GetParam());
  YuvToBgra conv;
  ASSERT_TRUE(conv.Init(gpu.device, gpu.context, 16, 16, FORMAT_NV12));
  auto nv12 = UniformNv12(16, 16, 235, 128, 128);
  auto tex = gpu.Texture(16, 16, FORMAT_NV12, nv12.data(), 16);
  Texture2D* first = conv.Convert(tex.get(), 16, 16, FORMAT_NV12);
  ASSERT_NE(first, nullptr);
  auto kept = Keep(first);
  EXPECT_EQ(conv.Convert(tex.get(), 16, 16, FORMAT_NV12), first);
  // Same texture, another format: the processor and its output are new; the
  // texture is NV12, so this only checks the rebuild, not the picture.
  Texture2D* rebuilt = conv.Convert(tex.get(), 16, 16, FORMAT_YUY2);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, first);
}

// Studio-range luma 235 and 16 with neutral chroma must come out as 255 and 0 on all three colour
// channels, within one, with alpha 255, for both NV12 and YUY2 input.
TEST_P(YuvToBgraTest, StudioRangeWhiteAndBlackBecomeFullRange) {
  Gpu gpu(GetParam());
  struct Case {
    const char* name;
    uint8_t y;
    uint8_t expected;
  } cases[] = {{"white", 235, 255}, {"black", 16, 0}};
  for (const Case& c : cases) {
    for (Format f : {FORMAT_NV12, FORMAT_YUY2}) {
      YuvToBgra conv;
      ASSERT_TRUE(conv.Init(gpu.device, gpu.context, 32, 8, f));
      std::vector<uint8_t> frame;
      // NV12 luma is one byte per pixel, so a 32-pixel row is 32 bytes.
      uint32_t pitch = 32;
      if (f == FORMAT_NV12) {
        frame = UniformNv12(32, 8, c.y, 128, 128);
      } else {
        // YUY2 stores two pixels in four bytes (Y, Cb, Y, Cr), so a 32-pixel row is 64 bytes and
        // 32 * 8 / 2 groups fill the frame.
        pitch = 64;
        for (int i = 0; i < 32 * 8 / 2; ++i) frame.insert(frame.end(), {c.y, 128, c.y, 128});
      }
      auto tex = gpu.Texture(32, 8, f, frame.data(), pitch);
      Texture2D* out = conv.Convert(tex.get(), 32, 8, f);
      ASSERT_NE(out, nullptr);
      auto bgra = gpu.Read(out);
      for (size_t i = 0; i < bgra.size(); i += 4) {
        for (int ch = 0; ch < 3; ++ch) ASSERT_NEAR(bgra[i + ch], c.expected, 1) << c.name << " " << f;
        ASSERT_EQ(bgra[i + 3], 255);
      }
    }
  }
}

// Unlike YuvToBgra, BgraToNv12 accepts 0 x 0 at Init and builds its processor at the first
// Convert. A CPU-readable staging texture then fails at the input-view step, with that step's
// text.
TEST_P(BgraToNv12Test, InitAndConvertFailures) {
  BgraToNv12 conv;
  Gpu gpu(GetParam());
  auto tex = gpu.Texture(16, 16, FORMAT_B8G8R8A8_UNORM, nullptr, 0);
  EXPECT_EQ(conv.Convert(tex.get()), nullptr);
  EXPECT_STREQ(conv.ErrorText(), "未调用 Init");
  EXPECT_FALSE(conv.Init(nullptr, gpu.context, 16, 16));
  EXPECT_STREQ(conv.ErrorText(), "设备为空");

  Gpu plain(GetParam(), false);
  BgraToNv12 noVideo;
  EXPECT_FALSE(noVideo.Init(plain.device, plain.context, 16, 16));
  EXPECT_STREQ(noVideo.ErrorText(), "设备不支持视频加速");

  // Size 0 x 0 at Init: the first Convert builds the processor.
  BgraToNv12 lazy;
  EXPECT_TRUE(lazy.Init(gpu.device, gpu.context, 0, 0));
  EXPECT_NE(lazy.Convert(tex.get()), nullptr);

  // A texture the video processor cannot read.
  auto staging = [&] {
    TextureDesc d;
    d.width = d.height = 16;
    d.format = FORMAT_B8G8R8A8_UNORM;
    d.usage = USAGE_STAGING;
    d.cpuAccessFlags = CPU_ACCESS_READ;
    Ref<Texture2D> t;
    EXPECT_EQ(gpu.device->CreateTexture2D(d, nullptr, &t), S_OK);
    return t;
  }();
  EXPECT_EQ(lazy.Convert(staging.get()), nullptr);
  EXPECT_STREQ(lazy.ErrorText(), "创建 BGRA 输入视图失败");
}

// The four Converts make two NV12 outputs, one for 16 x 16 and one for 32 x 16, and three input
// views, for a, b and big. The repeated Convert of a prints nothing, so both the processor and the
// view caching show up in the printed line counts.
TEST_P(BgraToNv12Test, ProbeLinesOncePerProcessorAndPerNewInput) {
  Gpu gpu(GetParam());
  auto a = gpu.Texture(16, 16, FORMAT_B8G8R8A8_UNORM, nullptr, 0);
  auto b = gpu.Texture(16, 16, FORMAT_B8G8R8A8_UNORM, nullptr, 0);
  auto big = gpu.Texture(32, 16, FORMAT_B8G8R8A8_UNORM, nullptr, 0);
  setenv("BEAUTY_PROBE", "", 1);
  BgraToNv12 conv;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(conv.Init(gpu.device, gpu.context, 16, 16));
  Texture2D* first = conv.Convert(a.get());
  auto kept = Keep(first);
  EXPECT_EQ(conv.Convert(a.get()), first);  // nothing rebuilt
  EXPECT_EQ(conv.Convert(b.get()), first);  // new input view only
  EXPECT_NE(conv.Convert(big.get()), first);  // new size: new processor
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("BEAUTY_PROBE");
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("    [b2n] NV12 纹理 hr=0x00000000 tex="), 2u) << out;
  // The texture pointer as the Windows runtime prints %p: 16 upper-case hex digits.
  const size_t tex = out.find(" tex=");
  ASSERT_NE(tex, std::string::npos);
  // Takes the 16 characters after " tex=" plus the one after them. If find_first_not_of returns
  // 16, the first 16 are upper-case hex and the 17th is not, and that 17th must be the newline.
  const std::string digits = out.substr(tex + 5, 17);
  EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), 16u) << digits;
  EXPECT_EQ(digits.back(), '\n') << digits;
  EXPECT_EQ(count("    [b2n] 输入视图 hr=0x00000000\n"), 3u) << out;
}

// Twelve uniform colours, given as B, G, R, go through one converter built for 48 x 16. Every luma
// and chroma byte the video processor writes must be within one of PackNv12Cpu run on the same
// pixels.
TEST_P(BgraToNv12Test, VideoProcessorMatchesPackNv12CpuWithinOneOnUniformColours) {
  Gpu gpu(GetParam());
  BgraToNv12 conv;
  constexpr uint32_t w = 48, h = 16;
  ASSERT_TRUE(conv.Init(gpu.device, gpu.context, w, h));
  const uint8_t colours[][3] = {{255, 255, 255}, {0, 0, 0},     {128, 128, 128}, {0, 0, 255},
                                {255, 0, 0},     {0, 255, 0},   {130, 150, 194}, {68, 82, 115},
                                {31, 199, 231},  {161, 133, 8}, {1, 254, 127},   {200, 10, 90}};
  for (const auto& c : colours) {
    auto px = UniformBgra(w, h, c[0], c[1], c[2]);
    auto tex = gpu.Texture(w, h, FORMAT_B8G8R8A8_UNORM, px.data(), w * 4);
    Texture2D* nv12 = conv.Convert(tex.get());
    ASSERT_NE(nv12, nullptr) << conv.ErrorText();
    auto gpuBytes = gpu.Read(nv12);
    std::vector<uint8_t> cpuBytes(w * h * 3 / 2);
    PackNv12Cpu(px.data(), w * 4, w, h, cpuBytes.data());
    ASSERT_EQ(gpuBytes.size(), cpuBytes.size());
    for (size_t i = 0; i < cpuBytes.size(); ++i)
      ASSERT_NEAR(gpuBytes[i], cpuBytes[i], 1) << "byte " << i << " of colour " << int(c[0]) << ","
                                               << int(c[1]) << "," << int(c[2]);
  }
}

// Each suite is instantiated once per test backend.
VELORA_INSTANTIATE_BACKENDS(YuvToBgraTest);
VELORA_INSTANTIATE_BACKENDS(BgraToNv12Test);

}  // namespace

}  // namespace gpu
