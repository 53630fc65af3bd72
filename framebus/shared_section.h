// The per-user POSIX shared-memory object that carries the frame bus. Both
// sides refuse an object owned by another user: the bus carries the user's
// camera picture, and a look-alike object planted by someone else must not
// receive it or feed the filter.
#pragma once

#include <cstdint>
#include <string>

// "/BeautyFrameBus." followed by the effective user id; or, when the
// environment names one with BEAUTY_TEST_FRAMEBUS (a "/name" without further
// slashes), that one, so tests and tools never meet a running Velora's bus.
std::string FrameBusObjectName();

// One mapped view of the whole section plus its descriptor.
struct SharedSection {
  int fd = -1;
  uint8_t* view = nullptr;
  void* mapping = nullptr;  // the section's handle on Windows
};

// Creates the object (mode 0600) or opens the existing one of our own user,
// gives it the section size with its pages reserved, and maps it read-write.
// The object is never unlinked, so a restarted writer reattaches to the
// section that readers still map.
bool CreateSharedSection(const std::string& name, SharedSection* section, std::string* error);

// Opens an existing object of our own user that is at least section-sized
// and maps it read-only.
bool OpenSharedSectionReadOnly(const std::string& name, SharedSection* section, std::string* error);

// Unmaps and closes whatever the section holds; safe on an empty one.
void CloseSharedSection(SharedSection* section);
