// For test programs of the camera reader under the leak checker. GLib keeps
// its first table of quark names for good when the table grows (readers may
// still hold it), so a program that loads enough GStreamer types has a block
// from GLib's own start-up that nothing refers to. Blocks allocated while
// shared libraries initialise are not ours; telling them apart takes full
// stacks, which these small programs can afford.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
