// The CPU backend of the GPU layer: a software device whose textures live in
// aligned memory, whose shaders are native twins (twin.h) and whose video
// processor converts with native kernels. Draws and conversions run on a
// small fixed pool of threads.
#pragma once

#include <string>

#include "platform/gfx/gfx.h"

namespace gfx::cpu {

// Row pitches are multiples of this many bytes, so that callers that assume
// tightly packed rows are caught by the tests.
constexpr uint32_t kRowPitchAlign = 64;
constexpr uint32_t kMaxTextureSize = 16384;

HRESULT CreateCpuDevice(const DeviceOptions& options, Ref<Device>* device,
                        Ref<DeviceContext>* context);

}  // namespace gfx::cpu
