#include "console/preview.h"

#include <turbojpeg.h>

#include <cstdio>
#include <cstring>

#include "platform/clock.h"

namespace console {

namespace {

// Below 0 gives 0, above 1 gives 255, else v * 255 + 0.5 truncated; written
// branch-free (clamping first gives the same bytes) so the loop vectorises.
uint8_t ToByte(float v) {
  v = v < 0.0f ? 0.0f : v;
  v = v > 1.0f ? 1.0f : v;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

// Every term of the conversion that depends on one input alone, computed
// exactly as the per-pixel formula would (same single-precision operations),
// so the lookup gives the same bytes without a division per pixel.
struct ChromaTables {
  float luma[4 * 255 + 1];  // by the sum of the four luma samples
  float blueFromCb[256], greenFromCb[256], greenFromCr[256], redFromCr[256];
};

const ChromaTables& GetChromaTables() {
  static const ChromaTables tables = [] {
    ChromaTables t{};
    for (int sum = 0; sum <= 4 * 255; ++sum) t.luma[sum] = (static_cast<float>(sum) * 0.25f - 16.0f) / 219.0f;
    for (int c = 0; c < 256; ++c) {
      const float chroma = (static_cast<float>(c) - 128.0f) / 224.0f;
      t.blueFromCb[c] = 1.8556f * chroma;
      t.greenFromCb[c] = 0.1873f * chroma;
      t.greenFromCr[c] = 0.4681f * chroma;
      t.redFromCr[c] = 1.5748f * chroma;
    }
    return t;
  }();
  return tables;
}

size_t Nv12Bytes(int width, int height) {
  return static_cast<size_t>((static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3u) >> 1);
}

// The self-test picture: grey with white bars at the top, bottom and every
// 32nd column; four colour bands across.
std::vector<uint8_t> BuildSelfTestFrame() {
  const int w = kPreviewSelfTestWidth, h = kPreviewSelfTestHeight;
  std::vector<uint8_t> f(Nv12Bytes(w, h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f[static_cast<size_t>(y) * w + x] = (y < 24 || y >= 336 || x % 32 == 0) ? 235 : 180;
  struct Band { uint8_t u, v; };
  static constexpr Band kBands[] = {{90, 180}, {90, 90}, {180, 90}, {128, 128}};
  uint8_t* uv = f.data() + static_cast<size_t>(w) * h;
  for (int row = 0; row < h / 2; ++row)
    for (int pair = 0; pair < w / 2; ++pair) {
      const Band& b = kBands[pair / 80];
      uv[static_cast<size_t>(row) * w + 2 * pair] = b.u;
      uv[static_cast<size_t>(row) * w + 2 * pair + 1] = b.v;
    }
  return f;
}

}  // namespace

PreviewSlot& GetPreviewSlot() {
  // Never destroyed: the frame loop may still publish while the process exits.
  static PreviewSlot& slot = *new PreviewSlot;
  return slot;
}

void PublishPreviewFrame(const uint8_t* nv12, int width, int height) {
  if (!nv12 || width <= 0 || height <= 0) return;
  PreviewSlot& slot = GetPreviewSlot();
  std::lock_guard<std::mutex> lock(slot.lock);
  const size_t n = Nv12Bytes(width, height);
  slot.bytes.resize(n);
  std::memcpy(slot.bytes.data(), nv12, n);
  slot.width = width;
  slot.height = height;
  ++slot.frameNumber;
  slot.publishMs.store(platform::TickMs());
}

std::shared_ptr<const std::string> PreviewJpeg() {
  PreviewSlot& slot = GetPreviewSlot();
  // Buffers kept by the encoding thread from one frame to the next.
  thread_local std::vector<uint8_t> nv12, bgra, jpeg;
  {
    std::lock_guard<std::mutex> lock(slot.lock);
    if (slot.jpeg && slot.jpegFrame == slot.frameNumber) return slot.jpeg;
  }
  int w = 0, h = 0, ow = 0, oh = 0;
  uint64_t frame = 0;
  if (!CopyPreviewFrame(&nv12, &w, &h, &frame)) return nullptr;
  if (!Nv12ToBgraHalf(nv12.data(), w, h, &bgra, &ow, &oh) || !EncodeJpeg(bgra.data(), ow, oh, &jpeg)) return nullptr;
  auto encoded = std::make_shared<const std::string>(jpeg.begin(), jpeg.end());
  std::lock_guard<std::mutex> lock(slot.lock);
  if (frame > slot.jpegFrame) {
    slot.jpeg = encoded;
    slot.jpegFrame = frame;
  }
  return encoded;
}

bool CopyPreviewFrame(std::vector<uint8_t>* nv12, int* width, int* height, uint64_t* frameNumber) {
  PreviewSlot& slot = GetPreviewSlot();
  std::lock_guard<std::mutex> lock(slot.lock);
  if (slot.bytes.empty()) return false;
  nv12->assign(slot.bytes.begin(), slot.bytes.end());
  *width = slot.width;
  *height = slot.height;
  if (frameNumber) *frameNumber = slot.frameNumber;
  return true;
}

bool Nv12ToBgraHalf(const uint8_t* nv12, int width, int height, std::vector<uint8_t>* bgra, int* outWidth,
                    int* outHeight) {
  const ChromaTables& t = GetChromaTables();
  const int ow = width / 2, oh = height / 2;
  *outWidth = ow;
  *outHeight = oh;
  bgra->resize(static_cast<size_t>(ow) * oh * 4);
  const size_t stride = static_cast<size_t>(width);
  const uint8_t* uvPlane = nv12 + stride * height;
  for (int y = 0; y < oh; ++y) {
    const uint8_t* row0 = nv12 + stride * (2 * y);
    const uint8_t* row1 = row0 + stride;
    const uint8_t* uv = uvPlane + stride * y;
    uint8_t* out = bgra->data() + static_cast<size_t>(y) * ow * 4;
    for (int x = 0; x < ow; ++x) {
      const float yn = t.luma[row0[2 * x] + row0[2 * x + 1] + row1[2 * x] + row1[2 * x + 1]];
      const uint8_t u = uv[2 * x], v = uv[2 * x + 1];
      out[4 * x + 0] = ToByte(yn + t.blueFromCb[u]);
      out[4 * x + 1] = ToByte(yn - t.greenFromCb[u] - t.greenFromCr[v]);
      out[4 * x + 2] = ToByte(yn + t.redFromCr[v]);
      out[4 * x + 3] = 255;
    }
  }
  return true;
}

bool EncodeJpeg(const uint8_t* bgra, int width, int height, std::vector<uint8_t>* jpeg) {
  if (!bgra || width <= 0 || height <= 0) return false;
  tjhandle encoder = tjInitCompress();
  if (!encoder) return false;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool ok = tjCompress2(encoder, bgra, width, width * 4, height, TJPF_BGRA, &out, &size, TJSAMP_420,
                              kPreviewJpegQuality, 0) == 0;
  if (ok) jpeg->assign(out, out + size);
  tjFree(out);
  tjDestroy(encoder);
  return ok && size > 0;
}

bool RunPreviewSelfTest(const std::string& path) {
  const std::vector<uint8_t> frame = BuildSelfTestFrame();
  std::vector<uint8_t> bgra, jpeg;
  int w = 0, h = 0;
  if (!Nv12ToBgraHalf(frame.data(), kPreviewSelfTestWidth, kPreviewSelfTestHeight, &bgra, &w, &h)) return false;
  if (!EncodeJpeg(bgra.data(), w, h, &jpeg)) return false;
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return false;
  // A short write (disk full) is a failure too: a truncated picture is no pass.
  const bool written = std::fwrite(jpeg.data(), 1, jpeg.size(), f) == jpeg.size();
  return (std::fclose(f) == 0) && written;
}

}  // namespace console
