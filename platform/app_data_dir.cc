// The data folder rule, the same on every platform; only LocalAppDataDir and
// MakeDir differ (folders.cc, folders_windows.cc).
#include "platform/folders.h"

namespace platform {

std::string AppDataDir() {
  std::string dir = LocalAppDataDir() + kAppDataSubfolder;
  MakeDir(dir);
  return dir;
}

}  // namespace platform
