// libFuzzer target: params.ini contents through the loader's parser.
#include <cstddef>
#include <cstdint>

#include "settings/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every field starts out of range, so a successful parse that left any field unset or unclamped
  // fails the check below and traps.
  settings::BeautyParams p{-1, -1, -1, -1, -1, -1};
  if (settings::ParseParamsText(reinterpret_cast<const char*>(data), size, &p)) {
    if (p.smooth < 0 || p.smooth > 100 || p.whiten < 0 || p.whiten > 100 || p.ruddy < 0 || p.ruddy > 100 ||
        p.sharpen < 0 || p.sharpen > 100 || (p.on != 0 && p.on != 1) || (p.fill != 0 && p.fill != 1))
      __builtin_trap();
  }
  return 0;
}
