#include "filter/module.h"

#include <cstdlib>
#include <cstring>

#include "framebus/shared_section.h"

std::atomic<int32_t> gLiveObjects{0};
std::atomic<int32_t> gServerLocks{0};

namespace {
constexpr size_t kMaxTestBusNameChars = 200;
}

std::string StreamBusObjectName() {
  const char* test = std::getenv("BEAUTY_TEST_FRAMEBUS");
  if (test && test[0] == '/' && std::strchr(test + 1, '/') == nullptr && test[1] != '\0' &&
      std::strlen(test) <= kMaxTestBusNameChars)
    return test;
  return FrameBusObjectName();
}
