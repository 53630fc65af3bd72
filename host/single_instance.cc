/*
 * Claims the per-user lock file and, when another Velora holds it, points the user at that one's
 * console.
 */
#include "host/single_instance.h"

#include "console/browser_opener.h"
#include "diag/applog.h"
#include "platform/console.h"
#include "platform/folders.h"

namespace host {

namespace {

constexpr char kLockFile[] = "/Velora.lock";

}  // namespace

bool ClaimSingleInstance(platform::InstanceLock* lock) {
  if (lock->Acquire(platform::AppDataDir() + kLockFile)) return true;
  // Any other failure to lock is logged, and start-up goes on without the lock.
  if (!lock->HeldElsewhere()) {
    diag::AppLogWrite("单实例锁不可用：%s", lock->LastError().c_str());
    return true;
  }
  const int port = lock->HolderRecord();
  // A port of 0 or less means the holder has not recorded a bound console.
  if (port > 0) {
    platform::ConsolePrint("[!] Velora 已在运行，控制台：http://127.0.0.1:%d/\n", port);
    console::OpenConsoleInBrowser(port);
  } else {
    platform::ConsolePrint("[!] Velora 已在运行（它的控制台还没有打开）\n");
  }
  return false;
}

}  // namespace host
