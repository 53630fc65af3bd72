/*
 * Draws a face-like NV12 test picture and serves it from an appsrc that behaves like a live
 * camera. FillSyntheticNv12 writes skin-toned luma with darker sides and table noise, paints a
 * dark ellipse that circles the centre, then writes interleaved chroma at half resolution.
 * MakeSyntheticSource gives the appsrc a three-buffer pool and a Synthetic state object. Each
 * need-data callback waits until the next frame is due, fills a pool buffer and pushes it. The
 * appsrc deletes the state object when it lets go of its callbacks.
 */
#include "platform/capture/synthetic.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>

namespace capture {

namespace {

// A power of two, so a noise index wraps with a mask instead of a modulo.
constexpr uint32_t kNoiseTableSize = 1u << 16;
constexpr int kNoiseAmplitude = 9;
constexpr int kShadeDepth = 14;              // luma lost towards the left and right edges
constexpr uint32_t kShapeOrbitFrames = 150;  // one turn of the shape every 5 s
constexpr uint32_t kPoolBuffers = 3;

struct Ycc {
  int y, cb, cr;
};

// BT.709, limited range: what every NV12 producer of the program uses.
Ycc RgbToYcc(double r, double g, double b) {
  // Cb and Cr come out within ±127.5 and are scaled by 224/255 around 128. For example, white
  // (255,255,255) gives Y 235, Cb 128, Cr 128, and black gives Y 16.
  double lum = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  double cb = (b - lum) / 1.8556;
  double cr = (r - lum) / 1.5748;
  return {static_cast<int>(std::lround(16 + 219 * lum / 255)), static_cast<int>(std::lround(128 + 224 * cb / 255)),
          static_cast<int>(std::lround(128 + 224 * cr / 255))};
}

const std::array<int8_t, kNoiseTableSize>& NoiseTable() {
  static const std::array<int8_t, kNoiseTableSize> table = [] {
    std::array<int8_t, kNoiseTableSize> t{};
    // A fixed seed, so every run and every source draws the same noise. Each step is a linear
    // congruential step, and the top 8 bits taken modulo 19 give values from -9 to 9.
    uint32_t s = 0x9E3779B9u;
    for (auto& v : t) {
      s = s * 1664525u + 1013904223u;
      v = static_cast<int8_t>(static_cast<int>((s >> 24) % (2 * kNoiseAmplitude + 1)) - kNoiseAmplitude);
    }
    return t;
  }();
  return table;
}

uint8_t Clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Skin tone from a light top to a darker bottom.
Ycc SkinAtRow(uint32_t y, uint32_t height) {
  // t runs from 0 on the top row towards 1 on the bottom row.
  double t = static_cast<double>(y) / height;
  return RgbToYcc(238 - 40 * t, 196 - 52 * t, 172 - 50 * t);
}

struct Shape {
  int64_t cx, cy, rx, ry;
  bool Contains(int64_t x, int64_t y) const {
    int64_t dx = x - cx, dy = y - cy;
    // The ellipse test (dx/rx)² + (dy/ry)² ≤ 1, multiplied through by rx²·ry² so it needs no
    // division.
    return dx * dx * ry * ry + dy * dy * rx * rx <= rx * rx * ry * ry;
  }
};

Shape ShapeAt(uint64_t frame, uint32_t width, uint32_t height) {
  // The centre travels round the picture's centre at a quarter of the width and height. Both radii
  // are held at 1 or more, so a tiny picture still has a shape.
  double a = 2 * M_PI * static_cast<double>(frame % kShapeOrbitFrames) / kShapeOrbitFrames;
  return {static_cast<int64_t>(width / 2 + width / 4 * std::cos(a)),
          static_cast<int64_t>(height / 2 + height / 4 * std::sin(a)), std::max<int64_t>(width / 10, 1),
          std::max<int64_t>(height / 8, 1)};
}

}  // namespace

void FillSyntheticNv12(uint64_t frame, uint32_t width, uint32_t height, uint8_t* luma, uint32_t lumaPitch,
                       uint8_t* chroma, uint32_t chromaPitch) {
  const auto& noise = NoiseTable();
  const Ycc dark = RgbToYcc(70, 45, 35);
  const Shape shape = ShapeAt(frame, width, height);
  const int64_t half = width / 2;
  // Fixed-point factor of the side shading: depth · (dx / half)².
  const uint64_t shadeScale = (static_cast<uint64_t>(kShadeDepth) << 32) / static_cast<uint64_t>(half * half);
  for (uint32_t y = 0; y < height; ++y) {
    const int base = SkinAtRow(y, height).y;
    // The offset moves with both the row and the frame, so the noise changes from frame to frame.
    const uint32_t offset = static_cast<uint32_t>(y * 613u + frame * 2731u);
    uint8_t* row = luma + static_cast<size_t>(y) * lumaPitch;
    for (uint32_t x = 0; x < width; ++x) {
      int64_t dx = static_cast<int64_t>(x) - half;
      int shade = static_cast<int>((static_cast<uint64_t>(dx * dx) * shadeScale) >> 32);
      row[x] = Clamp8(base - shade + noise[(offset + x) & (kNoiseTableSize - 1)]);
    }
    // Rows outside the shape, clamped to the picture, skip the shape pass.
    const int64_t top = std::max<int64_t>(shape.cy - shape.ry, 0);
    const int64_t bottom = std::min<int64_t>(shape.cy + shape.ry, height - 1);
    if (y < top || y > bottom) continue;
    for (int64_t x = std::max<int64_t>(shape.cx - shape.rx, 0); x <= std::min<int64_t>(shape.cx + shape.rx, width - 1);
         ++x) {
      // Inside the shape the noise is cut to a third, so the dark area stays flat.
      if (shape.Contains(x, y)) row[x] = Clamp8(dark.y + noise[(offset + x) & (kNoiseTableSize - 1)] / 3);
    }
  }
  for (uint32_t y = 0; y < height / 2; ++y) {
    // Chroma row y covers luma rows 2y and 2y+1 and takes its skin tone from row 2y. Each Cb, Cr
    // pair sits at bytes 2x and 2x+1.
    const Ycc skin = SkinAtRow(2 * y, height);
    uint8_t* row = chroma + static_cast<size_t>(y) * chromaPitch;
    for (uint32_t x = 0; x < width / 2; ++x) {
      bool inShape = shape.Contains(2 * x, 2 * y);
      row[2 * x] = static_cast<uint8_t>(inShape ? dark.cb : skin.cb);
      row[2 * x + 1] = static_cast<uint8_t>(inShape ? dark.cr : skin.cr);
    }
  }
}

namespace {

// One full luma plane plus a chroma plane half its size.
constexpr uint32_t kSyntheticFrameBytes = kSyntheticWidth * kSyntheticHeight * 3 / 2;

// State of one synthetic source, owned by its appsrc.
struct Synthetic {
  GstBufferPool* pool = nullptr;
  uint64_t frame = 0;
  std::chrono::steady_clock::time_point next{};

  ~Synthetic() {
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
  }

  // Holds the streaming thread until the frame is due, like a camera does;
  // after a stall it restarts the schedule instead of bursting to catch up.
  void WaitForFrameTime() {
    constexpr auto kPeriod = std::chrono::nanoseconds(1000000000 / kSyntheticFps);
    auto now = std::chrono::steady_clock::now();
    // On the first call (next still zero), or when more than one period late, the schedule
    // restarts from now instead of pushing a burst of frames.
    if (next.time_since_epoch().count() == 0 || now - next > kPeriod) next = now;
    std::this_thread::sleep_until(next);
    next += kPeriod;
  }
};

GstCaps* SyntheticCaps() {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT,
                             static_cast<int>(kSyntheticWidth), "height", G_TYPE_INT,
                             static_cast<int>(kSyntheticHeight), "framerate", GST_TYPE_FRACTION,
                             static_cast<int>(kSyntheticFps), 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
                             "colorimetry", G_TYPE_STRING, "bt709", nullptr);
}

void PushNextFrame(GstAppSrc* src, guint, gpointer user) {
  auto* s = static_cast<Synthetic*>(user);
  s->WaitForFrameTime();
  GstBuffer* buffer = nullptr;
  // When the pool gives no buffer, no frame is pushed on this call.
  if (gst_buffer_pool_acquire_buffer(s->pool, &buffer, nullptr) != GST_FLOW_OK) return;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    uint8_t* luma = map.data;
    // The chroma plane starts right after the luma plane, and both have a pitch of one width.
    FillSyntheticNv12(s->frame++, kSyntheticWidth, kSyntheticHeight, luma, kSyntheticWidth,
                      luma + kSyntheticWidth * kSyntheticHeight, kSyntheticWidth);
    gst_buffer_unmap(buffer, &map);
  }
  // Only the duration is set here; appsrc's do-timestamp stamps each buffer on arrival.
  GST_BUFFER_DURATION(buffer) = GST_SECOND / kSyntheticFps;
  gst_app_src_push_buffer(src, buffer);
}

void DeleteSynthetic(gpointer user) { delete static_cast<Synthetic*>(user); }

}  // namespace

GstElement* MakeSyntheticSource() {
  GstElement* element = gst_element_factory_make("appsrc", nullptr);
  if (!element) return nullptr;
  GstCaps* caps = SyntheticCaps();
  auto* s = new Synthetic;
  s->pool = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(s->pool);
  // Three buffers at least and no upper limit (0).
  gst_buffer_pool_config_set_params(config, caps, kSyntheticFrameBytes, kPoolBuffers, 0);
  gst_buffer_pool_set_config(s->pool, config);
  gst_buffer_pool_set_active(s->pool, TRUE);
  // Live and stamped on arrival, like a camera; a short queue so that frames
  // are never older than a frame or two.
  g_object_set(element, "caps", caps, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME,
               "max-buffers", static_cast<guint64>(2), "block", FALSE, nullptr);
  gst_caps_unref(caps);
  GstAppSrcCallbacks callbacks{};
  callbacks.need_data = PushNextFrame;
  // DeleteSynthetic is the destroy notify, so the appsrc owns s. Its destructor deactivates the
  // pool before dropping it.
  gst_app_src_set_callbacks(GST_APP_SRC(element), &callbacks, s, DeleteSynthetic);
  return element;
}

}  // namespace capture
