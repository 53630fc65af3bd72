// A JPEG decoder for the camera reader that writes BGRA straight from
// libjpeg-turbo, colour conversion included, so that an MJPEG camera's
// frames need no second conversion pass before they reach the filter.
#pragma once

// The element's factory name.
inline constexpr char kJpegToBgraDecoderName[] = "velorajpegdec";

// Registers the element with GStreamer (once per process) at a rank below
// the stock JPEG decoder, so that only a reader that asks for it gets it.
// False when it cannot be registered.
bool RegisterJpegToBgraDecoder();
