// Helper process for the settings tests that need a real process end:
//   settings_child exit-after-change   one change, exit 100 ms later
//   settings_child write-loop          writes ever-changing values until killed
//   settings_child three-writes        three changes, each written at once
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "settings/settings_store.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "exit-after-change") == 0) {
    settings::StartParamsSaver();
    std::atexit(settings::FlushParamsOnExit);
    settings::RequestParamsSave({62, 42, 28, 20, 0, 1});
    platform::SleepMs(100);
    return 0;
  }
  if (std::strcmp(argv[1], "three-writes") == 0) {
    for (int i = 0; i < 3; ++i) {
      settings::RequestParamsSave({i, i, i, i, 1, 1});
      settings::WriteParamsFile();
    }
    return 0;
  }
  if (std::strcmp(argv[1], "write-loop") == 0) {
    for (int i = 0;; ++i) {
      settings::RequestParamsSave({i % 101, 100 - i % 101, i % 7, i % 3, i & 1, (i >> 1) & 1});
      settings::WriteParamsFile();
    }
  }
  return 2;
}
