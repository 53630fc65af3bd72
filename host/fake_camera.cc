/*
 * Scripted in-memory cameras for tests. FakeCameraProvider keeps a list of scripts under a mutex
 * and lists them as cameras whose links are the prefix plus the index; each Create copies the
 * chosen script into a new FakeFrameSource. On each ReadFrame the source uploads the next scripted
 * frame into a texture, repeating the last one, and stops delivering once the lose or stall count
 * is reached. Losing sets IsLost, while stalling only makes reads return false. SolidFrame builds
 * single-colour frames for scripts.
 */
#include "host/fake_camera.h"

#include <algorithm>
#include <utility>

namespace scene {

namespace {
constexpr char kFakeLinkPrefix[] = "fake:";
constexpr int64_t kFakeFrameTime = 333333;  // 100-ns units at 30 fps
}  // namespace

FakeFrameSource::FakeFrameSource(gfx::Ref<gfx::Device> device, gfx::Ref<gfx::DeviceContext> context,
                                 FakeCameraScript script)
    : device_(std::move(device)), context_(std::move(context)), script_(std::move(script)) {}

bool FakeFrameSource::Open(const CameraInfo& info) {
  info_ = info;
  // A script without frames never opens, so ReadFrame can always index a frame.
  open_ = script_.opens && !script_.frames.empty();
  // The reported format follows the first frame, whatever the caller passed in.
  if (open_) info_.format = script_.frames.front().format;
  return open_;
}

// Close only clears open_, so delivered_ and lost_ survive a Reopen: a source past its lose count
// is lost again on the next read.
bool FakeFrameSource::Reopen() {
  Close();
  return Open(info_);
}

bool FakeFrameSource::ReadFrame(FrameRecord& record) {
  if (!open_) return false;
  // Example: loseAfter 2 delivers frames 1 and 2, then every read sets lost_. The lose check comes
  // before the stall check, so equal counts report lost.
  if (script_.loseAfter >= 0 && delivered_ >= script_.loseAfter) {
    lost_ = true;
    return false;
  }
  if (script_.stallAfter >= 0 && delivered_ >= script_.stallAfter) return false;
  // The index clamps at the last frame, which then repeats.
  const FakeFrame& f = script_.frames[std::min<size_t>(static_cast<size_t>(delivered_), script_.frames.size() - 1)];
  const gfx::Format format = f.format;
  // At least one texture is kept, even if the script asks for zero.
  textures_.resize(std::max<size_t>(script_.textures, 1));
  // Frames rotate through the textures: with 3 textures, frame k goes into texture k mod 3.
  gfx::Ref<gfx::Texture2D>& texture = textures_[static_cast<size_t>(delivered_) % textures_.size()];
  // A texture is recreated only when the frame's size or format differs from what it holds.
  if (!texture || texture->Desc().width != f.width || texture->Desc().height != f.height ||
      texture->Desc().format != format) {
    gfx::TextureDesc desc;
    desc.width = f.width;
    desc.height = f.height;
    desc.format = format;
    desc.bindFlags = gfx::BIND_SHADER_RESOURCE;
    texture.reset();
    if (FAILED(device_->CreateTexture2D(desc, nullptr, &texture))) return false;
  }
  // The row pitch is the width times the format's BytesPerTexel, matching the packed rows
  // FakeFrame holds.
  context_->UpdateSubresource(texture.get(), 0, f.bytes.data(), f.width * gfx::BytesPerTexel(format));
  record.texture = texture;
  record.format = f.format;
  // The timestamp uses delivered_ before the increment, so the first frame is at 0 and the second
  // at 333333; the sequence starts at 1.
  record.timestamp = delivered_ * kFakeFrameTime;
  record.sequence = static_cast<uint64_t>(++delivered_);
  return true;
}

FakeCameraProvider::FakeCameraProvider(gfx::Ref<gfx::Device> device, gfx::Ref<gfx::DeviceContext> context)
    : device_(std::move(device)), context_(std::move(context)) {}

void FakeCameraProvider::AddCamera(FakeCameraScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.push_back(std::move(script));
}

int FakeCameraProvider::created() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return created_;
}

std::vector<CameraInfo> FakeCameraProvider::Enumerate() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CameraInfo> list;
  for (size_t i = 0; i < scripts_.size(); ++i) {
    CameraInfo info;
    info.name = "Fake camera " + std::to_string(i + 1);
    info.symbolicLink = kFakeLinkPrefix + std::to_string(i);
    list.push_back(std::move(info));
  }
  return list;
}

std::unique_ptr<IFrameSource> FakeCameraProvider::Create(const std::string& symbolicLink, const SourceOptions&) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string prefix = kFakeLinkPrefix;
  if (symbolicLink.compare(0, prefix.size(), prefix) != 0) return nullptr;
  // The suffix is read with stoul, which throws if it does not start with a number; an index past
  // the list gives null.
  const size_t index = std::stoul(symbolicLink.substr(prefix.size()));
  if (index >= scripts_.size()) return nullptr;
  ++created_;
  // The script is copied, so each new source counts its frames from zero; created_ counts only
  // successful Creates.
  return std::make_unique<FakeFrameSource>(device_, context_, scripts_[index]);
}

FakeFrame SolidFrame(gfx::Format format, uint32_t width, uint32_t height, uint8_t value) {
  FakeFrame f;
  f.format = format;
  f.width = width;
  f.height = height;
  if (format == gfx::FORMAT_NV12) {
    // NV12 is width*height luma bytes followed by half as many chroma bytes at neutral 128.
    // Example 4x2: 12 bytes, the first 8 set to value and the last 4 to 128.
    f.bytes.assign(static_cast<size_t>(width) * height * 3 / 2, 128);
    std::fill(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(width) * height, value);
  } else {
    // Every other format is filled as 4 bytes per pixel, each byte equal to value.
    f.bytes.assign(static_cast<size_t>(width) * height * 4, value);
  }
  return f;
}

}  // namespace scene
