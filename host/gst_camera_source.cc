#include "host/gst_camera_source.h"

#include <utility>

#include "platform/capture/capture.h"

namespace scene {

GstCameraSource::GstCameraSource(std::string symbolicLink) : link_(std::move(symbolicLink)) {}

GstCameraSource::~GstCameraSource() = default;

bool GstCameraSource::Open(const CameraInfo& info) {
  info_ = info;
  reader_.reset();
  auto reader = std::make_unique<CaptureReader>();
  uint32_t hr = reader->CreateSource(link_);
  if (hr != kCaptureOk) {
    SetLastCaptureError("MF03 MFCreateDeviceSource", hr);
    return false;
  }
  hr = reader->CreateReader();
  if (hr != kCaptureOk) {
    SetLastCaptureError("MF04 CreateSourceReader", hr);
    return false;
  }
  reader_ = std::move(reader);
  if (preferBgra && SetType(kFormatBgra)) return true;
  if (SetType(kFormatNv12)) {
    lost_ = false;
    return true;
  }
  if (preferBgra && SetType(kFormatBgra)) return true;
  if (SetType(kFormatYuy2)) {
    lost_ = false;
    return true;
  }
  // No accepted format: the reader is not usable, so reads return false.
  reader_.reset();
  return false;
}

bool GstCameraSource::SetType(int format) {
  uint32_t hr = reader_->SetOutputType(format, info_.width, info_.height, info_.fpsNum, info_.fpsDen);
  if (hr != kCaptureOk) {
    SetLastCaptureError(format == kFormatNv12 ? "MF05 SetType NV12" : "MF06 SetType YUY2", hr);
    return false;
  }
  info_.format = format;
  return true;
}

void GstCameraSource::Close() { reader_.reset(); }

bool GstCameraSource::ReadFrame(FrameRecord& record) {
  if (!reader_) return false;
  uint32_t flags = 0;
  const CaptureSample* sample = nullptr;
  if (reader_->ReadSample(&flags, &sample) != kCaptureOk) {
    lost_ = true;
    return false;
  }
  if (flags & kCaptureTypeChanged) {
    // A stream that cannot be restarted would never deliver again; counting
    // it as lost lets the frame loop reconnect instead of waiting forever.
    if (!SetType(kFormatNv12)) lost_ = true;
    return false;
  }
  if (!sample) return false;
  UploadSample(*sample, record);
  record.format = info_.format;
  record.timestamp = sample->timestamp;
  record.sequence = ++frames_;
  return true;
}

CameraInfo GstCameraSource::GetInfo() { return info_; }

bool GstCameraSource::IsLost() { return lost_; }

bool GstCameraSource::Reopen() {
  Close();
  CameraInfo info = info_;
  return Open(info);
}

}  // namespace scene
