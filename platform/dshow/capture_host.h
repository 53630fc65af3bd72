// What a capturing application needs to host a camera filter: find the video
// input devices in the registry, create one by CLSID, and an input pin of its
// own (capture_pin.h) that accepts a connection and receives samples.
#pragma once

#include <string>
#include <vector>

#include "platform/dshow/capture_pin.h"
#include "platform/dshow/dshow.h"

struct VideoInputDevice {
  std::string friendlyName;
  CLSID clsid;
};

// The entries under the video input device category, in key order; entries
// without a readable FriendlyName or CLSID are left out.
std::vector<VideoInputDevice> EnumerateVideoInputDevices();

HRESULT CreateFilterByClsid(const CLSID& clsid, IBaseFilter** filter);
