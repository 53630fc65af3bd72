/*
 * Runs the capture host's per-frame loop. Each pass reads a frame, checks its format and size, and
 * may convert YUV to BGRA, apply the beauty pipeline and bar crop, and convert to NV12 on the GPU.
 * It then copies the result to a staging texture, packs it into nv12_ and publishes it to the
 * frame bus and preview. When a read reports the camera lost, or no frame arrives for
 * stallSeconds, the source is dropped and a reconnect worker starts; later passes poll reconnect_
 * for its new source. Console status carries strengths and the fill switch in, and frame counts,
 * timing and camera state out.
 */
#include "host/frame_loop.h"

#include <cstdio>
#include <cstring>

#include "diag/applog.h"
#include "host/shutdown_signal.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/folders.h"

namespace host {

namespace {

constexpr size_t kBufferSlack = 4096;
constexpr uint32_t kWaitForSourceMs = 50;
constexpr uint32_t kRetryReadMs = 1;
constexpr uint64_t kProbedFrames = 3;
constexpr uint64_t kFirstExaminedFrame = 3;
constexpr uint64_t kFpsRefreshFrames = 16;
constexpr double kFpsMinElapsedSeconds = 0.5;

// Problems that can repeat on every frame are told once per process, also
// across reconnects.
struct OnceFlags {
  bool wrongFormat = false;
  bool unsupportedFormat = false;
  bool sizeOutOfRange = false;
  bool oddSize = false;
  bool yuvToBgra = false;
  bool beauty = false;
  bool gpuNv12 = false;
};
// Process-wide rather than per loop, so a new FrameLoop does not repeat a warning already printed.
OnceFlags g_once;

// Returns true only on the first call per flag, so a message guarded by it prints once.
bool FirstTime(bool& flag) {
  if (flag) return false;
  flag = true;
  return true;
}

}  // namespace

FrameLoop::FrameLoop(const FrameLoopSettings& settings, FrameLoopParts& parts, uint32_t width, uint32_t height)
    : settings_(settings),
      parts_(parts),
      nv12_(static_cast<size_t>(width) * height * 3 / 2 + 64, 0),
      status_(*parts.status),
      reconnect_(std::make_shared<ReconnectShared>()) {
  // Copied because it turns true later if GPU NV12 conversion fails.
  cpuPacking_ = settings.cpuPacking;
  // handedOver_ starts equal to the pipeline's strengths, so HandOverParameters reloads only when
  // the console values differ.
  if (parts_.pipeline) handedOver_ = parts_.pipeline->strengths;
}

void FrameLoop::Run() {
  // Stops when shutdown is requested or a pass returns kEnd.
  while (!ShutdownRequested()) {
    if (!RunOnce()) return;
  }
}

bool FrameLoop::RunOnce() {
  // The start time is taken on the first pass rather than at construction, so the break hook and
  // the FPS average count from there.
  if (!started_) {
    started_ = true;
    startSeconds_ = platform::NowSeconds();
    lastFrameSeconds_ = startSeconds_;
  }
  return RunPass() == Pass::kNext;
}

bool FrameLoop::TakeOverPendingSource() {
  // Null means the reconnect worker has no source yet; the pass shows the worker's state and waits
  // 50 ms.
  std::shared_ptr<scene::IFrameSource> source = TakePendingSource(*reconnect_);
  if (!source) {
    status_.cam = reconnect_->reconnectState.load();
    platform::SleepMs(kWaitForSourceMs);
    return false;
  }
  parts_.source = std::move(source);
  // Resetting the frame time keeps the stall check from firing at once on the new source; staging
  // is dropped and recreated for the new camera.
  lastFrameSeconds_ = platform::NowSeconds();
  staging_.reset();
  reconnect_->reconnectState.exchange(console::kCamLive);
  status_.cam = console::kCamLive;
  platform::ConsolePrint("[i] 采集已恢复\n");
  diag::AppLogWrite("采集已恢复");
  return true;
}

// The test hook's break closes the source on purpose: frames simply stop.
bool FrameLoop::Stalled() const {
  // Once breakFired_ is set this is always false, so stall handling never replaces the source the
  // hook closed.
  return !breakFired_ && platform::NowSeconds() - lastFrameSeconds_ >= settings_.stallSeconds;
}

void FrameLoop::TreatSourceAsLost() {
  // OnCameraLost dereferences the source, so a null source is skipped.
  if (parts_.source) OnCameraLost();
}

void FrameLoop::OnCameraLost() {
  platform::ConsolePrint("[!] 摄像头断开，转入后台重连（进程不退出）\n");
  diag::AppLogWrite("摄像头断开，转入后台重连");
  // The old source is closed and released before the worker starts, so only the worker's new
  // source can be taken over.
  parts_.source->Close();
  parts_.source.reset();
  reconnect_->reconnectState.exchange(console::kCamReconnecting);
  status_.cam = console::kCamReconnecting;

  ReconnectRequest request;
  request.cameraIndex = settings_.cameraIndex;
  request.info = settings_.cameraInfo;
  request.cameras = parts_.cameras;
  request.options = settings_.sourceOptions;
  request.shared = reconnect_;
  console::ConsoleStatus* status = &status_;
  // The worker updates the console camera state through this callback and shares reconnect_,
  // through which it hands back the new source.
  request.setStatusCam = [status](int32_t cam) { status->cam = cam; };
  request.pauseMs = settings_.reconnectPauseMs;
  StartReconnect(std::move(request));
}

void FrameLoop::FireBreakTestIfDue() {
  if (settings_.simBreakSeconds <= 0 || breakFired_) return;
  // Fires once, after more than simBreakSeconds since the first pass; 0 or less disables it.
  if (platform::NowSeconds() - startSeconds_ <= settings_.simBreakSeconds) return;
  breakFired_ = true;
  platform::ConsolePrint("[i] 测试钩子：主动断开采集源\n");
  diag::AppLogWrite("测试钩子：主动断开采集源");
  parts_.source->Close();
}

bool FrameLoop::AcceptFormat(gfx::Format format) {
  // Passthrough copies frames unconverted, so only NV12 is accepted. With beauty on, BGRA/BGRX go
  // straight to the pipeline, and NV12/YUY2 go through YuvToBgra first.
  if (!settings_.beautyEnabled) {
    if (format == gfx::FORMAT_NV12) return true;
    if (FirstTime(g_once.wrongFormat)) platform::ConsolePrint("[!] 帧格式不对：拿到 %d，期望 NV12\n", format);
    return false;
  }
  if (format == gfx::FORMAT_B8G8R8A8_UNORM || format == gfx::FORMAT_B8G8R8X8_UNORM || format == gfx::FORMAT_NV12 ||
      format == gfx::FORMAT_YUY2)
    return true;
  if (FirstTime(g_once.unsupportedFormat)) platform::ConsolePrint("[!] 美颜不支持的输入格式：%d\n", format);
  return false;
}

bool FrameLoop::AcceptSize(uint32_t w, uint32_t h) {
  if (FrameSizeAccepted(w, h)) return true;
  if (FirstTime(g_once.sizeOutOfRange)) {
    platform::ConsolePrint("[!] 帧尺寸超出范围：%ux%u，已丢弃（上限 %u×%u）\n", w, h, kMaxFrameWidth, kMaxFrameHeight);
    diag::AppLogWrite("帧尺寸超范围 %ux%u，丢弃", w, h);
  }
  return false;
}

void FrameLoop::LoadPipelineParameters() {
  // Strengths and crop are loaded together, so a change to either reloads both.
  parts_.pipeline->strengths = handedOver_;
  parts_.pipeline->crop[0] = crop_.left;
  parts_.pipeline->crop[1] = crop_.top;
  parts_.pipeline->crop[2] = crop_.right;
  parts_.pipeline->crop[3] = crop_.bottom;
}

void FrameLoop::ApplyFillSwitch(uint32_t W, uint32_t H) {
  // Acts only once bars were detected; without bars the fill switch has no effect.
  if (barLeft_ <= 0) return;
  console::ConsoleStatus& status = status_;
  const int fillp = status.fillp.load();
  // Compared with the last seen value, so the crop is rebuilt and the message printed only when
  // the switch changes.
  if (fillp == lastFillp_) return;
  lastFillp_ = fillp;
  // Off restores the full-frame window.
  crop_ = fillp ? CropForBars(W, H, barLeft_, barRight_) : CropWindow{};
  cropActive_ = fillp != 0;
  status.fill = cropActive_ ? 1 : 0;
  LoadPipelineParameters();
  platform::ConsolePrint("[i] 铺满画面：%s\n", fillp ? "开" : "关");
}

void FrameLoop::HandOverParameters() {
  console::ConsoleStatus& status = status_;
  gpu::BeautyStrengths now{};
  // With the filter off, all four strengths go over as 0, so the pipeline runs neutral when it
  // still runs for the crop.
  if (status.on.load() != 0) {
    now.smooth = static_cast<float>(status.smooth.load());
    now.whiten = static_cast<float>(status.whiten.load());
    now.ruddy = static_cast<float>(status.ruddy.load());
    now.sharpen = static_cast<float>(status.sharpen.load());
  } else {
    now = gpu::BeautyStrengths{0, 0, 0, 0};
  }
  // Exact float comparison is reliable because both sides come from integer console values.
  if (now.smooth == handedOver_.smooth && now.whiten == handedOver_.whiten && now.ruddy == handedOver_.ruddy &&
      now.sharpen == handedOver_.sharpen)
    return;
  handedOver_ = now;
  LoadPipelineParameters();
}

gfx::Texture2D* FrameLoop::RunGpuStage(gfx::Texture2D* texture, uint32_t W, uint32_t H, gfx::Format* format, bool cropped) {
  // YUV input first becomes BGRA in YuvToBgra's own output texture.
  if (*format != gfx::FORMAT_B8G8R8A8_UNORM && *format != gfx::FORMAT_B8G8R8X8_UNORM) {
    texture = parts_.yuvToBgra->Convert(texture, W, H, *format);
    if (!texture) {
      if (FirstTime(g_once.yuvToBgra)) platform::ConsolePrint("[!] YUV→BGRA 失败：%s\n", parts_.yuvToBgra->ErrorText());
      return nullptr;
    }
    *format = gfx::FORMAT_B8G8R8A8_UNORM;
    StepDone(FrameStep::kConvert);
  }
  ApplyFillSwitch(W, H);
  HandOverParameters();
  // The pipeline runs when the filter is on or a crop is active; otherwise the BGRA texture passes
  // straight on.
  if (status_.on.load() != 0 || cropActive_) {
    texture = parts_.pipeline->Process(texture);
    if (!texture) {
      if (FirstTime(g_once.beauty)) platform::ConsolePrint("[!] 美颜处理失败：%s\n", parts_.pipeline->ErrorText().c_str());
      return nullptr;
    }
    *format = gfx::FORMAT_B8G8R8A8_UNORM;
    StepDone(FrameStep::kFilter);
  }
  // Odd-sized frames stay BGRA and are packed by the CPU, which writes only the even w x h part.
  if (!cpuPacking_ && !cropped) {
    gfx::Texture2D* nv12 = parts_.bgraToNv12->Convert(texture);
    if (nv12) {
      *format = gfx::FORMAT_NV12;
      StepDone(FrameStep::kNv12);
      return nv12;
    }
    if (FirstTime(g_once.gpuNv12))
      platform::ConsolePrint("[!] GPU 转 NV12 不可用（%s），退回 CPU 打包\n", parts_.bgraToNv12->ErrorText());
    // After one failure cpuPacking_ stays true, so later frames go straight to the CPU packer.
    cpuPacking_ = true;
  }
  return texture;
}

bool FrameLoop::EnsureStaging(uint32_t W, uint32_t H, gfx::Format format) {
  // The staging texture is kept while size and format match; a switch between BGRA and NV12, or a
  // new camera size, recreates it.
  if (staging_) {
    const gfx::TextureDesc& d = staging_->Desc();
    if (d.width != W || d.height != H || d.format != format) staging_.reset();
  }
  if (staging_) return true;
  gfx::TextureDesc desc;
  desc.width = W;
  desc.height = H;
  desc.format = format;
  desc.usage = gfx::USAGE_STAGING;
  desc.cpuAccessFlags = gfx::CPU_ACCESS_READ;
  HRESULT hr = parts_.device->CreateTexture2D(desc, nullptr, &staging_);
  if (FAILED(hr) || !staging_) {
    platform::ConsolePrint("[!] staging 纹理创建失败 0x%08X（%ux%u fmt=%d）\n", static_cast<uint32_t>(hr), W, H, format);
    staging_.reset();
    return false;
  }
  return true;
}

void FrameLoop::DetectBars(const gfx::MappedSubresource& mapped, uint32_t W, uint32_t H) {
  // Detection waits until 3 frames are counted, is skipped while a crop is active, and stops after
  // detectionTriesLeft_ attempts.
  if (cropActive_ || detectionTriesLeft_ <= 0 || stats_.frames() < kFirstExaminedFrame) return;
  --detectionTriesLeft_;
  int left = 0, right = 0;
  // Reads the luma plane of the mapped NV12 staging texture, using its row pitch.
  if (!DetectSideBars(static_cast<const uint8_t*>(mapped.data), mapped.rowPitch, W, H, &left, &right)) return;
  console::ConsoleStatus& status = status_;
  barLeft_ = left;
  barRight_ = right;
  status.bars = left;
  const bool fill = status.fillp.load() != 0;
  // lastFillp_ is synced so ApplyFillSwitch does not rebuild the same crop on the next frame.
  lastFillp_ = fill ? 1 : 0;
  if (fill) {
    crop_ = CropForBars(W, H, left, right);
    cropActive_ = true;
    status.fill = 1;
    LoadPipelineParameters();
  }
  platform::ConsolePrint("[i] 摄像头左右黑边各 %d px%s\n", left, fill ? "，已裁掉并等比铺满" : "（铺满开关关闭，保持原样）");
  diag::AppLogWrite("黑边检测：左%d 右%d 铺满=%d", left, right, fill ? 1 : 0);
}

void FrameLoop::PackFrame(const gfx::MappedSubresource& mapped, uint32_t W, uint32_t H, gfx::Format format, uint32_t w,
                          uint32_t h, bool examineBars) {
  const uint8_t* src = static_cast<const uint8_t*>(mapped.data);
  if (format == gfx::FORMAT_NV12) {
    // Reads this frame's luma, so a crop found here takes effect from the next frame's pipeline
    // pass.
    if (examineBars) DetectBars(mapped, W, H);
    uint8_t* dst = nv12_.data();
    // Each row is copied as w bytes, dropping the pitch padding and an odd last column; stopping
    // at h drops an odd last row.
    for (uint32_t y = 0; y < h; ++y, dst += w) std::memcpy(dst, src + static_cast<size_t>(y) * mapped.rowPitch, w);
    // Chroma starts after H luma rows, not h, because the texture holds the full height. Example
    // 1281x721: 720 luma rows of 1280 bytes, then 360 chroma rows read from row 721 of the pitch.
    const uint8_t* chroma = src + static_cast<size_t>(mapped.rowPitch) * H;
    for (uint32_t y = 0; y < h / 2; ++y, dst += w)
      std::memcpy(dst, chroma + static_cast<size_t>(y) * mapped.rowPitch, w);
    return;
  }
  // Any other format here is BGRA and is packed to NV12 on the CPU.
  gpu::PackNv12Cpu(src, mapped.rowPitch, w, h, nv12_.data());
}

void FrameLoop::DumpFirstFrame(uint32_t w, uint32_t h, size_t n) {
  // Only the first published frame is written, while stats_ still counts 0.
  if (!settings_.dump || stats_.frames() != 0) return;
  const std::string path = platform::ExeDir() + "/dump.nv12";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(nv12_.data(), 1, n, f);
  std::fclose(f);
  diag::AppLogWrite("已落盘首帧 NV12：%ux%u %zu 字节", w, h, n);
}

void FrameLoop::FinishFrame(double t0) {
  const double ms = (platform::NowSeconds() - t0) * 1000.0;
  stats_.AddFrame(ms);
  console::ConsoleStatus& status = status_;
  const uint64_t counter = stats_.frames();
  // The 64-bit count is truncated to 32 bits for the console field.
  status.frames = static_cast<int32_t>(static_cast<uint32_t>(counter));
  // ms and fps go out in tenths: 16.7 ms becomes 167.
  status.ms = static_cast<int32_t>(ms * 10.0);
  // FPS is refreshed every 16 frames, and only after half a second, as the average since the first
  // pass.
  if (counter % kFpsRefreshFrames != 0) return;
  const double elapsed = platform::NowSeconds() - startSeconds_;
  if (elapsed > kFpsMinElapsedSeconds) status.fps = static_cast<int32_t>(static_cast<double>(counter) / elapsed * 10.0);
}

FrameLoop::Pass FrameLoop::RunPass() {
  if (!parts_.source && !TakeOverPendingSource()) return Pass::kNext;
  FireBreakTestIfDue();

  // A failed read either reports the camera lost (reconnect), has gone quiet for stallSeconds
  // (treated as lost), or waits 1 ms before the next pass.
  if (!parts_.source->ReadFrame(record_)) {
    if (parts_.source->IsLost()) {
      OnCameraLost();
    } else if (Stalled()) {
      platform::ConsolePrint("[!] 摄像头 %.0f 秒没有送来画面，按断开处理\n", settings_.stallSeconds);
      diag::AppLogWrite("摄像头 %.0f 秒没有送来画面，按断开处理", settings_.stallSeconds);
      OnCameraLost();
    } else {
      platform::SleepMs(kRetryReadMs);
    }
    return Pass::kNext;
  }
  // Any successful read resets the stall timer, even one without a texture.
  lastFrameSeconds_ = platform::NowSeconds();
  if (!record_.texture) return Pass::kNext;
  const gfx::TextureDesc& desc = record_.texture->Desc();
  const uint32_t W = desc.width, H = desc.height;
  gfx::Format format = desc.format;
  if (!AcceptFormat(format) || !AcceptSize(W, H)) return Pass::kNext;
  StepDone(FrameStep::kCamera);

  // Clearing bit 0 rounds down to even: 1281x721 gives 1280x720.
  const uint32_t w = W & ~1u, h = H & ~1u;
  const bool cropped = w != W || h != H;
  if (cropped && FirstTime(g_once.oddSize)) {
    platform::ConsolePrint("[!] 帧尺寸为奇数 %ux%u，裁剪到 %ux%u 输出（NV12 要求偶数）\n", W, H, w, h);
    diag::AppLogWrite("奇数尺寸 %ux%u 裁剪为 %ux%u", W, H, w, h);
  }
  const size_t n = static_cast<size_t>(w) * h * 3 / 2;
  // Grown with 4096 spare bytes so small size increases do not reallocate again; the buffer never
  // shrinks.
  if (nv12_.size() < n) nv12_.resize(n + kBufferSlack, 0);

  const double t0 = platform::NowSeconds();
  // Probe prints step details for the first 3 frames only.
  const bool probing = settings_.probe && stats_.frames() < kProbedFrames;
  if (probing) platform::ConsolePrint("    [step] desc=%ux%u fmt=%d staging=%p\n", W, H, format, static_cast<void*>(staging_.get()));
  // noCopy counts the frame without timing and skips all GPU and copy work.
  if (settings_.noCopy) {
    if (probing) platform::ConsolePrint("    [step] 跳过拷贝（排障模式）\n");
    stats_.CountUntimedFrame();
    return Pass::kNext;
  }

  gfx::Texture2D* texture = record_.texture.get();
  if (settings_.beautyEnabled) {
    texture = RunGpuStage(texture, W, H, &format, cropped);
    if (!texture) return Pass::kNext;
  }

  // A staging failure ends the loop with kEnd; other per-frame failures only skip the frame.
  if (!EnsureStaging(W, H, format)) return Pass::kEnd;
  // CopyResource needs a matching size and format, which EnsureStaging provides from W, H and the
  // format after the GPU stage.
  parts_.context->CopyResource(staging_.get(), texture);
  gfx::MappedSubresource mapped;
  HRESULT hr = parts_.context->Map(staging_.get(), 0, gfx::MAP_READ, 0, &mapped);
  if (probing)
    platform::ConsolePrint("    [step] map hr=0x%08X pitch=%u w=%u h=%u\n", static_cast<uint32_t>(hr), mapped.rowPitch, W, H);
  if (FAILED(hr)) return Pass::kNext;
  PackFrame(mapped, W, H, format, w, h, settings_.beautyEnabled);
  // Unmap follows packing, so the mapped pointer stays valid while rows are copied.
  parts_.context->Unmap(staging_.get(), 0);
  StepDone(FrameStep::kReadback);

  // The bus and preview are optional; both get the packed w x h buffer of n bytes, and the bus
  // also gets the camera's timestamp.
  if (parts_.bus) parts_.bus->Publish(nv12_.data(), n, w, h, record_.timestamp);
  StepDone(FrameStep::kPublish);
  if (parts_.publishPreview) parts_.publishPreview(nv12_.data(), static_cast<int>(w), static_cast<int>(h));
  StepDone(FrameStep::kPreview);
  // Dump and stats come after publishing, so stats_.frames() is still 0 for the first frame inside
  // DumpFirstFrame.
  DumpFirstFrame(w, h, n);
  FinishFrame(t0);
  return Pass::kNext;
}

void FrameLoop::CloseSource() {
  if (parts_.source) parts_.source->Close();
}

void FrameLoop::ReleaseResources() {
  {
    std::lock_guard<std::mutex> lock(reconnect_->pendingMutex);
    // Taken under pendingMutex because the reconnect worker may be setting the pending source at
    // the same time.
    reconnect_->pendingSource.reset();
  }
  record_.texture.reset();
  // Swapping with an empty vector frees nv12_'s memory, which clear alone would keep.
  std::vector<uint8_t>().swap(nv12_);
  staging_.reset();
}

}  // namespace host
