// A JPEG decoder for the camera reader that writes BGRA straight from
// libjpeg-turbo, colour conversion included, so that an MJPEG camera's
// frames need no second conversion pass before they reach the filter. It
// decodes into memory the reader's client lends when it has some, so that
// no copy follows either.
#pragma once

#include <gst/gst.h>

#include <memory>

#include "platform/capture/capture.h"

// The element's factory name.
inline constexpr char kJpegToBgraDecoderName[] = "velorajpegdec";

// Registers the element with GStreamer (once per process) at a rank below
// the stock JPEG decoder, so that only a reader that asks for it gets it.
// False when it cannot be registered.
bool RegisterJpegToBgraDecoder();

// Frames that the decoder (an element of that factory) decodes from now on
// go into memory that `memory` lends when it has some; null lends nothing.
void LendJpegDecoderFrameMemory(GstElement* decoder, std::shared_ptr<capture::ICaptureFrameMemory> memory);
