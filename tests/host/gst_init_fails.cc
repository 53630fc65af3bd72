// Loaded with LD_PRELOAD into Velora: GStreamer's initialisation fails, as it
// does on a machine where the media framework cannot run.
extern "C" int gst_init_check(int*, char***, void**) { return 0; }
