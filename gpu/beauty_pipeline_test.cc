/*
 * Tests BeautyPipeline on each backend: shader caching and recovery from damaged cache files,
 * layer sizes and view reuse, identity and crop output with zero strengths, golden images, NV12
 * conversion, failure texts, and agreement between Vulkan and the CPU. WatchedDevice wraps the
 * fixture's device to record and optionally fail creations. PassContext wraps a context to read
 * back every draw and can replace a pass's layer input with another run's result. Each test gets
 * its own temporary LOCALAPPDATA, so the shader cache files it checks live under dir_.
 */
#include "gpu/beauty_pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "gpu/beauty_shader.h"
#include "gpu/bgra_to_nv12.h"
#include "gpu/shader_cache.h"
#include "platform/gfx/test_backends.h"
#include "testing/forwarding_context.h"

namespace gpu {

namespace {

namespace fs = std::filesystem;

// The CPU device, with a hook on the creation of textures and views so that
// tests see what the pipeline makes and can make a creation fail.
class WatchedDevice : public gfx::Device {
 public:
  explicit WatchedDevice(gfx::Ref<gfx::Device> inner) : inner_(std::move(inner)) {}

  // Recorded before failTexture is asked, so failed requests are listed too.
  std::vector<gfx::TextureDesc> textures;  // every texture asked for
  // Counts every request, including those failTexture or failView turn down.
  int views = 0;                           // shader-resource views asked for
  // The texture behind each view made.
  std::map<const gfx::ShaderResourceView*, gfx::Texture2D*> sources;
  std::map<const gfx::RenderTargetView*, gfx::Texture2D*> targets;
  std::function<bool(const gfx::TextureDesc&)> failTexture = [](const gfx::TextureDesc&) { return false; };
  std::function<bool(gfx::Texture2D*)> failView = [](gfx::Texture2D*) { return false; };
  // Code the device refuses, as a device that validates what it is given.
  std::function<bool(const void*, size_t)> refuseCode = [](const void*, size_t) { return false; };
  // Counts vertex and pixel shader requests alike, including refused ones, so tests can tell how
  // many creations Init attempted.
  int shadersAskedFor = 0;

  gfx::Backend GetBackend() const override { return inner_->GetBackend(); }
  std::string Name() const override { return inner_->Name(); }
  HRESULT CreateTexture2D(const gfx::TextureDesc& d, const gfx::SubresourceData* init,
                          gfx::Ref<gfx::Texture2D>* out) override {
    textures.push_back(d);
    if (failTexture(d)) return E_OUTOFMEMORY;
    return inner_->CreateTexture2D(d, init, out);
  }
  HRESULT CreateBuffer(const gfx::BufferDesc& d, const gfx::SubresourceData* init,
                       gfx::Ref<gfx::Buffer>* out) override {
    return inner_->CreateBuffer(d, init, out);
  }
  HRESULT CreateShaderResourceView(gfx::Texture2D* t, gfx::Ref<gfx::ShaderResourceView>* out) override {
    ++views;
    // Fails before the inner device is called, so no view and no entry in sources are made.
    if (failView(t)) return E_INVALIDARG;
    HRESULT hr = inner_->CreateShaderResourceView(t, out);
    if (SUCCEEDED(hr)) sources[out->get()] = t;
    return hr;
  }
  HRESULT CreateRenderTargetView(gfx::Texture2D* t, gfx::Ref<gfx::RenderTargetView>* out) override {
    HRESULT hr = inner_->CreateRenderTargetView(t, out);
    if (SUCCEEDED(hr)) targets[out->get()] = t;
    return hr;
  }
  HRESULT CreateSamplerState(const gfx::SamplerDesc& d, gfx::Ref<gfx::SamplerState>* out) override {
    return inner_->CreateSamplerState(d, out);
  }
  HRESULT CreateRasterizerState(const gfx::RasterizerDesc& d, gfx::Ref<gfx::RasterizerState>* out) override {
    return inner_->CreateRasterizerState(d, out);
  }
  HRESULT CreateBlendState(const gfx::BlendDesc& d, gfx::Ref<gfx::BlendState>* out) override {
    return inner_->CreateBlendState(d, out);
  }
  HRESULT CreateVertexShader(const void* code, size_t size, gfx::Ref<gfx::VertexShader>* out) override {
    ++shadersAskedFor;
    // Refusal returns E_INVALIDARG without reaching the inner device; the counter has already
    // counted the request.
    if (refuseCode(code, size)) return E_INVALIDARG;
    return inner_->CreateVertexShader(code, size, out);
  }
  HRESULT CreatePixelShader(const void* code, size_t size, gfx::Ref<gfx::PixelShader>* out) override {
    ++shadersAskedFor;
    if (refuseCode(code, size)) return E_INVALIDARG;
    return inner_->CreatePixelShader(code, size, out);
  }
  HRESULT QueryVideoDevice(gfx::Ref<gfx::VideoDevice>* out) override { return inner_->QueryVideoDevice(out); }

 private:
  gfx::Ref<gfx::Device> inner_;
};

// A BGRA picture: 4 bytes per pixel, tightly packed.
struct Picture {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> bgra;
  // Index (y * w + x) * 4, widened to size_t before multiplying; for example x = 3, y = 3, w = 64
  // gives byte 780.
  const uint8_t* At(uint32_t x, uint32_t y) const { return &bgra[(static_cast<size_t>(y) * w + x) * 4]; }
};

// A texture's first rows of rowBytes each, tightly packed, read through a
// staging copy.
std::vector<uint8_t> ReadRows(gfx::Device& device, gfx::DeviceContext& context, gfx::Texture2D* t, uint32_t rowBytes,
                              uint32_t rows) {
  // The staging copy keeps size and format but drops binds and allows CPU reads, so the texture's
  // contents can be mapped.
  gfx::TextureDesc d = t->Desc();
  d.usage = gfx::USAGE_STAGING;
  d.bindFlags = 0;
  d.cpuAccessFlags = gfx::CPU_ACCESS_READ;
  gfx::Ref<gfx::Texture2D> staging;
  EXPECT_EQ(device.CreateTexture2D(d, nullptr, &staging), S_OK);
  context.CopyResource(staging.get(), t);
  gfx::MappedSubresource m;
  EXPECT_EQ(context.Map(staging.get(), 0, gfx::MAP_READ, 0, &m), S_OK);
  std::vector<uint8_t> bytes(static_cast<size_t>(rowBytes) * rows);
  for (uint32_t y = 0; y < rows; ++y)
    std::memcpy(&bytes[static_cast<size_t>(y) * rowBytes], static_cast<uint8_t*>(m.data) + y * m.rowPitch, rowBytes);
  context.Unmap(staging.get(), 0);
  return bytes;
}

// The texture's texels (4 bytes each).
Picture ReadBack(gfx::Device& device, gfx::DeviceContext& context, gfx::Texture2D* t) {
  const gfx::TextureDesc d = t->Desc();
  return Picture{d.width, d.height, ReadRows(device, context, t, d.width * 4, d.height)};
}

// An NV12 texture's bytes (luma rows, then chroma rows).
std::vector<uint8_t> ReadNv12(gfx::Device& device, gfx::DeviceContext& context, gfx::Texture2D* t) {
  const gfx::TextureDesc d = t->Desc();
  // NV12 is width bytes per row over height * 3 / 2 rows: 1280x720 gives 1080 rows, 720 of luma
  // then 360 of chroma.
  return ReadRows(device, context, t, d.width, d.height * 3 / 2);
}

// The immediate context, keeping the result of every draw. With `feed`, a
// draw that reads a layer (slot t1) reads feed's result of the draw before
// instead, so that each pass can be compared on the same input.
class PassContext : public test_support::ForwardingContext {
 public:
  PassContext(gfx::Ref<gfx::DeviceContext> inner, gfx::Ref<gfx::Device> device, WatchedDevice* watched)
      : ForwardingContext(std::move(inner)), device_(std::move(device)), watched_(watched) {}
  std::vector<Picture> results;
  const std::vector<Picture>* feed = nullptr;

  // Tracks only the texture bound at slot 1, where Process puts the layer a pass reads. A null
  // view clears it, as Process's final unbind of slots 0 and 1 does.
  void PSSetShaderResources(uint32_t a, uint32_t n, gfx::ShaderResourceView* const* v) override {
    for (uint32_t i = 0; i < n; ++i)
      if (a + i == 1) layer_ = v[i] ? watched_->sources[v[i]] : nullptr;
    ForwardingContext::PSSetShaderResources(a, n, v);
  }
  void OMSetRenderTargets(uint32_t n, gfx::RenderTargetView* const* v) override {
    // The texture behind the first render target, which AfterDraw reads back; no target gives
    // null.
    target_ = n && v[0] ? watched_->targets[v[0]] : nullptr;
    ForwardingContext::OMSetRenderTargets(n, v);
  }

 private:
  // k is the number of draws already made. A draw that reads a layer gets feed's result of the
  // previous draw written into that layer first. For example, the first blur (k = 1) reads
  // feed[0], the other run's downsample, and the composite (k = 5) reads feed[4]. The first draw
  // reads no layer, so it is never fed.
  void BeforeDraw() override {
    size_t k = results.size();
    if (feed && layer_ && k > 0 && k <= feed->size()) {
      const Picture& before = (*feed)[k - 1];
      inner().UpdateSubresource(layer_, 0, before.bgra.data(), before.w * 4);
    }
  }
  // Reads the whole target after each draw, so one Process yields six pictures.
  void AfterDraw() override { results.push_back(ReadBack(*device_, inner(), target_)); }

  gfx::Ref<gfx::Device> device_;
  WatchedDevice* watched_;
  gfx::Texture2D* layer_ = nullptr;
  gfx::Texture2D* target_ = nullptr;
};

// Every case runs on both backends (the fixture skips Vulkan only when the
// machine has no Vulkan device at all).
class BeautyPipelineTest : public gfx::BackendTest {
 protected:
  // mkdtemp makes a unique folder, and LOCALAPPDATA points there before any Init, so the shader
  // cache of each test starts empty and is removed in TearDown. The wrapped device is made only
  // when the backend is available.
  void SetUp() override {
    char tmpl[] = "/tmp/velora_beauty_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("LOCALAPPDATA", dir_.c_str(), 1);
    gfx::BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    device_ = std::make_shared<WatchedDevice>(device);
    context_ = context;
  }
  void TearDown() override {
    // The references are dropped before the base TearDown releases the backend's device and
    // context.
    device_.reset();
    context_.reset();
    gfx::BackendTest::TearDown();
    fs::remove_all(dir_);
  }

  // Rows are packed at w * 4 bytes. The format can be B8G8R8X8, whose fourth byte is then ignored
  // by the texture.
  gfx::Ref<gfx::Texture2D> Upload(const Picture& p, gfx::Format format = gfx::FORMAT_B8G8R8A8_UNORM) {
    gfx::TextureDesc d;
    d.width = p.w;
    d.height = p.h;
    d.format = format;
    d.bindFlags = gfx::BIND_SHADER_RESOURCE | gfx::BIND_RENDER_TARGET;
    gfx::SubresourceData init{p.bgra.data(), p.w * 4};
    gfx::Ref<gfx::Texture2D> t;
    EXPECT_EQ(device_->CreateTexture2D(d, &init, &t), S_OK);
    return t;
  }

  Picture Download(gfx::Texture2D* t) { return ReadBack(*device_, *context_, t); }

  // A skin-toned gradient with texture, edges and a dark band.
  static Picture Pattern(uint32_t w, uint32_t h) {
    Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* px = &p.bgra[(static_cast<size_t>(y) * w + x) * 4];
        int n = static_cast<int>((7 * x + 13 * y) % 23) - 11;
        bool band = (x / 37) % 5 == 0;
        px[0] = static_cast<uint8_t>(std::clamp(static_cast<int>(120 + y * 60 / h) + n - (band ? 90 : 0), 0, 255));
        px[1] = static_cast<uint8_t>(std::clamp(static_cast<int>(150 + x * 50 / w) + n - (band ? 100 : 0), 0, 255));
        px[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(190 + y * 40 / h) + n - (band ? 120 : 0), 0, 255));
        px[3] = 255;
      }
    return p;
  }

  // Alpha is ignored, and both pictures are assumed to have a's size.
  static int MaxRgbDifference(const Picture& a, const Picture& b) {
    int worst = 0;
    for (uint32_t y = 0; y < a.h; ++y)
      for (uint32_t x = 0; x < a.w; ++x)
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a.At(x, y)[c] - b.At(x, y)[c]));
    return worst;
  }

  // Reads the whole file; a missing file gives an empty vector.
  static std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  static void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::string dir_;
  gfx::Ref<WatchedDevice> device_;
  gfx::Ref<gfx::DeviceContext> context_;
};

TEST_P(BeautyPipelineTest, FirstInitStoresFiveShadersSecondReadsThem) {
  BeautyPipeline first;
  ASSERT_TRUE(first.Init(device_, context_)) << first.ErrorText();
  // One cache file per shader entry is expected in this folder after the first Init.
  std::string shaders = dir_ + "/Velora/shaders";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(shaders)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 5u);
  // Every compile ends in a store; files left untouched mean nothing compiled.
  auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const fs::path& f : files) fs::last_write_time(f, past);
  BeautyPipeline second;
  ASSERT_TRUE(second.Init(device_, context_)) << second.ErrorText();
  // Unchanged times show the second Init read all five entries from the cache.
  for (const fs::path& f : files) EXPECT_EQ(fs::last_write_time(f), past) << f;
  EXPECT_EQ(second.ErrorText(), "");
}

TEST_P(BeautyPipelineTest, InitRemovesTemporaryFilesLeftByACrashedStore) {
  const std::string shaders = dir_ + "/Velora/shaders";
  fs::create_directories(shaders);
  // A leftover temporary file of the kind an interrupted store would leave next to a cache file;
  // Init must delete it.
  const std::string stale = shaders + "/0123456789abcdef_PSComp.cso.tmp.Ab12Cd";
  std::ofstream(stale) << "half a shader";
  BeautyPipeline bp;
  ASSERT_TRUE(bp.Init(device_, context_)) << bp.ErrorText();
  EXPECT_FALSE(fs::exists(stale));
}

// A cache file of an accepted size can hold damaged code. When the device
// refuses code that came from the cache, Init removes the files it used and
// compiles once more; code it compiled itself is not tried twice.
TEST_P(BeautyPipelineTest, CachedCodeTheDeviceRefusesIsCompiledOnceMore) {
  BeautyPipeline first;
  ASSERT_TRUE(first.Init(device_, context_)) << first.ErrorText();
  const std::string psComp = platform::ShaderCachePath(platform::ShaderCacheKey(BeautyShaderSource(), "PSComp"), "PSComp");
  const std::vector<uint8_t> good = ReadBytes(psComp);
  ASSERT_FALSE(good.empty());
  std::vector<uint8_t> damaged = good;
  // One bit flipped keeps the file's size, so the cache accepts it and only the device can refuse
  // it.
  damaged[damaged.size() / 2] ^= 0x10;
  WriteBytes(psComp, damaged);
  // Only the exact damaged bytes are refused, so freshly compiled PSComp code is accepted.
  device_->refuseCode = [&](const void* code, size_t size) {
    return size == damaged.size() && std::memcmp(code, damaged.data(), size) == 0;
  };
  device_->shadersAskedFor = 0;
  BeautyPipeline second;
  ASSERT_TRUE(second.Init(device_, context_)) << second.ErrorText();
  EXPECT_EQ(second.ErrorText(), "");
  EXPECT_EQ(ReadBytes(psComp), good) << "the damaged file is replaced";
  // Trace: four shaders from the cache are accepted and PSComp, the fifth, is refused. The files
  // are removed and all five are compiled and created again, for 10 requests.
  EXPECT_EQ(device_->shadersAskedFor, 5 + 5);
  gfx::Ref<gfx::Texture2D> input = Upload(Pattern(64, 48));
  EXPECT_NE(second.Process(input.get()), nullptr);

  // A device that refuses even freshly compiled code: one more try, then
  // Init fails and says which shader and why.
  device_->refuseCode = [](const void*, size_t) { return true; };
  device_->shadersAskedFor = 0;
  BeautyPipeline third;
  EXPECT_FALSE(third.Init(device_, context_));
  EXPECT_EQ(third.ErrorText(), "VSFull 着色器创建失败 hr=0x80070057");
  // VSFull from the cache is refused, then recompiled VSFull is refused again. Creation stops at
  // the first refusal each time, so there are 2 requests.
  EXPECT_EQ(device_->shadersAskedFor, 2);
  // A file where the cache folder should be: nothing is read or stored.
  fs::remove_all(dir_ + "/Velora/shaders");
  // With a file in the folder's place, code is compiled but neither read from nor stored to the
  // cache.
  std::ofstream(dir_ + "/Velora/shaders") << "not a folder";
  device_->shadersAskedFor = 0;
  BeautyPipeline fourth;
  EXPECT_FALSE(fourth.Init(device_, context_));
  EXPECT_EQ(device_->shadersAskedFor, 1) << "nothing came from the cache: no second try";
}

// Damaged cache files on the real devices: cut short, or one bit flipped.
// The filter must still start and give the same picture, and the next
// start must not meet the damage again.
TEST_P(BeautyPipelineTest, DamagedCacheFilesNeverBreakTheFilter) {
  // No refuseCode here, so damage must be caught by the cache's own checks or by the real device.
  // The output must match the undamaged run exactly.
  BeautyPipeline reference;
  ASSERT_TRUE(reference.Init(device_, context_)) << reference.ErrorText();
  gfx::Ref<gfx::Texture2D> input = Upload(Pattern(96, 54));
  gfx::Texture2D* out = reference.Process(input.get());
  ASSERT_NE(out, nullptr);
  const Picture expected = Download(out);
  struct Damage {
    const char* what;
    void (*apply)(std::vector<uint8_t>*);
  } damages[] = {
      {"cut in half", [](std::vector<uint8_t>* b) { b->resize(b->size() / 2); }},
      {"one bit flipped in the middle", [](std::vector<uint8_t>* b) { (*b)[b->size() / 2] ^= 0x04; }},
      {"one bit flipped in the header", [](std::vector<uint8_t>* b) { (*b)[1] ^= 0x01; }},
  };
  // Both the vertex shader and the last pixel shader are damaged in turn, three ways each. Every
  // case restores the good file afterwards, so each case starts from an intact cache.
  for (const char* entry : {"VSFull", "PSComp"}) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(entry) + ", " + d.what);
      const std::string path = platform::ShaderCachePath(platform::ShaderCacheKey(BeautyShaderSource(), entry), entry);
      const std::vector<uint8_t> good = ReadBytes(path);
      std::vector<uint8_t> bytes = good;
      d.apply(&bytes);
      WriteBytes(path, bytes);
      BeautyPipeline bp;
      ASSERT_TRUE(bp.Init(device_, context_)) << bp.ErrorText();
      gfx::Texture2D* got = bp.Process(input.get());
      ASSERT_NE(got, nullptr) << bp.ErrorText();
      EXPECT_EQ(MaxRgbDifference(Download(got), expected), 0);
      WriteBytes(path, good);
    }
  }
}

TEST_P(BeautyPipelineTest, LayersAreHalfSizeRoundedDown) {
  BeautyPipeline bp;
  ASSERT_TRUE(bp.Init(device_, context_));
  gfx::Ref<gfx::Texture2D> input = Upload(Pattern(1281, 721));
  // Cleared after Upload so only the textures Process creates are counted.
  device_->textures.clear();
  gfx::Texture2D* out = bp.Process(input.get());
  ASSERT_NE(out, nullptr) << bp.ErrorText();
  EXPECT_EQ(out->Desc().width, 1281u);
  EXPECT_EQ(out->Desc().height, 721u);
  EXPECT_EQ(out->Desc().format, gfx::FORMAT_B8G8R8A8_UNORM);
  // Created in this order: layer A, layer B, then the full-size output.
  ASSERT_EQ(device_->textures.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(device_->textures[i].width, 640u);
    EXPECT_EQ(device_->textures[i].height, 360u);
    EXPECT_EQ(device_->textures[i].format, gfx::FORMAT_R8G8B8A8_UNORM);
  }
}

// Processing the same input again makes no new view. Alternating a and b adds one view, for b, and
// no textures. An 80x48 input triggers EnsureTargets and makes three new textures.
TEST_P(BeautyPipelineTest, SameSizeInputsKeepTheLayersAndReplaceOnlyTheView) {
  BeautyPipeline bp;
  ASSERT_TRUE(bp.Init(device_, context_));
  gfx::Ref<gfx::Texture2D> a = Upload(Pattern(64, 48)), b = Upload(Pattern(64, 48));
  ASSERT_NE(bp.Process(a.get()), nullptr);
  size_t made = device_->textures.size();
  int views = device_->views;
  ASSERT_NE(bp.Process(a.get()), nullptr);
  EXPECT_EQ(device_->views, views) << "same input, same view";
  for (int i = 0; i < 4; ++i) ASSERT_NE(bp.Process((i % 2 ? a : b).get()), nullptr);
  EXPECT_EQ(device_->textures.size(), made);
  EXPECT_EQ(device_->views, views + 1) << "one view for the second input; both are kept";
  gfx::Ref<gfx::Texture2D> bigger = Upload(Pattern(80, 48));
  made = device_->textures.size();
  ASSERT_NE(bp.Process(bigger.get()), nullptr);
  EXPECT_EQ(device_->textures.size(), made + 3) << "a new size makes new layers and output";
}

TEST_P(BeautyPipelineTest, AllStrengthsZeroReturnTheInput) {
  BeautyPipeline bp;
  ASSERT_TRUE(bp.Init(device_, context_));
  bp.strengths = {0, 0, 0, 0};
  // An even and an odd size, each in BGRA and BGRX. With BGRX the input alpha is undefined, yet
  // the output alpha at (3, 3) must be 255.
  for (auto size : {std::pair{64u, 48u}, std::pair{65u, 37u}}) {
    Picture in = Pattern(size.first, size.second);
    for (gfx::Format f : {gfx::FORMAT_B8G8R8A8_UNORM, gfx::FORMAT_B8G8R8X8_UNORM}) {
      gfx::Ref<gfx::Texture2D> t = Upload(in, f);
      gfx::Texture2D* out = bp.Process(t.get());
      ASSERT_NE(out, nullptr);
      Picture got = Download(out);
      EXPECT_EQ(MaxRgbDifference(got, in), 0) << size.first << "x" << size.second << " format " << f;
      EXPECT_EQ(got.At(3, 3)[3], 255);
    }
  }
}

// Bilinear clamp-to-edge sample of one channel, the sampler's definition.
float Bilinear(const Picture& p, float u, float v, int c) {
  // Texel centres sit at half-integers: u = 0.5 / w gives sx = 0, exactly texel 0 with no
  // blending. Coordinates outside the picture clamp to the edge texel.
  float sx = u * p.w - 0.5f, sy = v * p.h - 0.5f;
  int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
  float fx = sx - x0, fy = sy - y0;
  auto at = [&](int x, int y) {
    x = std::clamp(x, 0, static_cast<int>(p.w) - 1);
    y = std::clamp(y, 0, static_cast<int>(p.h) - 1);
    return static_cast<float>(p.At(x, y)[c]);
  };
  float top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
  float bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
  return top * (1 - fy) + bottom * fy;
}

TEST_P(BeautyPipelineTest, AllStrengthsZeroStretchTheCropWindow) {
  BeautyPipeline bp;
  ASSERT_TRUE(bp.Init(device_, context_));
  bp.strengths = {0, 0, 0, 0};
  // Width 0.75 * 1280 = 960 and height 0.75 * 720 = 540, so both axes scale by 0.75 and the window
  // fills the 1280x720 output.
  const float crop[4] = {0.125f, 0.075f, 0.875f, 0.825f};  // x 160..1120, y 54..594 of 1280x720
  std::copy(crop, crop + 4, bp.crop);
  Picture in = Pattern(1280, 720);
  gfx::Ref<gfx::Texture2D> t = Upload(in);
  gfx::Texture2D* out = bp.Process(t.get());
  ASSERT_NE(out, nullptr);
  Picture got = Download(out);
  ASSERT_EQ(got.w, 1280u);
  ASSERT_EQ(got.h, 720u);
  int worst = 0;
  for (uint32_t y = 0; y < 720; ++y)
    for (uint32_t x = 0; x < 1280; ++x) {
      // Output pixel centre -> input point: 160 + (x + 0.5) * 960 / 1280.
      float u = (160.0f + (x + 0.5f) * 0.75f) / 1280.0f, v = (54.0f + (y + 0.5f) * 0.75f) / 720.0f;
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, static_cast<int>(std::fabs(Bilinear(in, u, v, c) - got.At(x, y)[c]) + 0.5f));
    }
  // The + 0.5 rounds the absolute difference, allowing one level for the float sampling of the
  // device.
  EXPECT_LE(worst, 1);
}

struct Ppm {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

// Reads a binary P6 header of width, height and maxval, skips the single byte after it, then reads
// w * h * 3 RGB bytes. Anything but P6 with maxval 255, or a short read, fails the expectation.
Ppm ReadPpm(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Ppm p;
  f >> magic >> p.w >> p.h >> maxval;
  f.get();
  p.rgb.resize(static_cast<size_t>(p.w) * p.h * 3);
  f.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
  EXPECT_TRUE(magic == "P6" && maxval == 255 && f) << path;
  return p;
}

// The PPM's pixels as an opaque BGRA picture.
Picture ToPicture(const Ppm& ppm) {
  Picture p{ppm.w, ppm.h, std::vector<uint8_t>(static_cast<size_t>(ppm.w) * ppm.h * 4)};
  for (size_t i = 0; i < static_cast<size_t>(ppm.w) * ppm.h; ++i) {
    p.bgra[4 * i] = ppm.rgb[3 * i + 2];
    p.bgra[4 * i + 1] = ppm.rgb[3 * i + 1];
    p.bgra[4 * i + 2] = ppm.rgb[3 * i];
    p.bgra[4 * i + 3] = 255;
  }
  return p;
}

// Expected images come from an independent model of the shader
// (testdata/make_beauty_goldens.py); backends agree within 2/255.
TEST_P(BeautyPipelineTest, GoldenImages) {
  struct Case {
    const char* name;
    BeautyStrengths strengths;
    float crop[4];
  } cases[] = {
      {"beauty_default", {45, 30, 20, 0}, {0, 0, 1, 1}},
      {"beauty_strong", {100, 100, 100, 100}, {0, 0, 1, 1}},
      {"beauty_crop", {45, 30, 20, 30}, {0.125f, 0.075f, 0.875f, 0.825f}},
      {"beauty_odd", {80, 50, 40, 60}, {0, 0, 1, 1}},
  };
  // The golden PPM files are located through this environment variable; the test cannot run
  // without it.
  const char* src = std::getenv("VELORA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  BeautyPipeline bp;
  ASSERT_TRUE(bp.Init(device_, context_));
  // One pipeline serves all cases, so changing strengths, crop and frame size between cases is
  // covered too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = std::string(src) + "/gpu/testdata/" + c.name;
    Ppm in = ReadPpm(base + ".in.ppm"), expected = ReadPpm(base + ".out.ppm");
    bp.strengths = c.strengths;
    std::copy(c.crop, c.crop + 4, bp.crop);
    gfx::Ref<gfx::Texture2D> t = Upload(ToPicture(in));
    gfx::Texture2D* out = bp.Process(t.get());
    ASSERT_NE(out, nullptr);
    Picture got = Download(out);
    int worst = 0;
    for (size_t i = 0; i < static_cast<size_t>(in.w) * in.h; ++i)
      for (int ch = 0; ch < 3; ++ch)
        worst = std::max(worst, std::abs(got.bgra[4 * i + 2 - ch] - expected.rgb[3 * i + ch]));
    EXPECT_LE(worst, 2);
  }
}

// Converted to NV12 right after the filter (the CPU device then draws the
// last pass and packs it pair of rows by pair of rows) or after a flush (the
// pass finished first): the same filtered frame and the same NV12 bytes, on
// the whole frame and through a crop window.
TEST_P(BeautyPipelineTest, Nv12RightAfterTheFilterEqualsNv12OfTheFinishedFrame) {
  // Uses the fixture's raw device and context, not the watched ones, so the conversion sees the
  // backend's own scheduling.
  constexpr uint32_t w = 1280, h = 720;
  BeautyPipeline bp;
  ASSERT_TRUE(bp.Init(device, context));
  BgraToNv12 toNv12;
  ASSERT_TRUE(toNv12.Init(device, context, w, h)) << toNv12.ErrorText();
  gfx::Ref<gfx::Texture2D> input = Upload(Pattern(w, h));
  const float crop[4] = {0.125f, 0.075f, 0.875f, 0.825f};
  // A null window keeps the default whole-frame crop. The crop is then copied in and stays for the
  // second iteration.
  for (const float* window : {static_cast<const float*>(nullptr), crop}) {
    SCOPED_TRACE(window ? "crop window" : "whole frame");
    if (window) std::copy(window, window + 4, bp.crop);
    gfx::Texture2D* filtered = bp.Process(input.get());
    ASSERT_NE(filtered, nullptr);
    gfx::Texture2D* nv12 = toNv12.Convert(filtered);
    ASSERT_NE(nv12, nullptr) << toNv12.ErrorText();
    std::vector<uint8_t> right = ReadNv12(*device, *context, nv12);
    Picture rightFrame = ReadBack(*device, *context, filtered);

    filtered = bp.Process(input.get());
    // The second Process is flushed before reading and converting, so the last pass has finished
    // first. Both the frame and the NV12 bytes must match the first path exactly.
    context->Flush();
    Picture finishedFrame = ReadBack(*device, *context, filtered);
    nv12 = toNv12.Convert(filtered);
    ASSERT_NE(nv12, nullptr) << toNv12.ErrorText();
    EXPECT_TRUE(ReadNv12(*device, *context, nv12) == right);
    EXPECT_TRUE(finishedFrame.bgra == rightFrame.bgra);
  }
}

TEST_P(BeautyPipelineTest, FailuresAndTheirTexts) {
  BeautyPipeline bp;
  ASSERT_TRUE(bp.Init(device_, context_));
  // A null input returns null without setting any error text.
  EXPECT_EQ(bp.Process(nullptr), nullptr);
  EXPECT_EQ(bp.ErrorText(), "");

  gfx::Ref<gfx::Texture2D> input = Upload(Pattern(1920, 1080));
  // Only the output is BGRA (the layers are RGBA8), so just the output creation fails, and its
  // text carries the size.
  device_->failTexture = [](const gfx::TextureDesc& d) { return d.format == gfx::FORMAT_B8G8R8A8_UNORM; };
  EXPECT_EQ(bp.Process(input.get()), nullptr);
  EXPECT_EQ(bp.ErrorText(), "BGRA 输出纹理创建失败（1920x1080）");
  device_->failTexture = [](const gfx::TextureDesc&) { return false; };
  // EnsureTargets left the recorded size unchanged, so this frame rebuilds the targets and
  // succeeds.
  EXPECT_NE(bp.Process(input.get()), nullptr) << "the next frame tries again";

  gfx::Ref<gfx::Texture2D> other = Upload(Pattern(1920, 1080));
  // Only a view for other fails. The earlier input's view was kept, so that input still works
  // afterwards.
  device_->failView = [&](gfx::Texture2D* t) { return t == other.get(); };
  EXPECT_EQ(bp.Process(other.get()), nullptr);
  EXPECT_EQ(bp.ErrorText(), "输入 SRV 创建失败");
  EXPECT_NE(bp.Process(input.get()), nullptr);
}

TEST_P(BeautyPipelineTest, ProcessBeforeInitFails) {
  BeautyPipeline bp;
  gfx::Ref<gfx::Texture2D> input = Upload(Pattern(32, 32));
  // Without Init, context_ is null and Process returns null.
  EXPECT_EQ(bp.Process(input.get()), nullptr);
}

// The same frames through the pipeline on the CPU and on Vulkan: a
// natural-looking picture, the benchmark's synthetic pattern, a crop window
// and odd sizes agree within 2/255 per channel.
TEST_P(BeautyPipelineTest, BackendsAgreeOnTheSameFrames) {
  if (GetParam() != gfx::Backend::kVulkan) GTEST_SKIP() << "compares the Vulkan run with the CPU one";
  gfx::Ref<gfx::Device> cpuDevice;
  gfx::Ref<gfx::DeviceContext> cpuContext;
  ASSERT_EQ(gfx::CreateTestDevice(gfx::Backend::kCpu, {}, &cpuDevice, &cpuContext, nullptr), S_OK);
  auto run = [&](gfx::Ref<gfx::Device> d, gfx::Ref<gfx::DeviceContext> c, const Picture& in,
                 BeautyStrengths strengths, const float crop[4]) {
    // run swaps the fixture's device_ and context_, so Upload and Download use the backend being
    // run. A failed Process gives an empty Picture, which the size assertion below catches.
    device_ = std::make_shared<WatchedDevice>(d);
    context_ = c;
    BeautyPipeline bp;
    EXPECT_TRUE(bp.Init(device_, context_)) << bp.ErrorText();
    bp.strengths = strengths;
    std::copy(crop, crop + 4, bp.crop);
    gfx::Ref<gfx::Texture2D> t = Upload(in);
    gfx::Texture2D* out = bp.Process(t.get());
    EXPECT_NE(out, nullptr) << bp.ErrorText();
    return out ? Download(out) : Picture{};
  };
  // The benchmark's frame: a skin-toned gradient under diagonal noise.
  auto synthetic = [](uint32_t w, uint32_t h) {
    Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        // Noise here ranges over -8..7 from (5x + 11y) % 16.
        int n = static_cast<int>((5 * x + 11 * y) % 16) - 8;
        uint8_t* px = &p.bgra[(static_cast<size_t>(y) * w + x) * 4];
        px[0] = static_cast<uint8_t>(std::clamp(static_cast<int>(y * 40.0f / h + 120) + n, 0, 255));
        px[1] = static_cast<uint8_t>(std::clamp(static_cast<int>(x * 30.0f / w + 150) + n, 0, 255));
        px[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(y * 20.0f / h + 190) + n, 0, 255));
        px[3] = 255;
      }
    return p;
  };
  const char* src = std::getenv("VELORA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const Picture natural = ToPicture(ReadPpm(std::string(src) + "/gpu/testdata/beauty_default.in.ppm"));
  struct Case {
    const char* name;
    Picture in;
    BeautyStrengths strengths;
    float crop[4];
  } cases[] = {
      {"natural, defaults", natural, {45, 30, 20, 0}, {0, 0, 1, 1}},
      {"natural, all strong", natural, {100, 100, 100, 100}, {0, 0, 1, 1}},
      {"synthetic 96x54", synthetic(96, 54), {45, 30, 20, 0}, {0, 0, 1, 1}},
      {"crop window", Pattern(80, 48), {45, 30, 20, 30}, {0.125f, 0.075f, 0.875f, 0.825f}},
      {"odd size", Pattern(37, 27), {80, 50, 40, 60}, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture onVulkan = run(device, context, c.in, c.strengths, c.crop);
    Picture onCpu = run(cpuDevice, cpuContext, c.in, c.strengths, c.crop);
    // Equal sizes are required first, since MaxRgbDifference walks a's dimensions over both
    // pictures.
    ASSERT_EQ(onVulkan.bgra.size(), onCpu.bgra.size());
    EXPECT_LE(MaxRgbDifference(onVulkan, onCpu), 2);
  }
}

// A realistic frame, 1280x720 with every strength at 100, on Vulkan and on
// the CPU, the whole frame and the fill crop of black bars. Each pass, fed
// the CPU's result of the pass before, agrees within 1/255 (measured: 1 in
// every pass). Through the whole filter the differences pass from pass to
// pass and grow at thin dark features: measured 2/255 on this frame and up
// to 6/255 (about 125 pixels) on a natural 720p frame, the bound here.
TEST_P(BeautyPipelineTest, BackendsAgreePerPassAndThroughTheFilterAt720p) {
  if (GetParam() != gfx::Backend::kVulkan) GTEST_SKIP() << "compares the Vulkan run with the CPU one";
  constexpr int kPassBound = 1;
  constexpr int kFilterBound = 6;
  gfx::Ref<gfx::Device> cpuDevice;
  gfx::Ref<gfx::DeviceContext> cpuContext;
  ASSERT_EQ(gfx::CreateTestDevice(gfx::Backend::kCpu, {}, &cpuDevice, &cpuContext, nullptr), S_OK);
  Picture frame = Pattern(1280, 720);
  const float kWhole[4] = {0, 0, 1, 1}, kFill[4] = {0.125f, 0.075f, 0.875f, 0.825f};
  // Each run wraps the backend in a fresh WatchedDevice and PassContext and returns the six
  // per-draw pictures.
  auto run = [&](gfx::Ref<gfx::Device> d, gfx::Ref<gfx::DeviceContext> c, const float crop[4],
                 const std::vector<Picture>* feed) {
    auto watched = std::make_shared<WatchedDevice>(d);
    auto passes = std::make_shared<PassContext>(c, d, watched.get());
    passes->feed = feed;
    device_ = watched;
    context_ = passes;
    BeautyPipeline bp;
    EXPECT_TRUE(bp.Init(device_, context_)) << bp.ErrorText();
    bp.strengths = {100, 100, 100, 100};
    std::copy(crop, crop + 4, bp.crop);
    gfx::Ref<gfx::Texture2D> t = Upload(frame);
    EXPECT_NE(bp.Process(t.get()), nullptr) << bp.ErrorText();
    return passes->results;
  };
  for (const float* crop : {kWhole, kFill}) {
    SCOPED_TRACE(crop == kWhole ? "whole frame" : "fill crop");
    // Three runs: the CPU alone; Vulkan with each pass fed the CPU's previous result; and Vulkan
    // alone, whose errors accumulate across passes.
    std::vector<Picture> onCpu = run(cpuDevice, cpuContext, crop, nullptr);
    std::vector<Picture> fed = run(device, context, crop, &onCpu);
    std::vector<Picture> chained = run(device, context, crop, nullptr);
    ASSERT_EQ(onCpu.size(), 6u);
    ASSERT_EQ(fed.size(), 6u);
    ASSERT_EQ(chained.size(), 6u);
    // Pass 1 reads only the input, so it is compared unfed, while passes 2-6 are compared on
    // identical inputs.
    for (size_t k = 0; k < 6; ++k) EXPECT_LE(MaxRgbDifference(fed[k], onCpu[k]), kPassBound) << "pass " << k + 1;
    // Index 5 is the composite, that is, the filter's output.
    EXPECT_LE(MaxRgbDifference(chained[5], onCpu[5]), kFilterBound) << "whole filter";
  }
}

// Runs every case of the fixture once per backend.
VELORA_INSTANTIATE_BACKENDS(BeautyPipelineTest);

}  // namespace

}  // namespace gpu
