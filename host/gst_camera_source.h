// The camera source on the GStreamer reader.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/frame_source.h"

namespace capture {
class CaptureReader;
struct CaptureSample;
}  // namespace capture

namespace scene {

class LentTextures;

class GstCameraSource final : public IFrameSource {
 public:
  // symbolicLink is what Open opens, whatever link the info given to Open
  // names. The device is held for the object's life.
  GstCameraSource(gfx::Ref<gfx::Device> device, gfx::Ref<gfx::DeviceContext> context, std::string symbolicLink,
                  SourceOptions options);
  ~GstCameraSource() override;

  bool Open(const CameraInfo& info) override;
  void Close() override;
  bool ReadFrame(FrameRecord& record) override;
  CameraInfo GetInfo() override;
  bool IsLost() override;
  bool Reopen() override;

 private:
  bool SetType(gfx::Format format);
  // Puts the sample's texture into the record: the texture it was decoded
  // into, or else the frame texture (made anew only when the size or format
  // changes) that the sample is copied into.
  bool UploadSample(const capture::CaptureSample& sample, FrameRecord& record);

  gfx::Ref<gfx::Device> device_;
  gfx::Ref<gfx::DeviceContext> context_;
  gfx::Ref<gfx::Texture2D> texture_;
  // Outlives the reader, whose decoder writes into them.
  std::shared_ptr<LentTextures> lent_;
  std::vector<uint8_t> packed_;  // NV12 planes that the reader did not deliver contiguously
  std::string link_;
  SourceOptions options_;
  CameraInfo info_;
  std::unique_ptr<capture::CaptureReader> reader_;
  uint64_t frames_ = 0;
  int restartsWithoutFrame_ = 0;
  bool lost_ = false;
};

}  // namespace scene
