// Where Velora's CPU goes per frame at 1080p30, from test cameras of a still
// picture (BGRA and YUY2 repeat one frame, the MJPEG camera one JPEG, so
// making the source's frames costs next to nothing):
//  1. the frame loop in this process with the program's real parts (camera
//     source, YUV→BGRA, beauty filter, NV12, readback, frame bus, preview),
//     each step's process CPU per frame;
//  2. the camera step alone on the MJPEG camera (decode and upload) against
//     libjpeg-turbo decoding the same JPEG to BGRA on one thread; also on a
//     camera that encodes its picture anew each frame (videotestsrc !
//     jpegenc), without what the encoding costs;
//  3. the real Velora program on the same cameras: CPU per delivered frame.
// Every run prints a same-run reference (a memcpy of one BGRA frame, or the
// libjpeg-turbo decode) and the ratio to it; the last line of each group is
// the median of the runs.
//
//   velora_host_bench [seconds per run] [runs] [parts]   (defaults 6, 3, 123)
// VELORA_BIN_DIR must point at Velora for part 3.
#include <gst/gst.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "console/console_status.h"
#include "console/preview.h"
#include "framebus/framebus_writer.h"
#include "host/frame_loop.h"
#include "platform/capture/capture.h"
#include "platform/clock.h"
#include "settings/beauty_params.h"
#include "testing/velora_process.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kWarmUpFrames = 30;
constexpr int kReferenceCopies = 15;
constexpr const char* kStepNames[host::kFrameStepCount] = {"camera", "convert", "filter", "nv12",
                                                     "readback", "publish", "preview"};

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }
// References are timed in this thread's CPU time, which other programs on a
// shared machine do not stretch.
double ThreadCpuSeconds() { return CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median time of a memcpy of one 1080p BGRA frame, in ms.
double MemcpyReferenceMs() {
  std::vector<uint8_t> a(static_cast<size_t>(kWidth) * kHeight * 4, 1), b(a.size());
  std::vector<double> ms;
  for (int i = 0; i < kReferenceCopies; ++i) {
    const double t0 = ThreadCpuSeconds();
    std::memcpy(b.data(), a.data(), a.size());
    ms.push_back((ThreadCpuSeconds() - t0) * 1000);
    a[static_cast<size_t>(i)] = b[static_cast<size_t>(i) + 1];
  }
  return Median(ms);
}

struct Camera {
  const char* label;
  std::string description;
};

std::string StillRaw(const char* format) {
  return std::string("videotestsrc num-buffers=1 pattern=smpte ! video/x-raw,format=") + format +
         ",width=1920,height=1080,framerate=30/1 ! imagefreeze is-live=true";
}

// One JPEG of the test pattern with 4:2:2 chroma, as a webcam in MJPEG mode
// sends it.
std::string StillJpegPath() { return "/tmp/velora_host_bench." + std::to_string(getpid()) + ".jpg"; }

bool WriteStillJpeg(const std::string& path) {
  const std::string launch = "videotestsrc num-buffers=1 pattern=smpte ! video/x-raw,format=YUY2,width=1920,height=1080 ! "
                             "jpegenc ! filesink location=" + path;
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (!pipeline || error) {
    g_clear_error(&error);
    return false;
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok;
}

// A live MJPEG camera: the picture of the JPEG above, encoded frame by frame
// (no cheaper source paces compressed frames at 30 fps), so what the source
// alone costs is measured in the same run and left out of the camera step,
// where the reader keeps up and takes every frame encoded.
constexpr char kJpegCamera[] =
    "videotestsrc is-live=true pattern=smpte ! video/x-raw,format=YUY2,width=1920,height=1080,framerate=30/1 ! "
    "jpegenc";

// The same JPEG sent again and again at 30 fps, as a camera in MJPEG mode
// sends its frames: reading a small file costs next to nothing, so the
// camera step's figure needs no subtraction. identity stamps the frames at
// 30 fps (its data rate) and paces them (it sleeps a frame time per frame;
// the file source's byte segment gives nothing to synchronise on).
std::string StillJpegCamera(const std::string& path, size_t bytes) {
  constexpr int kFrameMicroseconds = 1000000 / 30;
  return "multifilesrc location=" + path + " loop=true caps=image/jpeg,framerate=30/1 ! identity datarate=" +
         std::to_string(bytes * 30) + " sleep-time=" + std::to_string(kFrameMicroseconds);
}

GstPadProbeReturn CountBuffer(GstPad*, GstPadProbeInfo*, gpointer count) {
  ++*static_cast<uint64_t*>(count);
  return GST_PAD_PROBE_OK;
}

// Process CPU per frame of a source description on its own, into a fakesink.
double SourceAloneMs(const std::string& description, double seconds) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch((description + " ! fakesink name=end sync=false").c_str(), &error);
  if (!pipeline || error) {
    g_clear_error(&error);
    return 0;
  }
  uint64_t frames = 0;
  GstElement* end = gst_bin_get_by_name(GST_BIN(pipeline), "end");
  GstPad* pad = gst_element_get_static_pad(end, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountBuffer, &frames, nullptr);
  gst_object_unref(pad);
  gst_object_unref(end);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t frames0 = frames;
  const double cpu0 = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = ProcessCpuSeconds() - cpu0;
  const uint64_t counted = frames - frames0;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return counted ? cpu * 1000 / static_cast<double>(counted) : 0;
}

// CPU time of a thread of this process by its id (the kernel's encoding of
// a per-thread CPU clock, as pthread_getcpuclockid builds it).
clockid_t ThreadClock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6); }

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The camera's own threads: GStreamer names its streaming threads, while
// the main thread and the GPU layer's workers keep the program's name.
std::vector<clockid_t> CameraThreadClocks() {
  std::vector<clockid_t> clocks;
  const std::string program = ReadLine("/proc/self/comm");
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (ReadLine(task.path().string() + "/comm") == program) continue;
    clocks.push_back(ThreadClock(static_cast<pid_t>(std::stol(task.path().filename().string()))));
  }
  return clocks;
}

// Process CPU per step, from the end of the previous step. What the camera's
// threads spend meanwhile (decoding and converting the next frame while the
// filter runs) counts to the camera step.
class StepClock : public host::IFrameStepObserver {
 public:
  void Start(bool counting) {
    counting_ = counting;
    cameraThreads_ = CameraThreadClocks();
    lastCpu_ = ProcessCpuSeconds();
    lastCamera_ = CameraCpuSeconds();
  }
  void StepDone(host::FrameStep step) override {
    const double cpu = ProcessCpuSeconds(), camera = CameraCpuSeconds();
    if (counting_) {
      const double cameraPart = camera - lastCamera_;
      cpu_[static_cast<size_t>(step)] += cpu - lastCpu_ - cameraPart;
      cpu_[static_cast<size_t>(host::FrameStep::kCamera)] += cameraPart;
    }
    lastCpu_ = cpu;
    lastCamera_ = camera;
  }
  double CpuMs(int step, uint64_t frames) const { return cpu_[static_cast<size_t>(step)] * 1000 / frames; }

 private:
  double CameraCpuSeconds() const {
    double sum = 0;
    for (clockid_t c : cameraThreads_) sum += CpuSeconds(c);
    return sum;
  }
  bool counting_ = false;
  std::vector<clockid_t> cameraThreads_;
  double lastCpu_ = 0, lastCamera_ = 0;
  std::array<double, host::kFrameStepCount> cpu_{};
};

struct LoopRun {
  bool ok = false;
  double fps = 0, cpuMs = 0, referenceMs = 0;
  std::array<double, host::kFrameStepCount> stepCpuMs{};
};

// The frame loop as the program builds it, on a bus of its own.
LoopRun RunLoop(const gfx::Ref<gfx::Device>& device, const gfx::Ref<gfx::DeviceContext>& context,
                const Camera& camera, double seconds) {
  LoopRun run;
  run.referenceMs = MemcpyReferenceMs();
  const settings::BeautyParams params;
  console::ConsoleStatus& status = console::GetConsoleStatus();
  status.smooth = params.smooth;
  status.whiten = params.whiten;
  status.ruddy = params.ruddy;
  status.sharpen = params.sharpen;
  status.on = params.on;
  status.fillp = params.fill;

  scene::CameraInfo info;
  info.symbolicLink = capture::kCaptureDescriptionPrefix + camera.description;
  info.width = kWidth;
  info.height = kHeight;
  scene::SourceOptions options;
  options.preferBgra = true;
  std::shared_ptr<scene::IFrameSource> source = scene::CreateCameraSource(device, context, info.symbolicLink, options);
  if (!source || !source->Open(info)) {
    std::printf("%s: camera did not open: %s\n", camera.label, scene::LastCaptureError().c_str());
    return run;
  }
  const std::string busName = "/VeloraHostBench." + std::to_string(getpid());
  framebus::FrameBusWriter bus(busName);
  if (!bus.Create(kWidth, kHeight, 30, 1)) {
    std::printf("frame bus: %s\n", bus.LastError().c_str());
    return run;
  }
  gpu::YuvToBgra yuvToBgra;
  gpu::BgraToNv12 bgraToNv12;
  gpu::BeautyPipeline pipeline;
  yuvToBgra.Init(device, context, 0, 0, gfx::FORMAT_UNKNOWN);
  bgraToNv12.Init(device, context, 0, 0);
  pipeline.strengths = gpu::BeautyStrengths{static_cast<float>(params.smooth), static_cast<float>(params.whiten),
                                       static_cast<float>(params.ruddy), static_cast<float>(params.sharpen)};
  if (!pipeline.Init(device, context)) {
    std::printf("beauty pipeline: %s\n", pipeline.ErrorText().c_str());
    return run;
  }
  StepClock clock;
  host::FrameLoopSettings settings;
  settings.cameraInfo = info;
  settings.sourceOptions = options;
  host::FrameLoopParts parts{device, context, source, nullptr, &status, console::PublishPreviewFrame, &yuvToBgra, &bgraToNv12,
                       &pipeline, &bus, &clock};
  source.reset();
  host::FrameLoop loop(settings, parts, kWidth, kHeight);
  clock.Start(false);
  double t0 = 0, cpu0 = 0;
  uint64_t first = 0;
  const double deadline = platform::NowSeconds() + seconds + 3;
  while (platform::NowSeconds() < deadline && loop.RunOnce()) {
    if (loop.stats().frames() == kWarmUpFrames && first == 0) {
      first = loop.stats().frames();
      clock.Start(true);
      t0 = platform::NowSeconds();
      cpu0 = ProcessCpuSeconds();
    }
    if (first && platform::NowSeconds() - t0 >= seconds) break;
  }
  const uint64_t frames = loop.stats().frames() - first;
  if (first && frames > 0) {
    run.ok = true;
    run.fps = static_cast<double>(frames) / (platform::NowSeconds() - t0);
    run.cpuMs = (ProcessCpuSeconds() - cpu0) * 1000 / static_cast<double>(frames);
    for (int s = 0; s < host::kFrameStepCount; ++s) {
      run.stepCpuMs[static_cast<size_t>(s)] = clock.CpuMs(s, frames);
    }
  } else {
    std::printf("%s: no frames\n", camera.label);
  }
  bus.MarkStopped();
  loop.CloseSource();
  loop.ReleaseResources();
  bus.Close();
  shm_unlink(busName.c_str());
  parts.source.reset();
  return run;
}

void PrintLoopRun(const char* label, const LoopRun& r) {
  std::printf("  %-7s %5.1f fps  CPU %6.2f ms/frame = %5.1f x memcpy (%.2f ms) |", label, r.fps, r.cpuMs,
              r.cpuMs / r.referenceMs, r.referenceMs);
  for (int s = 0; s < host::kFrameStepCount; ++s)
    std::printf(" %s %.2f", kStepNames[s], r.stepCpuMs[static_cast<size_t>(s)]);
  std::printf("\n");
}

LoopRun MedianOf(const std::vector<LoopRun>& runs) {
  LoopRun m;
  auto med = [&](auto get) {
    std::vector<double> v;
    for (const LoopRun& r : runs) v.push_back(get(r));
    return Median(v);
  };
  m.ok = true;
  m.fps = med([](const LoopRun& r) { return r.fps; });
  m.cpuMs = med([](const LoopRun& r) { return r.cpuMs; });
  m.referenceMs = med([](const LoopRun& r) { return r.referenceMs; });
  for (size_t s = 0; s < host::kFrameStepCount; ++s) {
    m.stepCpuMs[s] = med([s](const LoopRun& r) { return r.stepCpuMs[s]; });
  }
  return m;
}

// The camera step alone: frames of a 30 fps camera read into textures,
// process CPU per frame. The reader keeps up, so every decoded frame is read.
double CameraStepMs(const gfx::Ref<gfx::Device>& device, const gfx::Ref<gfx::DeviceContext>& context,
                    const std::string& description, double seconds) {
  scene::CameraInfo info;
  info.width = kWidth;
  info.height = kHeight;
  scene::SourceOptions options;
  options.preferBgra = true;
  auto source = scene::CreateCameraSource(device, context, capture::kCaptureDescriptionPrefix + description, options);
  if (!source->Open(info)) return 0;
  scene::FrameRecord record;
  for (int i = 0; i < kWarmUpFrames && !source->IsLost(); ++i) source->ReadFrame(record);
  uint64_t frames = 0;
  const double t0 = platform::NowSeconds(), cpu0 = ProcessCpuSeconds();
  while (platform::NowSeconds() - t0 < seconds && !source->IsLost()) frames += source->ReadFrame(record);
  const double cpu = ProcessCpuSeconds() - cpu0;
  source->Close();
  return frames ? cpu * 1000 / static_cast<double>(frames) : 0;
}

// libjpeg-turbo decoding the same JPEG into a BGRA frame on this thread,
// median ms per decode.
double TurboJpegDecodeMs(const std::vector<uint8_t>& jpeg) {
  tjhandle handle = tjInitDecompress();
  std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4);
  std::vector<double> ms;
  for (int i = 0; i < 40; ++i) {
    const double t0 = ThreadCpuSeconds();
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), bgra.data(), kWidth, kWidth * 4, kHeight, TJPF_BGRA,
                      0) != 0) {
      std::printf("tjDecompress2: %s\n", tjGetErrorStr2(handle));
      break;
    }
    ms.push_back((ThreadCpuSeconds() - t0) * 1000);
  }
  tjDestroy(handle);
  return Median(ms);
}

std::string ReportLine(const std::string& output, const char* start) {
  size_t pos = output.find(start);
  if (pos == std::string::npos) return "(missing)";
  return output.substr(pos, output.find('\n', pos) - pos);
}

// The real program on a camera: CPU per delivered frame of the whole
// process, after start-up and the first frames.
double RunVelora(const Camera& camera, int seconds) {
  test_support::VeloraProcess v;
  if (!v.Start({{"BEAUTY_TEST_CAMERA", camera.description}}, {"2", "0", "1920x1080"}) ||
      !v.WaitForOutput("[i] 控制台：")) {
    std::printf("Velora did not start\n%s\n", v.Output().c_str());
    return 0;
  }
  for (int waited = 0; waited < 30000 && v.StateValue("frames") < kWarmUpFrames; waited += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int frames0 = v.StateValue("frames");
  const double cpu0 = v.CpuSecondsSoFar(), t0 = platform::NowSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int frames = v.StateValue("frames") - frames0;
  const double cpu = v.CpuSecondsSoFar() - cpu0, elapsed = platform::NowSeconds() - t0;
  v.Terminate();
  std::printf("  %s; delivered %.1f fps\n", ReportLine(v.Output(), "稳态帧").c_str(), frames / elapsed);
  return frames > 0 ? cpu * 1000.0 / frames : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = std::max(2, argc > 1 ? std::atoi(argv[1]) : 6);
  const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  const std::string parts = argc > 3 ? argv[3] : "123";
  auto part = [&](char p) { return parts.find(p) != std::string::npos; };
  std::string error;
  if (!capture::CaptureStartup(&error)) {
    std::printf("GStreamer: %s\n", error.c_str());
    return 1;
  }
  const std::string jpegPath = StillJpegPath();
  if (!WriteStillJpeg(jpegPath)) {
    std::printf("could not write the test JPEG\n");
    return 1;
  }
  std::ifstream file(jpegPath, std::ios::binary);
  const std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The still cameras of parts 1 and 3; part 2 also times the camera that
  // encodes each frame anew.
  const Camera cameras[] = {
      {"BGRA", StillRaw("BGRA")},
      {"YUY2", StillRaw("YUY2")},
      {"MJPEG", StillJpegCamera(jpegPath, jpeg.size())},
  };
  const Camera& stillJpeg = cameras[2];
  std::vector<double> sourceRuns;
  for (int r = 0; r < runs && part('2'); ++r) sourceRuns.push_back(SourceAloneMs(kJpegCamera, seconds));
  const double encodeMs = Median(sourceRuns);
  if (part('2'))
    std::printf("The encoding MJPEG test camera encodes each of its frames for %.2f ms (median of %d runs), left out "
                "of its figure in part 2.\n",
                encodeMs, runs);

  gfx::Ref<gfx::Device> device;
  gfx::Ref<gfx::DeviceContext> context;
  if (FAILED(gfx::CreateDevice({}, &device, &context, &error))) {
    std::printf("no GPU device: %s\n", error.c_str());
    unlink(jpegPath.c_str());
    return 1;
  }
  if (part('1')) std::printf("1. frame loop at %ux%u30 on %s, %d s per run; process CPU per frame and per step (ms)\n", kWidth,
              kHeight, device->Name().c_str(), seconds);
  for (const Camera& camera : cameras) {
    if (!part('1')) break;
    std::printf("%s still camera\n", camera.label);
    std::vector<LoopRun> done;
    for (int r = 0; r < runs; ++r) {
      LoopRun run = RunLoop(device, context, camera, seconds);
      if (!run.ok) continue;
      PrintLoopRun("run", run);
      done.push_back(run);
    }
    if (!done.empty()) PrintLoopRun("median", MedianOf(done));
  }

  if (part('2')) std::printf("2. MJPEG camera step at %ux%u30 (%zu-byte JPEG of the same picture), process CPU per frame\n",
              kWidth, kHeight, jpeg.size());
  std::vector<double> steps, stills, references;
  for (int r = 0; r < runs && part('2'); ++r) {
    const double reference = TurboJpegDecodeMs(jpeg);
    const double still = CameraStepMs(device, context, stillJpeg.description, seconds);
    const double step = CameraStepMs(device, context, kJpegCamera, seconds) - encodeMs;
    std::printf("  run     still JPEG camera %5.2f ms (%.2f x)  encoding camera %5.2f ms (%.2f x)  "
                "libjpeg-turbo to BGRA %5.2f ms\n",
                still, still / reference, step, step / reference, reference);
    stills.push_back(still);
    steps.push_back(step);
    references.push_back(reference);
  }
  if (!steps.empty())
    std::printf("  median  still JPEG camera %5.2f ms (%.2f x)  encoding camera %5.2f ms (%.2f x)  "
                "libjpeg-turbo to BGRA %5.2f ms\n",
                Median(stills), Median(stills) / Median(references), Median(steps),
                Median(steps) / Median(references), Median(references));

  if (part('3')) std::printf("3. Velora at %ux%u30, CPU per delivered frame of the whole process\n", kWidth, kHeight);
  for (const Camera& camera : cameras) {
    if (!part('3')) break;
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
      const double reference = MemcpyReferenceMs();
      const double cpu = RunVelora(camera, seconds);
      std::printf("  %-6s run     CPU %6.2f ms/frame = %5.1f x memcpy (%.2f ms)\n", camera.label, cpu,
                  cpu / reference, reference);
      ms.push_back(cpu);
    }
    std::printf("  %-6s median  CPU %6.2f ms/frame\n", camera.label, Median(ms));
  }
  unlink(jpegPath.c_str());
  return 0;
}
