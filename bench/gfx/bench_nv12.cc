// Times, at 1920x1080 and in one run: PackNv12Cpu on one thread (its fast
// kernel and the plain formula), libyuv's ARGBToNV12 (BT.601, so only a
// speed reference), and BgraToNv12 plus the readback the frame loop does
// (CopyResource to staging, Map, tight copy) on the CPU device; for
// comparison also YuvToBgra, the camera-side conversion of every frame.
#include <libyuv/convert_from_argb.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "diag/percentile.h"
#include "gpu/bgra_to_nv12.h"
#include "gpu/yuv_to_bgra.h"
#include "platform/clock.h"

namespace {

// 1920x1080 makes each NV12 buffer 1920*1080*3/2 = 3,110,400 bytes: a full luma plane followed by
// 540 rows of interleaved chroma.
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr int kWarmup = 3;
constexpr int kRuns = 40;

struct Timing {
  double median, p90, best;
};

// Runs fn kWarmup times untimed, then kRuns times by wall clock in ms; Percentile at 0.0 gives the
// fastest run as best.
Timing Time(const std::function<void()>& fn) {
  for (int i = 0; i < kWarmup; ++i) fn();
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    double t0 = platform::NowSeconds();
    fn();
    ms.push_back((platform::NowSeconds() - t0) * 1000.0);
  }
  return {diag::Percentile(ms, 0.5), diag::Percentile(ms, 0.9), diag::Percentile(ms, 0.0)};
}

// A picture with smooth areas and noise, like a camera frame.
std::vector<uint8_t> TestFrame() {
  // Byte order is B, G, R, A to match FORMAT_B8G8R8A8_UNORM later; the fixed seed makes every run
  // convert the same picture.
  std::vector<uint8_t> px(kWidth * kHeight * 4);
  std::mt19937 rng(7);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = &px[(y * kWidth + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / kWidth + rng() % 8);
      p[1] = static_cast<uint8_t>(y * 255 / kHeight + rng() % 8);
      p[2] = static_cast<uint8_t>((x + y) * 127 / kHeight + rng() % 8);
      p[3] = 255;
    }
  return px;
}

// The ratio divides by libyuv's median, so the libyuv line itself always prints 1.00x.
void Print(const char* name, Timing t, double reference) {
  std::printf("  %-48s median %7.3f ms  p90 %7.3f ms  best %7.3f ms  median %5.2fx libyuv\n",
              name, t.median, t.p90, t.best, t.median / reference);
}

// BgraToNv12 + staging readback on a CPU device with `threads` threads.
Timing GpuPath(const std::vector<uint8_t>& frame, uint32_t threads, std::vector<uint8_t>* nv12,
               Timing* yuvToBgra) {
  // main passes 1 and 0 here, printed as one thread and all threads.
  gfx::DeviceOptions options;
  options.threads = threads;
  gfx::Ref<gfx::Device> device;
  gfx::Ref<gfx::DeviceContext> context;
  // On any failure an all-zero Timing comes back and neither *nv12 nor *yuvToBgra is written.
  if (FAILED(gfx::CreateDevice(options, &device, &context))) return {0, 0, 0};
  gfx::TextureDesc d;
  d.width = kWidth;
  d.height = kHeight;
  d.format = gfx::FORMAT_B8G8R8A8_UNORM;
  d.bindFlags = gfx::BIND_SHADER_RESOURCE | gfx::BIND_RENDER_TARGET;
  gfx::SubresourceData init{frame.data(), kWidth * 4};
  gfx::Ref<gfx::Texture2D> src, staging;
  device->CreateTexture2D(d, &init, &src);
  // The staging copy keeps the size but is NV12 with CPU read access and no bind flags, so
  // CopyResource can fill it and Map can read it.
  gfx::TextureDesc sd = d;
  sd.format = gfx::FORMAT_NV12;
  sd.usage = gfx::USAGE_STAGING;
  sd.bindFlags = 0;
  sd.cpuAccessFlags = gfx::CPU_ACCESS_READ;
  device->CreateTexture2D(sd, nullptr, &staging);
  gpu::BgraToNv12 conv;
  if (!conv.Init(device, context, kWidth, kHeight)) return {0, 0, 0};
  gpu::YuvToBgra back;
  if (!back.Init(device, context, kWidth, kHeight, gfx::FORMAT_NV12)) return {0, 0, 0};
  // One untimed conversion supplies the NV12 texture that each timed YuvToBgra run converts back.
  gfx::Texture2D* nv12Texture = conv.Convert(src.get());
  *yuvToBgra = Time([&] { back.Convert(nv12Texture, kWidth, kHeight, gfx::FORMAT_NV12); });
  return Time([&] {
    gfx::Texture2D* out = conv.Convert(src.get());
    context->CopyResource(staging.get(), out);
    gfx::MappedSubresource m;
    // A failed Map ends that run early, but its time still goes into the figures.
    if (FAILED(context->Map(staging.get(), 0, gfx::MAP_READ, 0, &m))) return;
    const auto* p = static_cast<const uint8_t*>(m.data);
    // rowPitch can exceed kWidth, so rows are copied one by one into a tight layout; the 540
    // chroma rows follow the 1080 luma rows in the mapped data and land at offset 1920*1080 in
    // *nv12.
    for (uint32_t y = 0; y < kHeight; ++y)
      std::memcpy(&(*nv12)[y * kWidth], p + y * m.rowPitch, kWidth);
    for (uint32_t y = 0; y < kHeight / 2; ++y)
      std::memcpy(&(*nv12)[kWidth * kHeight + y * kWidth], p + (kHeight + y) * m.rowPitch, kWidth);
    context->Unmap(staging.get(), 0);
  });
}

}  // namespace

int main() {
  std::vector<uint8_t> frame = TestFrame();
  std::vector<uint8_t> fast(kWidth * kHeight * 3 / 2), scalar(fast.size()), yuv(fast.size()),
      gpu(fast.size());
  std::printf("NV12 conversion, %ux%u, median of %d runs\n", kWidth, kHeight, kRuns);

  // libyuv gets separate Y and UV plane pointers into the same buffer, each with a stride of
  // kWidth.
  Timing ref = Time([&] {
    libyuv::ARGBToNV12(frame.data(), kWidth * 4, yuv.data(), kWidth, yuv.data() + kWidth * kHeight,
                       kWidth, kWidth, kHeight);
  });
  Timing packFast = Time([&] { gpu::PackNv12Cpu(frame.data(), kWidth * 4, kWidth, kHeight, fast.data()); });
  Timing packScalar =
      Time([&] { gpu::PackNv12CpuScalar(frame.data(), kWidth * 4, kWidth, kHeight, scalar.data()); });
  Timing back1, backN;
  // Both calls write into gpu, so the later, all-threads run's output is the one compared below.
  Timing gpu1 = GpuPath(frame, 1, &gpu, &back1);
  Timing gpuN = GpuPath(frame, 0, &gpu, &backN);

  Print("libyuv ARGBToNV12 (BT.601, 1 thread)", ref, ref.median);
  Print("PackNv12Cpu (1 thread)", packFast, ref.median);
  Print("PackNv12CpuScalar (1 thread)", packScalar, ref.median);
  Print("BgraToNv12 + readback (CPU device, 1 thread)", gpu1, ref.median);
  Print("BgraToNv12 + readback (CPU device, all threads)", gpuN, ref.median);
  Print("YuvToBgra NV12 (CPU device, 1 thread)", back1, ref.median);
  Print("YuvToBgra NV12 (CPU device, all threads)", backN, ref.median);

  // differ counts exact mismatches between the fast kernel and the formula; far counts GPU bytes
  // more than 1 away from the fast kernel (102 against 100 counts, 101 does not).
  size_t differ = 0, far = 0;
  for (size_t i = 0; i < fast.size(); ++i) {
    differ += fast[i] != scalar[i];
    far += (gpu[i] > fast[i] ? gpu[i] - fast[i] : fast[i] - gpu[i]) > 1;
  }
  std::printf("  PackNv12Cpu bytes differing from the formula: %zu; GPU path bytes off by more than 1: %zu\n",
              differ, far);
  // Only differ sets the exit code; far is reported but never fails the run.
  return differ == 0 ? 0 : 1;
}
