// How GStreamer errors map onto the capture codes (inside the reader layer).
#pragma once

#include <glib.h>

#include "platform/hresult.h"

namespace capture {

// Busy → kCaptureDeviceBusy, permission (EACCES, EPERM) → E_ACCESSDENIED,
// missing device → kCaptureNotFound, a stream that cannot be negotiated or
// linked → kCaptureInvalidMediaType, anything else → E_FAIL. The errno text
// in the debug part counts, because v4l2 reports open failures that way.
HRESULT CaptureCodeForGstError(const GError* error, const char* debug);

}  // namespace capture
