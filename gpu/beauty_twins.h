// The beauty shader's entry points as native twins for the CPU device.
#pragma once

namespace gpu {

// Registers VSFull, PSDown, PSBlurH, PSBlurV and PSComp with the GPU layer.
// Safe to call more than once; must precede the creation of the shaders.
void RegisterBeautyTwins();

}  // namespace gpu
