// Velora's side of the PipeWire camera: starts velora-pwcam (the program
// next to Velora) unless one runs already, and tells whether its node is
// present. velora-pwcam outlives Velora, so a call keeps its camera when
// Velora restarts; it is started in a session of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace pwcam {

struct VirtualCameraStatus {
  bool present = false;
  std::string reason;  // why not, when not present
};

// Starts velora-pwcam when none runs (not with the BEAUTY_NOPWCAM switch),
// waits briefly for its first report and prints one line with the result.
VirtualCameraStatus StartVirtualCamera();

// Now: a velora-pwcam runs and its node is published.
VirtualCameraStatus VirtualCameraState();

// Keeps *present (1 or 0) up to date once a second from a thread of its own
// for the rest of the process.
void WatchVirtualCamera(std::atomic<int32_t>* present);

}  // namespace pwcam
