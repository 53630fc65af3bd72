// Real browsers open the "Velora" camera the way they do on a desktop: through
// the desktop portal's Camera interface, with the camera permission already
// stored, in a private session (PipeWire, WirePlumber, session D-Bus,
// permission store, xdg-desktop-portal). A page from a loopback server of the
// test's own calls getUserMedia on the device labelled "Velora", draws frames
// into a canvas and sends the colours it read back; they must match the bus
// frame converted to RGB (the browser does its own NV12 conversion).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framebus/framebus_writer.h"
#include "testing/pw_session.h"

namespace {

namespace fs = std::filesystem;

constexpr int kNodeWaitMs = 15000;
constexpr int kPageResultMs = 90000;  // a cold browser start on a busy machine
constexpr int kPollMs = 100;
constexpr int kRequestMs = 5000;
constexpr size_t kMaxRequestBytes = 8192;
// Chromium 156's PipeWire capture at times stops on its own thread check as
// a capture starts, whatever the camera; the page then never reports. Such a
// browser gets one more go.
constexpr char kChromiumCaptureRace[] = "Check failed: !race_checker";
constexpr int kBrowserRuns = 2;

constexpr uint32_t kWidth = 1280, kHeight = 720;
// A flat warm colour: U and V far apart, so a swapped chroma order shows.
constexpr uint8_t kY = 150, kU = 100, kV = 170;
// Browsers convert with their own code; rounding may differ by a little.
constexpr int kTolerance = 3;

// The page reports "frame WxH r,g,b r,g,b" (smallest and largest value of
// each channel over the whole canvas) or "error ..." to /result.
constexpr char kPage[] = R"(<!doctype html>
<html><body><video muted playsinline></video><canvas></canvas><script>
const report = (text) => fetch('/result?' + encodeURIComponent(text));
(async () => {
  try {
    // The private session has one camera. Chromium may answer before its
    // first look at PipeWire has found it: ask again for a while.
    let stream;
    for (let tries = 1; !stream; ++tries) {
      try {
        stream = await navigator.mediaDevices.getUserMedia({video: {width: WIDTH, height: HEIGHT}});
      } catch (e) {
        if (e.name !== 'NotFoundError' || tries === 20) throw e;
        await new Promise((resolve) => setTimeout(resolve, 500));
      }
    }
    const label = stream.getVideoTracks()[0].label;
    if (label !== 'Velora') return report('error the camera is labelled ' + label);
    const video = document.querySelector('video');
    const presented = () => new Promise((resolve) => video.requestVideoFrameCallback(resolve));
    video.srcObject = stream;
    await video.play();
    // Until the camera's first frame the element holds a tiny placeholder.
    do await presented(); while (video.videoWidth <= 2);
    for (let i = 0; i < 5; ++i) await presented();
    const canvas = document.querySelector('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const ctx = canvas.getContext('2d', {willReadFrequently: true});
    ctx.drawImage(video, 0, 0);
    const px = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    const lo = [255, 255, 255], hi = [0, 0, 0];
    for (let i = 0; i < px.length; i += 4) {
      for (let c = 0; c < 3; ++c) {
        lo[c] = Math.min(lo[c], px[i + c]);
        hi[c] = Math.max(hi[c], px[i + c]);
      }
    }
    report('frame ' + canvas.width + 'x' + canvas.height + ' ' + lo.join(',') + ' ' + hi.join(','));
  } catch (e) {
    report('error ' + e.name + ': ' + e.message);
  }
})();
</script></body></html>
)";

std::string PageText() {
  std::string page = kPage;
  page.replace(page.find("WIDTH"), 5, std::to_string(kWidth));
  page.replace(page.find("HEIGHT"), 6, std::to_string(kHeight));
  return page;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Serves the page on a loopback port and keeps the first report it gets.
class PageServer {
 public:
  PageServer() = default;
  ~PageServer() { Stop(); }

  bool Start() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return false;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void ClearReport() {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.clear();
  }

  // The page's report, "" when none came within timeoutMs.
  std::string WaitForReport(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !report_.empty(); });
    return report_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) continue;
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      Answer(conn);
      close(conn);
    }
  }

  void Answer(int conn) {
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, kRequestMs) <= 0) return;
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    // "GET <target> HTTP/1.1"
    const size_t start = request.find(' ') + 1;
    const std::string target = request.substr(start, request.find(' ', start) - start);
    std::string status = "404 Not Found", type = "text/plain", body;
    if (target == "/") {
      status = "200 OK";
      type = "text/html; charset=utf-8";
      body = PageText();
    } else if (target.rfind("/result?", 0) == 0) {
      status = "204 No Content";
      std::lock_guard<std::mutex> lock(mutex_);
      if (report_.empty()) report_ = PercentDecode(target.substr(8));
      cv_.notify_all();
    }
    const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                               "\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string report_;
};

std::vector<uint8_t> FlatNv12(uint32_t w, uint32_t h) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2, kY);
  for (size_t i = static_cast<size_t>(w) * h; i < f.size(); i += 2) {
    f[i] = kU;
    f[i + 1] = kV;
  }
  return f;
}

struct Rgb {
  int r, g, b;
};

// The bus frame's colour in RGB, as libyuv converts NV12 (BT.601, studio range).
Rgb ExpectedRgb() {
  const std::vector<uint8_t> nv12 = FlatNv12(2, 2);
  uint8_t bgra[16];
  libyuv::NV12ToARGB(nv12.data(), 2, nv12.data() + 4, 2, bgra, 8, 2, 2);
  return {bgra[2], bgra[1], bgra[0]};
}

void WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A private, throw-away profile; the browser runs in its own process group
// with a home of its own.
std::vector<std::string> ChromiumArgs(const std::string& dir, const std::string& url) {
  return {"env", "HOME=" + dir, "XDG_CACHE_HOME=" + dir + "/cache", "chromium", "--headless=new", "--no-sandbox",
          "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
          "--disable-sync", "--user-data-dir=" + dir + "/profile", "--use-fake-ui-for-media-stream",
          "--enable-features=WebRtcPipeWireCamera", url};
}

std::vector<std::string> FirefoxArgs(const std::string& dir, const std::string& url) {
  fs::create_directories(dir + "/profile");
  WriteWhole(dir + "/profile/user.js",
             "user_pref(\"media.webrtc.camera.allow-pipewire\", true);\n"
             "user_pref(\"media.navigator.permission.disabled\", true);\n"
             "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
             "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
             "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
             "user_pref(\"browser.aboutwelcome.enabled\", false);\n");
  return {"env", "HOME=" + dir, "XDG_CACHE_HOME=" + dir + "/cache", "firefox-esr", "--headless", "--no-remote",
          "--profile", dir + "/profile", url};
}

class BrowserCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("BEAUTY_TEST_FRAMEBUS", bus_.c_str(), 1);
    ASSERT_TRUE(writer_.Create(kWidth, kHeight, 30, 1)) << writer_.LastError();
    const std::vector<uint8_t> frame = FlatNv12(kWidth, kHeight);
    writer_.Publish(frame.data(), frame.size(), kWidth, kHeight, 1);
  }

  void TearDown() override {
    browser_.Terminate();
    server_.Stop();
    pwcam_.Terminate();
    session_.Stop();
    writer_.Close();
    shm_unlink(bus_.c_str());
  }

  // The whole desktop, the camera allowed for unsandboxed programs; then the
  // page in the browser. The page's report.
  std::string RunPage(std::vector<std::string> (*browserArgs)(const std::string&, const std::string&)) {
    if (!session_.StartBus() || !session_.AllowCamera("")) return "session bus failed";
    if (!session_.StartPipeWire() || !session_.StartWirePlumber()) return "PipeWire failed";
    if (!pwcam_.Start({test_support::BinDir() + "/velora-pwcam"}, session_.dir() + "/pwcam.log") ||
        !session_.WaitForNode("Velora", kNodeWaitMs))
      return "no camera node: " + pwcam_.Output();
    if (!session_.StartPortal()) return "portal failed";
    if (!server_.Start()) return "page server failed";
    for (int run = 1;; ++run) {
      const std::string dir = session_.dir() + "/browser" + std::to_string(run);
      if (!browser_.Start(browserArgs(dir, server_.Url()), dir + ".log", true)) return "browser failed";
      const std::string report = WaitForReport();
      if (!report.empty()) return report;
      const std::string output = browser_.Output();
      if (output.find(kChromiumCaptureRace) == std::string::npos || run == kBrowserRuns)
        return "no report from the page; browser output:\n" + output;
      std::printf("Chromium stopped on its capture thread check; starting it again\n");
      browser_.Terminate();
      server_.ClearReport();
    }
  }

  // The page's report; "" when none came in time or the browser stopped on
  // its capture thread check.
  std::string WaitForReport() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPageResultMs);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string report = server_.WaitForReport(kPollMs * 5);
      if (!report.empty()) return report;
      if (browser_.Output().find(kChromiumCaptureRace) != std::string::npos) return {};
    }
    return {};
  }

  std::string bus_ = "/VeloraBrowserTest." + std::to_string(getpid());
  framebus::FrameBusWriter writer_{bus_};
  test_support::PwSession session_{test_support::SessionBus::kPortal};
  test_support::ChildProcess pwcam_;
  PageServer server_;
  test_support::ChildProcess browser_;
};

// "frame WxH r,g,b r,g,b": every pixel within the tolerance of the bus colour.
void ExpectBusColour(const std::string& report) {
  int w = 0, h = 0;
  Rgb lo{}, hi{};
  ASSERT_EQ(std::sscanf(report.c_str(), "frame %dx%d %d,%d,%d %d,%d,%d", &w, &h, &lo.r, &lo.g, &lo.b, &hi.r,
                        &hi.g, &hi.b),
            8)
      << report;
  EXPECT_EQ(w, static_cast<int>(kWidth)) << report;
  EXPECT_EQ(h, static_cast<int>(kHeight)) << report;
  const Rgb want = ExpectedRgb();
  for (const auto& [name, got, expected] : {std::tuple{"red", lo.r, want.r}, {"red", hi.r, want.r},
                                            {"green", lo.g, want.g}, {"green", hi.g, want.g},
                                            {"blue", lo.b, want.b}, {"blue", hi.b, want.b}})
    EXPECT_NEAR(got, expected, kTolerance) << name << " in " << report;
}

// The browser's PipeWire connection, still streaming, is the one the portal
// opened for it: the portal names the camera role on the connections it
// hands out.
void ExpectPortalClient(const std::string& dump) {
  EXPECT_NE(dump.find("\"pipewire.access.portal.media_roles\": \"Camera\""), std::string::npos) << dump;
}

TEST_F(BrowserCameraTest, ChromiumDrawsTheBusFrame) {
  ExpectBusColour(RunPage(ChromiumArgs));
  ExpectPortalClient(session_.Dump());
}

TEST_F(BrowserCameraTest, FirefoxDrawsTheBusFrame) {
  ExpectBusColour(RunPage(FirefoxArgs));
  ExpectPortalClient(session_.Dump());
}


}  // namespace
