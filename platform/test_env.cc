/*
 * POSIX versions: setenv always overwrites, test folders come from mkdtemp under /tmp, and the
 * process id comes from getpid.
 */
#include "platform/test_env.h"

#include <stdlib.h>
#include <unistd.h>

namespace platform {

void SetTestEnv(const char* name, const char* value) { setenv(name, value, 1); }

void UnsetTestEnv(const char* name) { unsetenv(name); }

std::string MakeTestFolder(const char* prefix) {
  std::string path = std::string("/tmp/") + prefix + "_XXXXXX";
  // mkdtemp rewrites the X's in path's own buffer, so path becomes the created folder's name.
  return mkdtemp(path.data()) ? path : std::string();
}

unsigned long TestProcessId() { return static_cast<unsigned long>(getpid()); }

}  // namespace platform
