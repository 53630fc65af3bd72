// Per-stage split of beauty_bench's frame: the draws of the beauty filter
// (the last one with the NV12 conversion) and the read-back, each as median
// and p99 over the frames, plus CPU time per frame (on a shared machine the
// wall clock includes time other programs took). The same frame is run twice in turn,
// on the whole frame and with the fill crop of 240-pixel side bars (the
// window the camera loop crops a 4:3 picture in a 16:9 frame to), and the
// cropped frame is given as a ratio to the whole one.
//
//   bench_beauty_passes [threads (0 = one per hardware thread)] [frames]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "diag/percentile.h"
#include "gpu/beauty_pipeline.h"
#include "gpu/bgra_to_nv12.h"
#include "platform/clock.h"
#include "platform/gfx/gfx.h"
#include "testing/forwarding_context.h"
#include "tools/bench/bench_report.h"

namespace {

constexpr int kDraws = 6;
// The CPU device runs the composite together with the NV12 packing of its
// rows, so the two are timed as one stage.
const char* const kStageNames[] = {"PSDown", "PSBlurH", "PSBlurV", "PSBlurH", "PSBlurV", "PSComp+NV12",
                                   "readback", "frame"};
constexpr int kStages = sizeof kStageNames / sizeof kStageNames[0];

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The immediate context, timing each Draw. The CPU device runs a draw at the
// context's next call, so each draw but the last is flushed within its
// timing; the last one runs within the NV12 conversion.
class TimedContext : public test_support::ForwardingContext {
 public:
  using ForwardingContext::ForwardingContext;
  double drawMs[kDraws] = {};
  int draws = 0;

 private:
  void BeforeDraw() override { drawStart_ = platform::NowSeconds(); }
  void AfterDraw() override {
    if (draws < kDraws - 1) inner().Flush();
    if (draws < kDraws) drawMs[draws] = (platform::NowSeconds() - drawStart_) * 1000.0;
    ++draws;
  }

  double drawStart_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  gfx::DeviceOptions options;
  options.threads = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 0;
  int frames = argc > 2 ? std::atoi(argv[2]) : 300;
  gfx::Ref<gfx::Device> device;
  gfx::Ref<gfx::DeviceContext> inner;
  if (FAILED(gfx::CreateDevice(options, &device, &inner))) return 1;
  auto context = std::make_shared<TimedContext>(inner);

  std::vector<uint8_t> frame;
  bench::FillBenchFrame(&frame);
  gfx::TextureDesc d;
  d.width = bench::kBenchWidth;
  d.height = bench::kBenchHeight;
  d.format = gfx::FORMAT_B8G8R8A8_UNORM;
  d.bindFlags = gfx::BIND_SHADER_RESOURCE | gfx::BIND_RENDER_TARGET;
  gfx::SubresourceData init{frame.data(), bench::kBenchPitch};
  gfx::Ref<gfx::Texture2D> source, readback;
  if (FAILED(device->CreateTexture2D(d, &init, &source))) return 1;
  d.format = gfx::FORMAT_NV12;
  d.usage = gfx::USAGE_STAGING;
  d.bindFlags = 0;
  d.cpuAccessFlags = gfx::CPU_ACCESS_READ;
  if (FAILED(device->CreateTexture2D(d, nullptr, &readback))) return 1;

  // Whole frame, then the fill crop of 1920x1080 with bars of 240 px.
  struct Run {
    const char* name = "";
    gpu::BeautyPipeline beauty;
    gpu::BgraToNv12 toNv12;
    std::vector<double> ms[kStages];
    std::vector<double> cpuMs;
  } runs[2];
  const float kFillCrop[4] = {0.125f, 0.075f, 0.875f, 0.825f};
  runs[0].name = "whole frame";
  runs[1].name = "fill crop";
  std::copy(kFillCrop, kFillCrop + 4, runs[1].beauty.crop);
  for (Run& r : runs) {
    if (!r.beauty.Init(device, context) || !r.toNv12.Init(device, context, bench::kBenchWidth, bench::kBenchHeight)) return 1;
  }

  for (int i = -bench::kBenchWarmupFrames; i < frames; ++i) {
    for (int k = 0; k < 2; ++k) {
      // Each goes first every other frame.
      Run& r = runs[(i + k) & 1];
      context->draws = 0;
      double c0 = CpuSeconds();
      double t0 = platform::NowSeconds();
      gfx::Texture2D* bgra = r.beauty.Process(source.get());
      double t1 = platform::NowSeconds();
      gfx::Texture2D* nv12 = bgra ? r.toNv12.Convert(bgra) : nullptr;
      if (!nv12) return 1;
      double t2 = platform::NowSeconds();
      context->CopyResource(readback.get(), nv12);
      gfx::MappedSubresource m;
      if (FAILED(context->Map(readback.get(), 0, gfx::MAP_READ, 0, &m))) return 1;
      context->Unmap(readback.get(), 0);
      double t3 = platform::NowSeconds();
      if (i < 0) continue;
      for (int d = 0; d < kDraws - 1; ++d) r.ms[d].push_back(context->drawMs[d]);
      r.ms[kDraws - 1].push_back(context->drawMs[kDraws - 1] + (t2 - t1) * 1000.0);
      r.ms[kDraws].push_back((t3 - t2) * 1000.0);
      r.ms[kDraws + 1].push_back((t3 - t0) * 1000.0);
      r.cpuMs.push_back((CpuSeconds() - c0) * 1000.0);
    }
  }
  std::printf("%s, %d frames of %ux%u each: %s | %s\n", device->Name().c_str(), frames, bench::kBenchWidth, bench::kBenchHeight,
              runs[0].name, runs[1].name);
  for (int k = 0; k < kStages; ++k)
    std::printf("  %-12s median %6.2f ms   p99 %6.2f ms | median %6.2f ms   p99 %6.2f ms\n", kStageNames[k],
                diag::Percentile(runs[0].ms[k], 0.5), diag::Percentile(runs[0].ms[k], 0.99), diag::Percentile(runs[1].ms[k], 0.5),
                diag::Percentile(runs[1].ms[k], 0.99));
  double cpu[2] = {diag::Percentile(runs[0].cpuMs, 0.5), diag::Percentile(runs[1].cpuMs, 0.5)};
  std::printf("  CPU time per frame (all threads), median %.2f ms | %.2f ms\n", cpu[0], cpu[1]);
  std::printf("  %s / %s: frame median %.2fx, CPU time %.2fx\n", runs[1].name, runs[0].name,
              diag::Percentile(runs[1].ms[kStages - 1], 0.5) / diag::Percentile(runs[0].ms[kStages - 1], 0.5), cpu[1] / cpu[0]);
  return 0;
}
