// The built-in synthetic camera: a skin-toned gradient with moving noise and
// a moving dark shape with sharp edges, so that a beauty filter has skin to
// smooth and edges to keep. Used when no webcam exists.
#pragma once

#include <cstdint>

typedef struct _GstElement GstElement;

namespace capture {

constexpr uint32_t kSyntheticWidth = 1920;
constexpr uint32_t kSyntheticHeight = 1080;
constexpr uint32_t kSyntheticFps = 30;

// Draws frame number `frame` as NV12 (BT.709, limited range) into planes of
// the given pitches. width and height must be even.
void FillSyntheticNv12(uint64_t frame, uint32_t width, uint32_t height, uint8_t* luma, uint32_t lumaPitch,
                       uint8_t* chroma, uint32_t chromaPitch);

// A live source element producing the picture at kSyntheticFps.
GstElement* MakeSyntheticSource();

}  // namespace capture
