// The PipeWire camera "Velora": one Video/Source node that shows the frame
// bus to any PipeWire client (browsers through the camera portal, OBS,
// GStreamer, V4L2 programs through pw-v4l2). It connects, and reconnects
// after losing the daemon, on its own, and runs until SIGINT or SIGTERM.
#pragma once

#include <string>

namespace pwcam {

struct CameraNodeOptions {
  std::string busName;  // the frame bus to show
};

// Runs the node's loop in the calling thread; the process exit code.
int RunCameraNode(const CameraNodeOptions& options);

}  // namespace pwcam
