// The PipeWire node name of Velora's own camera (velora-pwcam). Browsers
// take it as the device id; Velora's camera list leaves it out, so Velora
// never films its own output.
#pragma once

namespace platform {

inline constexpr char kVirtualCameraNodeName[] = "Velora";

}  // namespace platform
