// What the user is told to do about the operating system's own places: camera
// permission, a camera another program holds, and how to get the virtual
// camera. Every such text lives in the one file of this platform
// (user_hints_linux.cc); the rest of the program's texts are its own.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Advice when the camera could not be opened.
struct CameraHint {
  std::vector<std::string> consoleLines;  // whole lines ("[i] ...\n"), printed in order
  std::string logLine;                    // one log line; empty for none
  std::string reason;                     // the console page's hint, at most kCameraReasonMaxBytes
};

// The console page keeps the reason in 192 bytes with its terminating NUL.
constexpr size_t kCameraReasonMaxBytes = 191;

// The camera at `device` (its node, e.g. /dev/video0) is held by another
// program: names that program when one of the user's own processes has the
// node open.
CameraHint CameraBusyHint(const std::string& device);

// The user may not open the camera at `device`: how to get the right, and
// how to check it.
CameraHint CameraDeniedHint(const std::string& device);

// Bodies of the page's banner rules "no camera" and "virtual camera not
// registered" (plain text; the page escapes it).
std::string NoCameraBannerBody();
std::string VcamMissingBannerBody();

// The registration question, and the lines after it was skipped or failed.
std::string VcamPromptText();
std::string VcamSkippedLine();
std::string VcamFailedLine();

// The camera filter library and the registration program beside Velora.
constexpr char kVcamLibraryFile[] = "glowlens.so";
constexpr char kRegistrationTool[] = "regsvr32";
// The PipeWire camera program beside Velora.
constexpr char kPipeWireCameraTool[] = "velora-pwcam";

// The command line that registers the camera filter beside this program.
std::string VcamRegisterCommand();

}  // namespace platform
