// The per-user shared-memory object that carries the frame bus. Both
// sides refuse an object owned by another user: the bus carries the user's
// camera picture, and a look-alike object planted by someone else must not
// receive it or feed the filter.
#pragma once

#include <cstdint>
#include <string>

namespace framebus {

// Where the bus lives, for the writer and every reader alike: with
// XDG_RUNTIME_DIR set (a per-user, mode 0700 memory file system), the file
// "BeautyFrameBus." + the effective user id there, a folder in which no
// other user can take the name first; otherwise the POSIX shared-memory
// object "/BeautyFrameBus." + the user id (/dev/shm/BeautyFrameBus.1000).
// When the environment names one with BEAUTY_TEST_FRAMEBUS (a "/name"
// without further slashes), that shared-memory object instead, so tests and
// tools never meet a running Velora's bus.
std::string FrameBusObjectName();

// One mapped view of the whole section plus its descriptor.
struct SharedSection {
  int fd = -1;
  uint8_t* view = nullptr;
  std::string name;
  void* mapping = nullptr;  // the section's handle on Windows
};

// Creates the object (mode 0600, never through a link) or opens the
// existing one of our own user, gives it the section size with its pages
// reserved, and maps it read-write. name is a shared-memory name ("/name")
// or a file path. The object is never unlinked, so a restarted writer
// reattaches to the section that readers still map. Failures say why in
// *error, naming the other user when someone else holds the name.
bool CreateSharedSection(const std::string& name, SharedSection* section, std::string* error);

// Gives a created section its full size back when another process has
// shrunk the object; *restored tells whether it had to. The mapping stays
// valid: the pages that were cut away come back as zeros.
bool RestoreSharedSectionSize(SharedSection* section, bool* restored, std::string* error);

// Opens an existing object of our own user that is at least section-sized
// and maps it read-only.
bool OpenSharedSectionReadOnly(const std::string& name, SharedSection* section, std::string* error);

// Unmaps and closes whatever the section holds; safe on an empty one.
void CloseSharedSection(SharedSection* section);

// Removes the object's name, for tests that leave nothing behind. On
// Windows there is nothing to remove: a section goes with its last handle.
void RemoveSharedSection(const std::string& name);

}  // namespace framebus
