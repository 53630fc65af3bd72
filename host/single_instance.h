// One Velora per user: a second one would share the first one's frame bus
// and data folder. The lock file lies in the data folder.
#pragma once

#include "platform/instance_lock.h"

namespace host {

// Takes the lock. When another Velora holds it: prints one line with that
// Velora's console, opens the console in the browser (unless BEAUTY_NOOPEN)
// and returns false. A lock file that cannot be opened does not stop Velora.
bool ClaimSingleInstance(platform::InstanceLock* lock);

}  // namespace host
