// Sanitizer builds of the tests: what shared libraries allocate in their own
// initialisers, before main, is not counted as a leak. GLib's first block of
// quarks is such an allocation: when the quark table grows past it (GStreamer
// with many plugins registered makes it grow), GLib leaves the block behind
// on purpose, for readers that take no lock. Everything allocated from main
// on is counted as before.
#include <sanitizer/lsan_interface.h>

namespace {

void IgnoreLibraryInitialisers() { __lsan_disable(); }

// Executables' initialisers run after those of the libraries they load.
__attribute__((constructor)) void CountFromHereOn() { __lsan_enable(); }

}  // namespace

// The executable's pre-initialisers run before any library's initialiser.
__attribute__((section(".preinit_array"), used)) void (*const kIgnoreLibraryInitialisers)() =
    IgnoreLibraryInitialisers;
