// Runs the real Velora on a live 30 fps test camera for a while and prints
// what a user would feel: delivered frames per second, the frame loop's own
// p50/p99 from its report, and CPU time per frame.
//   velora_host_bench [seconds]    (default 30; VELORA_BIN_DIR must point at Velora)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "testing/velora_process.h"

namespace {


std::string ReportLine(const std::string& output, const char* start) {
  size_t pos = output.find(start);
  if (pos == std::string::npos) return "(missing)";
  return output.substr(pos, output.find('\n', pos) - pos);
}

void Run(const char* size, int seconds) {
  std::string camera = std::string("videotestsrc is-live=true pattern=ball ! video/x-raw,format=BGRA,width=") +
                       (size[0] == '1' && size[1] == '9' ? "1920,height=1080" : "1280,height=720") +
                       ",framerate=30/1";
  test_support::VeloraProcess v;
  if (!v.Start({{"BEAUTY_TEST_CAMERA", camera}}, {"2", "0", size}) || !v.WaitForOutput("[i] 控制台：")) {
    std::printf("%s: Velora did not start\n%s\n", size, v.Output().c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int frames = v.StateValue("frames");
  const int code = v.Terminate();
  const std::string out = v.Output();
  std::printf("%s for %d s (exit %d)\n", size, seconds, code);
  std::printf("  %s\n  %s\n  %s\n", ReportLine(out, "投递帧").c_str(), ReportLine(out, "全部帧").c_str(),
              ReportLine(out, "稳态帧").c_str());
  std::printf("  delivered %.1f fps; CPU %.1f ms per frame (%d frames, %.1f s CPU)\n",
              static_cast<double>(frames) / seconds, frames > 0 ? v.cpuSeconds() * 1000.0 / frames : 0.0, frames,
              v.cpuSeconds());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  Run("1920x1080", seconds > 0 ? seconds : 30);
  Run("1280x720", seconds > 0 ? seconds : 30);
  return 0;
}
