// A console server for the browser tests, built from the real console code.
//
//   console_test_server serve
//     Starts the console, prints "port N", then obeys one command per line on
//     standard input and answers each with "ok" (or "error: ..."):
//       set <field> <n>      writes a status field (smooth ... frames)
//       publish <w> <h>      publishes a grey w x h frame every 100 ms
//       publish synthetic    publishes the moving synthetic picture
//       publish off          stops publishing
//       pin <field> <n>      keeps writing n into the field every 5 ms, so
//                            the console's own changes to it do not hold
//       pin off
//       stop                 stops the console
//       quit
//   console_test_server console-only <linger> <cam> <vcam> <exit> <reason>
//     Runs console-only mode and ends with the exit code it returns.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/console_only.h"
#include "console/console_status.h"
#include "console/control_server.h"
#include "console/preview.h"
#include "console/synthetic_preview.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/event.h"

namespace {

constexpr uint32_t kPublishEveryMs = 100;
constexpr uint32_t kPinEveryMs = 5;
constexpr uint8_t kGrey = 126;

std::atomic<int32_t>* FindField(const std::string& name) {
  console::ConsoleStatus& st = console::GetConsoleStatus();
  static const std::map<std::string, std::atomic<int32_t>*> fields = {
      {"smooth", &st.smooth}, {"whiten", &st.whiten}, {"ruddy", &st.ruddy}, {"sharpen", &st.sharpen},
      {"on", &st.on},         {"cam", &st.cam},       {"vcam", &st.vcam},   {"bars", &st.bars},
      {"fill", &st.fill},     {"fillp", &st.fillp},   {"fps", &st.fps},     {"ms", &st.ms},
      {"frames", &st.frames},
  };
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : it->second;
}

// A background job that repeats one step until stopped.
class Repeater {
 public:
  ~Repeater() { Stop(); }
  template <typename Step>
  void Start(uint32_t everyMs, Step step) {
    Stop();
    stop_.Reset();
    thread_ = std::thread([this, everyMs, step]() mutable {
      do step();
      while (!stop_.Wait(everyMs));
    });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_.Set();
    thread_.join();
  }

 private:
  platform::ManualResetEvent stop_;
  std::thread thread_;
};

int Serve() {
  int port = console::StartControlServer();
  if (port == 0) {
    std::printf("error: no port\n");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);

  Repeater publisher, pinner;
  std::vector<uint8_t> frame;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    std::string answer = "ok";
    if (cmd == "set" || (cmd == "pin" && a != "off")) {
      std::atomic<int32_t>* field = FindField(a);
      if (!field || b.empty()) {
        answer = "error: bad field or value";
      } else if (cmd == "set") {
        field->store(std::atoi(b.c_str()));
      } else {
        int32_t value = std::atoi(b.c_str());
        pinner.Start(kPinEveryMs, [field, value] { field->store(value); });
      }
    } else if (cmd == "pin") {
      pinner.Stop();
    } else if (cmd == "publish" && a == "off") {
      publisher.Stop();
    } else if (cmd == "publish" && a == "synthetic") {
      publisher.Stop();
      frame.assign(static_cast<size_t>(console::kPreviewPictureWidth) * console::kPreviewPictureHeight * 3 / 2, 0);
      uint8_t* data = frame.data();
      publisher.Start(console::kSyntheticFrameMs, [data, phase = int64_t{0}]() mutable {
        console::DrawSyntheticFrame(data, phase * 4, phase * 7 % 260);
        console::PublishPreviewFrame(data, console::kPreviewPictureWidth, console::kPreviewPictureHeight);
        ++phase;
      });
    } else if (cmd == "publish") {
      int w = std::atoi(a.c_str()), h = std::atoi(b.c_str());
      publisher.Stop();
      frame.assign(static_cast<size_t>(w) * h * 3 / 2, kGrey);
      const uint8_t* data = frame.data();
      publisher.Start(kPublishEveryMs, [data, w, h] { console::PublishPreviewFrame(data, w, h); });
    } else if (cmd == "stop") {
      console::StopControlServer();
    } else if (cmd == "quit") {
      break;
    } else {
      answer = "error: unknown command";
    }
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
  publisher.Stop();
  pinner.Stop();
  console::StopControlServer();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ConsoleInit();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve();
  if (mode == "console-only" && argc == 7) {
    return console::RunConsoleOnly(std::atof(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]) != 0, std::atoi(argv[5]),
                          argv[6], settings::BeautyParams{45, 30, 20, 0, 0, 0}, nullptr);
  }
  std::fprintf(stderr, "usage: console_test_server serve | console-only <linger> <cam> <vcam> <exit> <reason>\n");
  return 64;
}
