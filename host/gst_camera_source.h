// The camera source on the GStreamer reader.
#pragma once

#include <memory>
#include <string>

#include "host/frame_source.h"

class CaptureReader;

namespace scene {

class GstCameraSource final : public IFrameSource {
 public:
  // symbolicLink is what Open opens, whatever link the info given to Open names.
  explicit GstCameraSource(std::string symbolicLink);
  ~GstCameraSource() override;

  bool Open(const CameraInfo& info) override;
  void Close() override;
  bool ReadFrame(FrameRecord& record) override;
  CameraInfo GetInfo() override;
  bool IsLost() override;
  bool Reopen() override;

 private:
  bool SetType(int format);

  std::string link_;
  CameraInfo info_;
  std::unique_ptr<CaptureReader> reader_;
  uint64_t frames_ = 0;
  bool lost_ = false;
};

}  // namespace scene
