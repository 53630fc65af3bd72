// The CPU backend of the GPU layer: a software device whose textures live in
// aligned memory, whose shaders are native twins (twin.h) and whose video
// processor converts with native kernels. Draws and conversions run on a
// small fixed pool of threads.
#pragma once

#include <string>

#include "platform/gfx/gfx.h"

namespace gfx::cpu {

HRESULT CreateCpuDevice(const DeviceOptions& options, Ref<Device>* device,
                        Ref<DeviceContext>* context);

}  // namespace gfx::cpu
