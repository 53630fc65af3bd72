// Reads 1920×1080 NV12 frames from live test sources through the camera
// source and prints frames per second and CPU time per frame: for the whole
// process (source, conversion, reader threads) and for the reading thread
// (ReadFrame with its copy into the frame record).
//
//   capture_bench [seconds per source]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/frame_source.h"
#include "platform/clock.h"

namespace {

constexpr double kDefaultSeconds = 5;
constexpr uint32_t kWidth = 1920, kHeight = 1080;

// Sums user and system time from getrusage, seconds plus microseconds; `who` picks the whole
// process (RUSAGE_SELF) or the calling thread only (RUSAGE_THREAD).
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// `label` heads the printed row; `link` is passed as is to CreateCameraSource.
struct Source {
  const char* label;
  const char* link;
};

void Run(const gfx::Ref<gfx::Device>& device, const gfx::Ref<gfx::DeviceContext>& context, const Source& s,
         double seconds) {
  scene::CameraInfo info;
  info.width = kWidth;
  info.height = kHeight;
  auto source = scene::CreateCameraSource(device, context, s.link);
  if (!source->Open(info)) {
    std::printf("%-34s open failed: %s\n", s.label, scene::LastCaptureError().c_str());
    return;
  }
  scene::FrameRecord record;
  // Spins until the first frame arrives or the source is lost, so the source's start-up stays out
  // of the timed window.
  while (!source->ReadFrame(record) && !source->IsLost()) {
  }
  uint64_t frames = 0;
  // The thread figure covers only this thread, which does ReadFrame and its copy; the process
  // figure also takes in the source and conversion threads.
  const double cpu0 = CpuSeconds(RUSAGE_SELF), thread0 = CpuSeconds(RUSAGE_THREAD), t0 = platform::NowSeconds();
  double now = t0;
  while (now - t0 < seconds && !source->IsLost()) {
    // Each successful read adds 1; a read that finds no frame adds 0 but still costs reader-thread
    // CPU.
    frames += source->ReadFrame(record);
    now = platform::NowSeconds();
  }
  const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0, thread = CpuSeconds(RUSAGE_THREAD) - thread0;
  // With zero seconds (also what atof gives for a non-number) or a lost source, nothing is
  // counted, and this guards the divisions below.
  if (frames == 0) {
    std::printf("%-34s no frames\n", s.label);
    return;
  }
  // For example, 150 frames in 5.0 s gives 30.0 fps, and 600 ms of process CPU gives 4.00
  // ms/frame.
  std::printf("%-34s %6.1f fps   process CPU %6.2f ms/frame   reader thread CPU %5.2f ms/frame   (%llu frames)\n",
              s.label, frames / (now - t0), 1000 * cpu / frames, 1000 * thread / frames,
              static_cast<unsigned long long>(frames));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : kDefaultSeconds;
  const Source sources[] = {
      {"NV12 1080p30 source (no conversion)",
       "gst:videotestsrc is-live=true pattern=ball ! capsfilter "
       "caps=video/x-raw,format=NV12,width=1920,height=1080,framerate=30/1"},
      {"YUY2 1080p30 source (to NV12)",
       "gst:videotestsrc is-live=true pattern=ball ! capsfilter "
       "caps=video/x-raw,format=YUY2,width=1920,height=1080,framerate=30/1"},
      {"YUY2 640x480 source (to NV12, scaled)",
       "gst:videotestsrc is-live=true pattern=ball ! capsfilter "
       "caps=video/x-raw,format=YUY2,width=640,height=480,framerate=30/1"},
      {"built-in synthetic camera", "gst:builtin"},
  };
  gfx::Ref<gfx::Device> device;
  gfx::Ref<gfx::DeviceContext> context;
  std::string error;
  if (FAILED(gfx::CreateDevice({}, &device, &context, &error))) {
    std::printf("no GPU device: %s\n", error.c_str());
    return 1;
  }
  std::printf("ReadFrame at %ux%u NV12 into a texture of %s, %.0f s per source\n", kWidth, kHeight,
              device->Name().c_str(), seconds);
  // The sources run one after another, each as a new camera source on the shared device and
  // context.
  for (const Source& s : sources) Run(device, context, s, seconds);
  return 0;
}
