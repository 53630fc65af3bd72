// beauty_bench: times one 1920x1080 frame through the beauty filter, the
// NV12 conversion and the read-back, and judges p99 against 60 fps.
//
//   beauty_bench [seconds]
//
// BEAUTY_BENCH_THREADS=n runs the CPU backend on n threads (1 = the calling
// thread alone); unset or 0 means one per hardware thread.
//
// Standard output carries the report alone; the device and a same-run
// reference (a memcpy of the frame) go to standard error.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpu/beauty_pipeline.h"
#include "gpu/bgra_to_nv12.h"
#include "diag/percentile.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/gfx/gfx.h"
#include "platform/numparse.h"
#include "tools/bench/bench_report.h"

namespace {

gfx::Ref<gfx::Texture2D> MakeTexture(gfx::Device& device, gfx::Format format, gfx::Usage usage, uint32_t bind,
                                     uint32_t cpu, const gfx::SubresourceData* init) {
  gfx::TextureDesc d;
  d.width = bench::kBenchWidth;
  d.height = bench::kBenchHeight;
  d.format = format;
  d.usage = usage;
  d.bindFlags = bind;
  d.cpuAccessFlags = cpu;
  gfx::Ref<gfx::Texture2D> t;
  if (FAILED(device.CreateTexture2D(d, init, &t))) t.reset();
  return t;
}

// One frame of the path: filter, convert, copy to the read-back texture and
// map it (which waits for the device). False names the failing step.
enum class Step { kOk, kConvert, kMap };
Step RunFrame(gpu::BeautyPipeline& beauty, gpu::BgraToNv12& toNv12, gfx::DeviceContext& context, gfx::Texture2D* source,
              gfx::Texture2D* readback) {
  gfx::Texture2D* bgra = beauty.Process(source);
  gfx::Texture2D* nv12 = bgra ? toNv12.Convert(bgra) : nullptr;
  if (!nv12) return Step::kConvert;
  context.CopyResource(readback, nv12);
  gfx::MappedSubresource mapped;
  if (FAILED(context.Map(readback, 0, gfx::MAP_READ, 0, &mapped))) return Step::kMap;
  context.Unmap(readback, 0);
  return Step::kOk;
}

// Median time of copying the frame once, for the ratio of a frame to it.
double MemcpyMedianMs(const std::vector<uint8_t>& frame) {
  constexpr int kCopies = 60;
  std::vector<uint8_t> copy(frame.size());
  std::vector<double> ms;
  for (int i = 0; i < kCopies; ++i) {
    double t0 = platform::NowSeconds();
    std::memcpy(copy.data(), frame.data(), frame.size());
    ms.push_back((platform::NowSeconds() - t0) * 1000.0);
  }
  return diag::Percentile(ms, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  platform::ConsoleInit();
  double seconds = argc > 1 ? platform::ParseDoubleLikeAtof(argv[1]) : 0.0;

  gfx::Ref<gfx::Device> device;
  gfx::Ref<gfx::DeviceContext> context;
  gfx::DeviceOptions options;
  options.threads = static_cast<uint32_t>(std::max(0, platform::EnvInt("BEAUTY_BENCH_THREADS")));
  HRESULT hr = gfx::CreateDevice(options, &device, &context);
  if (FAILED(hr)) {
    platform::ConsolePrint("[!] 设备创建失败 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  std::fprintf(stderr, "[i] 设备：%s\n", device->Name().c_str());

  std::vector<uint8_t> frame;
  bench::FillBenchFrame(&frame);
  gfx::SubresourceData init{frame.data(), bench::kBenchPitch};
  gfx::Ref<gfx::Texture2D> source =
      MakeTexture(*device, gfx::FORMAT_B8G8R8A8_UNORM, gfx::USAGE_DEFAULT,
                  gfx::BIND_SHADER_RESOURCE | gfx::BIND_RENDER_TARGET, 0, &init);
  if (!source) {
    platform::ConsolePrint("[!] 源纹理失败\n");
    return 1;
  }

  gpu::BeautyPipeline beauty;
  beauty.strengths = {45, 30, 20, 0};
  double t0 = platform::NowSeconds();
  if (!beauty.Init(device, context)) {
    platform::ConsolePrint("[!] 美颜初始化失败：%s\n", beauty.ErrorText().c_str());
    return 1;
  }
  platform::ConsolePrint("美颜初始化 %.1f ms（着色器缓存命中则为个位数）\n", (platform::NowSeconds() - t0) * 1000.0);

  gpu::BgraToNv12 toNv12;
  if (!toNv12.Init(device, context, bench::kBenchWidth, bench::kBenchHeight)) {
    platform::ConsolePrint("[!] b2n 失败：%s\n", toNv12.ErrorText());
    return 1;
  }
  gfx::Ref<gfx::Texture2D> readback =
      MakeTexture(*device, gfx::FORMAT_NV12, gfx::USAGE_STAGING, 0, gfx::CPU_ACCESS_READ, nullptr);
  if (!readback) {
    platform::ConsolePrint("[!] staging 失败\n");
    return 1;
  }

  for (int i = 0; i < bench::kBenchWarmupFrames; ++i) RunFrame(beauty, toNv12, *context, source.get(), readback.get());
  context->Flush();

  std::vector<double> frameMs;
  frameMs.reserve(bench::kBenchFrames);
  double start = platform::NowSeconds();
  for (int j = 0;; ++j) {
    if (seconds > 0 ? platform::NowSeconds() - start >= seconds : frameMs.size() >= bench::kBenchFrames) break;
    double f0 = platform::NowSeconds();
    Step step = RunFrame(beauty, toNv12, *context, source.get(), readback.get());
    if (step == Step::kConvert) {
      platform::ConsolePrint("[!] 第 %d 帧转换失败\n", j);
      return 1;
    }
    if (step == Step::kMap) {
      platform::ConsolePrint("[!] Map 失败\n");
      return 1;
    }
    frameMs.push_back((platform::NowSeconds() - f0) * 1000.0);
  }
  // A duration shorter than one frame measures nothing: there is no figure
  // to judge, so no report and no verdict.
  if (frameMs.empty()) {
    platform::ConsolePrint("[!] %.3f 秒内没有测完一帧，无法给出结果\n", seconds);
    return 1;
  }
  bench::BenchReport report = bench::MakeBenchReport(frameMs);
  platform::ConsolePrint("%s", report.text.c_str());
  double copyMs = MemcpyMedianMs(frame);
  std::fprintf(stderr, "memcpy of the frame (%zu bytes): median %.3f ms; frame p50 %.1fx, p99 %.1fx that\n",
               frame.size(), copyMs, diag::Percentile(frameMs, 0.5) / copyMs, diag::Percentile(frameMs, 0.99) / copyMs);
  return report.exitCode;
}
