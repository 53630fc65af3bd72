// The class id of Velora's camera filter: the filter registers and serves
// it, Velora checks its registration.
#pragma once

#include "platform/com/com.h"

constexpr CLSID CLSID_VeloraCamera = {0x7F3A9C10, 0x2B44, 0x4E8A, {0x9D, 0x31, 0x5C, 0x0E, 0x6A, 0x1F, 0x8B, 0x22}};
