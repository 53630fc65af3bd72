#include "platform/module_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace platform {

// The loader knows the module by any address inside it.
std::string ThisModulePath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ThisModulePath), &info) || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  return realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
}

}  // namespace platform
