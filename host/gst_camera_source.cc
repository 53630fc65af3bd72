/*
 * Camera source that reads samples from a capture::CaptureReader and turns each one into a texture
 * in a FrameRecord. Open builds the device source and the reader, and gives the reader the shared
 * LentTextures as frame memory. It then tries output formats in a fixed order. ReadFrame reads one
 * sample and handles stream type changes by asking for NV12 again. It hands the sample to
 * UploadSample, then lets LentTextures map freed textures again. The lost_ flag is set by failed
 * reads or endless restarts, and IsLost reports it. Reopen closes the reader and opens again with
 * the stored info.
 */
#include "host/gst_camera_source.h"

#include <cstring>
#include <utility>

#include "diag/applog.h"
#include "host/lent_textures.h"
#include "platform/capture/capture.h"
#include "platform/console.h"

namespace scene {

// lent_ is built from device_ and context_. Those members are declared before it, so they are
// already set when lent_ is made.
GstCameraSource::GstCameraSource(gfx::Ref<gfx::Device> device, gfx::Ref<gfx::DeviceContext> context,
                                 std::string symbolicLink, SourceOptions options)
    : device_(std::move(device)),
      context_(std::move(context)),
      lent_(std::make_shared<LentTextures>(device_, context_)),
      link_(std::move(symbolicLink)),
      options_(options) {}

GstCameraSource::~GstCameraSource() = default;

bool GstCameraSource::Open(const CameraInfo& info) {
  // info_ is stored first because SetType reads the width, height and rate from it. Any earlier
  // reader is dropped, so on every failure path below reader_ stays null and ReadFrame returns
  // false.
  info_ = info;
  reader_.reset();
  auto reader = std::make_unique<capture::CaptureReader>();
  HRESULT hr = reader->CreateSource(link_);
  if (hr != S_OK) {
    SetLastCaptureError("MF03 MFCreateDeviceSource", hr);
    return false;
  }
  hr = reader->CreateReader();
  if (hr != S_OK) {
    SetLastCaptureError("MF04 CreateSourceReader", hr);
    return false;
  }
  // The reader gets the lent textures before any format is set, so its decoder can write into them
  // from the first frame.
  reader->SetFrameMemory(lent_);
  reader_ = std::move(reader);
  // Formats are tried in order. Without preferBgra the order is NV12, then YUY2. With preferBgra
  // it is BGRA, NV12, BGRA again, then YUY2. Each failure overwrites the last capture error, so a
  // total failure leaves the text of the final attempt.
  if (options_.preferBgra && SetType(gfx::FORMAT_B8G8R8A8_UNORM)) return true;
  if (SetType(gfx::FORMAT_NV12)) {
    lost_ = false;
    return true;
  }
  if (options_.preferBgra && SetType(gfx::FORMAT_B8G8R8A8_UNORM)) return true;
  if (SetType(gfx::FORMAT_YUY2)) {
    lost_ = false;
    return true;
  }
  // No accepted format: the reader is not usable, so reads return false.
  reader_.reset();
  return false;
}

namespace {

void TellFailedAttempt(gfx::Format format, HRESULT hr) {
  // A timeout gets its own message, naming how many seconds the camera had to send a picture. Any
  // other failure prints the error text that SetType has just recorded.
  if (hr == capture::kCaptureTimeout) {
    platform::ConsolePrint("[!] 摄像头 %u 秒内没有送来 %s 画面\n", capture::kCaptureStartTimeoutSeconds, capture::FormatName(format));
    return;
  }
  platform::ConsolePrint("[!] 摄像头不能输出 %s：%s\n", capture::FormatName(format), LastCaptureError().c_str());
}

}  // namespace

bool GstCameraSource::SetType(gfx::Format format) {
  // The format is requested at the size and rate in info_. info_.format changes only on success,
  // so GetInfo always reports the format last accepted.
  HRESULT hr = reader_->SetOutputType(format, info_.width, info_.height, info_.fpsNum, info_.fpsDen);
  if (hr != S_OK) {
    SetLastCaptureError(format == gfx::FORMAT_NV12 ? "MF05 SetType NV12" : "MF06 SetType YUY2", hr);
    if (options_.tellFormatAttempts) TellFailedAttempt(format, hr);
    return false;
  }
  info_.format = format;
  return true;
}

void GstCameraSource::Close() { reader_.reset(); }

bool GstCameraSource::ReadFrame(FrameRecord& record) {
  // A closed source, or one whose Open failed, has no reader. It returns false without being
  // marked lost.
  if (!reader_) return false;
  uint32_t flags = 0;
  const capture::CaptureSample* sample = nullptr;
  if (reader_->ReadSample(&flags, &sample) != S_OK) {
    lost_ = true;
    return false;
  }
  if (flags & capture::kCaptureTypeChanged) {
    // This read yields no frame. When the new format cannot be set, frames
    // stop and the frame loop's stall check takes over; a stream that
    // changes on every frame never delivers one and counts as lost here.
    SetType(gfx::FORMAT_NV12);
    if (++restartsWithoutFrame_ >= kMaxRestartsWithoutFrame) {
      diag::AppLogWrite("摄像头画面格式不断变化：连续 %d 次重启没有一帧，按断开处理", restartsWithoutFrame_);
      lost_ = true;
    }
    return false;
  }
  // A null sample counts as no frame, but Refill still runs.
  const bool uploaded = sample && UploadSample(*sample, record);
  // The textures of frames the reader let go of since are free again.
  lent_->Refill();
  if (!uploaded) return false;
  restartsWithoutFrame_ = 0;
  record.format = info_.format;
  record.timestamp = sample->timestamp;
  // frames_ is never reset by Open, so sequence numbers go on across Close and Reopen.
  record.sequence = ++frames_;
  return true;
}

bool GstCameraSource::UploadSample(const capture::CaptureSample& sample, FrameRecord& record) {
  // The sample's first plane address is matched against the lent mappings. If the sample was
  // decoded into one of them, that texture becomes the frame with no copy.
  if (gfx::Ref<gfx::Texture2D> decoded = lent_->Take(sample.plane[0], sample.width, sample.height)) {
    record.texture = std::move(decoded);
    return true;
  }
  const gfx::Format format = sample.format;
  // The frame texture is reused while the size and format stay the same, so every such frame
  // overwrites the same texture.
  if (!texture_ || texture_->Desc().width != sample.width || texture_->Desc().height != sample.height ||
      texture_->Desc().format != format) {
    gfx::TextureDesc desc;
    desc.width = sample.width;
    desc.height = sample.height;
    desc.format = format;
    desc.bindFlags = gfx::BIND_SHADER_RESOURCE;
    texture_.reset();
    if (FAILED(device_->CreateTexture2D(desc, nullptr, &texture_))) return false;
  }
  const uint8_t* data = sample.plane[0];
  uint32_t pitch = sample.pitch[0];
  const size_t lumaBytes = static_cast<size_t>(pitch) * sample.height;
  // The upload takes one pointer and one pitch, so NV12 chroma must start right after the luma
  // rows and share their pitch. Otherwise both planes are repacked at pitch = width. For example,
  // at 320x240 packed_ holds 320*240*3/2 = 115200 bytes: 240 luma rows, then 120 chroma rows.
  if (format == gfx::FORMAT_NV12 && (sample.plane[1] != data + lumaBytes || sample.pitch[1] != pitch)) {
    // The texture takes the chroma rows right after the luma rows.
    pitch = sample.width;
    packed_.resize(static_cast<size_t>(pitch) * sample.height * 3 / 2);
    for (uint32_t r = 0; r < sample.height; ++r)
      std::memcpy(&packed_[static_cast<size_t>(r) * pitch], sample.plane[0] + static_cast<size_t>(r) * sample.pitch[0],
                  pitch);
    for (uint32_t r = 0; r < sample.height / 2; ++r)
      std::memcpy(&packed_[static_cast<size_t>(sample.height + r) * pitch],
                  sample.plane[1] + static_cast<size_t>(r) * sample.pitch[1], pitch);
    data = packed_.data();
  }
  context_->UpdateSubresource(texture_.get(), 0, data, pitch);
  // The record shares texture_. A later frame of the same size and format writes into this same
  // texture.
  record.texture = texture_;
  return true;
}

CameraInfo GstCameraSource::GetInfo() { return info_; }

bool GstCameraSource::IsLost() { return lost_; }

bool GstCameraSource::Reopen() {
  Close();
  // The last info is reused, with its size, rate and last set format. Open then picks the format
  // again.
  CameraInfo info = info_;
  return Open(info);
}

}  // namespace scene
