// Cameras from memory, for tests of the frame loop and the reconnect worker
// that need neither GStreamer nor a webcam: scripted frames, a camera that is
// lost or goes quiet after a number of frames.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/frame_source.h"

namespace scene {

// One frame as packed rows of its format (NV12: luma rows, then chroma rows).
struct FakeFrame {
  gfx::Format format = gfx::FORMAT_NV12;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;
};

struct FakeCameraScript {
  std::vector<FakeFrame> frames;  // delivered in turn; the last one repeats
  int loseAfter = -1;             // frames before reads report the camera lost; -1: never
  int stallAfter = -1;            // frames before reads find nothing, not lost; -1: never
  bool opens = true;
  // Frames go into this many textures in turn, as from a camera that
  // decodes into the textures it lends.
  size_t textures = 1;
};

class FakeFrameSource final : public IFrameSource {
 public:
  FakeFrameSource(gfx::Ref<gfx::Device> device, gfx::Ref<gfx::DeviceContext> context, FakeCameraScript script);

  bool Open(const CameraInfo& info) override;
  void Close() override { open_ = false; }
  bool ReadFrame(FrameRecord& record) override;
  CameraInfo GetInfo() override { return info_; }
  bool IsLost() override { return lost_; }
  bool Reopen() override;

 private:
  gfx::Ref<gfx::Device> device_;
  gfx::Ref<gfx::DeviceContext> context_;
  std::vector<gfx::Ref<gfx::Texture2D>> textures_;
  FakeCameraScript script_;
  CameraInfo info_;
  int delivered_ = 0;
  bool open_ = false;
  bool lost_ = false;
};

// Cameras "Fake camera N" with links "fake:N"; every Create makes a fresh
// source from that camera's script.
class FakeCameraProvider final : public ICameraProvider {
 public:
  FakeCameraProvider(gfx::Ref<gfx::Device> device, gfx::Ref<gfx::DeviceContext> context);

  void AddCamera(FakeCameraScript script);
  int created() const;

  std::vector<CameraInfo> Enumerate() override;
  // The options do not matter: a fake delivers its frames' own formats.
  std::unique_ptr<IFrameSource> Create(const std::string& symbolicLink, const SourceOptions& options) override;

 private:
  gfx::Ref<gfx::Device> device_;
  gfx::Ref<gfx::DeviceContext> context_;
  mutable std::mutex mutex_;  // the reconnect worker calls from its thread
  std::vector<FakeCameraScript> scripts_;
  int created_ = 0;
};

// A frame of one colour: BGRA (format 87) or NV12 with the given luma and
// neutral chroma.
FakeFrame SolidFrame(gfx::Format format, uint32_t width, uint32_t height, uint8_t value);

}  // namespace scene
