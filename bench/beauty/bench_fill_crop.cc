// The fill crop against the whole frame, on two pictures: beauty_bench's
// frame (a skin-toned gradient, skin everywhere) and a natural-looking one
// (a face before a wall and a shelf, hair, eyes, lips, a shirt, sensor
// noise), where the skin mask changes at many borders. Each frame is the
// beauty filter with the NV12 conversion and the read-back, whole frame and
// crop in turn (each first every other frame); prints the medians, CPU time
// and the same-run ratio crop / whole per picture.
//
//   bench_fill_crop [threads (0 = one per hardware thread)] [frames]
//
//   [picture] [window] [warm-up frames]
//
// picture: gradient, natural or both (default); window: whole, crop or both
// (default). Each frame after the warm-up runs in MeasuredFrame, so that
// `valgrind --tool=callgrind --collect-atstart=no
// --toggle-collect='*MeasuredFrame*'` counts the measured frames alone.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/percentile.h"
#include "gpu/beauty_pipeline.h"
#include "gpu/bgra_to_nv12.h"
#include "platform/clock.h"
#include "platform/gfx/gfx.h"
#include "tools/bench/bench_report.h"

namespace {

constexpr uint32_t kW = bench::kBenchWidth;
constexpr uint32_t kH = bench::kBenchHeight;
// The window the camera loop crops 240-pixel side bars of a 1080p frame to.
constexpr float kFillCrop[4] = {0.125f, 0.075f, 0.875f, 0.825f};

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Deterministic noise in -amp..amp from a pixel and a channel.
int Noise(uint32_t x, uint32_t y, uint32_t c, int amp) {
  uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 1) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return static_cast<int>(h % static_cast<uint32_t>(2 * amp + 1)) - amp;
}

struct Rgb {
  float r, g, b;
};

// Inside the ellipse around (cx, cy) with radii (rx, ry): its distance
// measure below 1.
float Ellipse(float x, float y, float cx, float cy, float rx, float ry) {
  float dx = (x - cx) / rx, dy = (y - cy) / ry;
  return dx * dx + dy * dy;
}

// A person before a wall: wall with a light falling off to the left, a wooden
// shelf, hair, a shaded face with eyes and lips, neck and a shirt.
Rgb NaturalColour(float x, float y) {
  Rgb wall{170.0f + 30.0f * x / kW, 178.0f + 30.0f * x / kW, 190.0f + 25.0f * x / kW};
  Rgb c = wall;
  if (x < 330.0f && y > 120.0f) c = (static_cast<int>(y) % 180 < 14) ? Rgb{70, 45, 30} : Rgb{125, 84, 52};
  float cx = 990.0f, cy = 470.0f;
  bool shirt = y > 800.0f + 0.0004f * (x - cx) * (x - cx) && x > 520.0f && x < 1460.0f;
  if (shirt) {
    float fold = 0.85f + 0.15f * std::sin(x * 0.03f + y * 0.01f);
    c = {38.0f * fold, 56.0f * fold, 98.0f * fold};
  }
  if (Ellipse(x, y, cx, cy - 40.0f, 290.0f, 380.0f) < 1.0f && y < 640.0f) c = {48, 34, 27};  // hair
  bool neck = x > cx - 105.0f && x < cx + 105.0f && y > 640.0f && !shirt;
  float face = Ellipse(x, y, cx, cy + 20.0f, 235.0f, 300.0f);
  if (face < 1.0f || neck) {
    // Lit from the right, darker towards the edge and under the chin.
    float shade = face >= 1.0f ? 0.72f : 1.02f - 0.3f * face + 0.12f * (x - cx) / 235.0f;
    c = {218.0f * shade, 168.0f * shade, 143.0f * shade};
    for (float ex : {cx - 90.0f, cx + 90.0f}) {
      float eye = Ellipse(x, y, ex, cy - 30.0f, 42.0f, 17.0f);
      if (eye < 1.0f) c = eye < 0.35f ? Rgb{40, 30, 28} : Rgb{235, 232, 228};
      if (Ellipse(x, y, ex, cy - 75.0f, 55.0f, 9.0f) < 1.0f) c = {70, 50, 40};  // brow
    }
    if (Ellipse(x, y, cx, cy + 170.0f, 72.0f, 24.0f) < 1.0f) c = {178, 88, 92};  // lips
  }
  return c;
}

void FillNaturalFrame(std::vector<uint8_t>* bgra) {
  bgra->assign(static_cast<size_t>(bench::kBenchPitch) * kH, 0);
  for (uint32_t y = 0; y < kH; ++y) {
    uint8_t* row = bgra->data() + static_cast<size_t>(y) * bench::kBenchPitch;
    for (uint32_t x = 0; x < kW; ++x) {
      Rgb c = NaturalColour(static_cast<float>(x), static_cast<float>(y));
      const float v[3] = {c.b, c.g, c.r};
      for (uint32_t k = 0; k < 3; ++k)
        row[4 * x + k] = static_cast<uint8_t>(std::clamp(static_cast<int>(v[k]) + Noise(x, y, k, 5), 0, 255));
      row[4 * x + 3] = 255;
    }
  }
}

struct Run {
  gpu::BeautyPipeline beauty;
  gpu::BgraToNv12 toNv12;
  std::vector<double> ms, cpuMs;
};

// One frame: filter, convert, read back.
__attribute__((noinline)) bool Frame(Run& r, gfx::DeviceContext& context, gfx::Texture2D* source,
                                     gfx::Texture2D* readback) {
  gfx::Texture2D* bgra = r.beauty.Process(source);
  gfx::Texture2D* nv12 = bgra ? r.toNv12.Convert(bgra) : nullptr;
  if (!nv12) return false;
  context.CopyResource(readback, nv12);
  gfx::MappedSubresource m;
  if (FAILED(context.Map(readback, 0, gfx::MAP_READ, 0, &m))) return false;
  context.Unmap(readback, 0);
  return true;
}

// A frame after the warm-up.
__attribute__((noinline)) bool MeasuredFrame(Run& r, gfx::DeviceContext& context, gfx::Texture2D* source,
                                             gfx::Texture2D* readback) {
  return Frame(r, context, source, readback);
}

bool Measure(const char* picture, const std::vector<uint8_t>& frame, const gfx::Ref<gfx::Device>& device,
             const gfx::Ref<gfx::DeviceContext>& context, int frames, int warmup, const std::string& window) {
  gfx::TextureDesc d;
  d.width = kW;
  d.height = kH;
  d.format = gfx::FORMAT_B8G8R8A8_UNORM;
  d.bindFlags = gfx::BIND_SHADER_RESOURCE | gfx::BIND_RENDER_TARGET;
  gfx::SubresourceData init{frame.data(), bench::kBenchPitch};
  gfx::Ref<gfx::Texture2D> source, readback;
  if (FAILED(device->CreateTexture2D(d, &init, &source))) return false;
  d.format = gfx::FORMAT_NV12;
  d.usage = gfx::USAGE_STAGING;
  d.bindFlags = 0;
  d.cpuAccessFlags = gfx::CPU_ACCESS_READ;
  if (FAILED(device->CreateTexture2D(d, nullptr, &readback))) return false;

  Run runs[2];
  std::copy(kFillCrop, kFillCrop + 4, runs[1].beauty.crop);
  for (Run& r : runs)
    if (!r.beauty.Init(device, context) || !r.toNv12.Init(device, context, kW, kH)) return false;
  bool use[2] = {window != "crop", window != "whole"};
  for (int i = -warmup; i < frames; ++i) {
    for (int k = 0; k < 2; ++k) {
      int which = (i + k) & 1;
      if (!use[which]) continue;
      Run& r = runs[which];
      if (i < 0) {
        if (!Frame(r, *context, source.get(), readback.get())) return false;
        continue;
      }
      double c0 = CpuSeconds(), t0 = platform::NowSeconds();
      if (!MeasuredFrame(r, *context, source.get(), readback.get())) return false;
      r.ms.push_back((platform::NowSeconds() - t0) * 1000.0);
      r.cpuMs.push_back((CpuSeconds() - c0) * 1000.0);
    }
  }
  auto median = [](const std::vector<double>& v) { return v.empty() ? 0.0 : diag::Percentile(v, 0.5); };
  std::printf("  %-8s whole frame median %6.2f ms (CPU %6.2f) | fill crop median %6.2f ms (CPU %6.2f)", picture,
              median(runs[0].ms), median(runs[0].cpuMs), median(runs[1].ms), median(runs[1].cpuMs));
  if (use[0] && use[1])
    std::printf(" | crop / whole %.2fx, CPU %.2fx", median(runs[1].ms) / median(runs[0].ms),
                median(runs[1].cpuMs) / median(runs[0].cpuMs));
  std::printf("\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  gfx::DeviceOptions options;
  options.threads = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 0;
  int frames = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string picture = argc > 3 ? argv[3] : "both";
  std::string window = argc > 4 ? argv[4] : "both";
  int warmup = argc > 5 ? std::atoi(argv[5]) : bench::kBenchWarmupFrames;
  gfx::Ref<gfx::Device> device;
  gfx::Ref<gfx::DeviceContext> context;
  if (FAILED(gfx::CreateDevice(options, &device, &context))) return 1;
  std::printf("%s, %d frames of %ux%u, whole frame and the fill crop of 240-px bars in turn:\n",
              device->Name().c_str(), frames, kW, kH);
  std::vector<uint8_t> frame;
  if (picture != "natural") {
    bench::FillBenchFrame(&frame);
    if (!Measure("gradient", frame, device, context, frames, warmup, window)) return 1;
  }
  if (picture != "gradient") {
    FillNaturalFrame(&frame);
    if (!Measure("natural", frame, device, context, frames, warmup, window)) return 1;
  }
  return 0;
}
