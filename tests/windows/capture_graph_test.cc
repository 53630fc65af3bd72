// A capturing application of our own, Windows API only: finds "Velora" among
// the video input devices, builds the capture graph with the capture graph
// builder into SampleGrabber + NullRenderer at each offered size, runs it for
// three seconds while frames are published on the frame bus, and checks what
// arrives. Once in the multithreaded and once in a single-threaded
// apartment. Prints "N passed, N failed" (exit codes do not survive Wine).
#include <windows.h>
#include <objbase.h>
#define NO_DSHOW_STRSAFE
#include <dshow.h>
#include <qedit.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framebus/framebus_writer.h"
#include "platform/scheduling_probe.h"

// In the system's GUID library, declared by no header.
EXTERN_C const CLSID CLSID_SampleGrabber;
EXTERN_C const CLSID CLSID_NullRenderer;

namespace {

constexpr int kPatterns = 4;
constexpr DWORD kRunMs = 3000;
constexpr DWORD kAfterStopMs = 300;
constexpr DWORD kStopLimitMs = 1000;
// About the published rate. The filter delivers each new frame once and
// never more than one sample per frame interval, so while the machine lets
// this process run, the samples match the frames published from the first
// sample on: 88-90 samples for 87-90 frames under Wine on a quiet machine,
// hence at least 90 % (the Linux stream tests ask 85-95 in 3 s). A machine that holds the process back for a frame
// interval or more takes frames away whatever the filter does: the test's
// own writer then falls behind and publishes in bursts that overwrite each
// other on the bus, and the graph's thread is held back alike. With six busy
// loops on our two cores the writer stalled 23-38 times in 3 s and 20-43
// samples of 91-106 published frames arrived. So the rate is judged only
// while a scheduling probe saw no such hold-up; otherwise only the upper
// bound is checked, and the figures are printed.
constexpr double kMinShareOfPublished = 0.9;
constexpr auto kPublishPeriod = std::chrono::microseconds(33333);

int gPassed = 0;
int gFailed = 0;

void Check(bool ok, const std::string& what) {
  (ok ? gPassed : gFailed)++;
  std::printf("%s %s\n", ok ? "[ok]  " : "[FAIL]", what.c_str());
  std::fflush(stdout);
}

template <class T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

uint8_t PatternByte(int pattern, size_t i) { return static_cast<uint8_t>(pattern * 53 + i * 7 + (i >> 10)); }

double NowMs() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(count.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// Publishes frames at 30 per second: kPatterns distinct pictures
// round-robin, each frame's number in its first bytes, so that every
// sample tells which frame it carries. Keeps the time of every publish.
class Publisher {
 public:
  Publisher(uint32_t width, uint32_t height)
      : width_(width), height_(height), bytes_(static_cast<size_t>(width) * height * 3 / 2), frame_(bytes_),
        publishedMs_(kMaxFrames) {
    for (int p = 0; p < kPatterns; ++p) {
      patterns_.emplace_back(bytes_);
      for (size_t i = 0; i < bytes_; ++i) patterns_.back()[i] = PatternByte(p, i);
    }
  }
  bool Start() {
    if (!writer_.Create(width_, height_, 30, 1)) return false;
    thread_ = std::thread([this] {
      const auto begin = std::chrono::steady_clock::now();
      for (uint64_t n = 0; !stop_ && n < kMaxFrames; ++n) {
        std::memcpy(frame_.data(), patterns_[n % kPatterns].data(), bytes_);
        std::memcpy(frame_.data(), &n, sizeof n);
        publishedMs_[n] = NowMs();
        writer_.Publish(frame_.data(), bytes_, width_, height_, static_cast<int64_t>(n) * 333333);
        published_.store(static_cast<int>(n + 1), std::memory_order_release);
        std::this_thread::sleep_until(begin + kPublishPeriod * (n + 1));
      }
    });
    return true;
  }
  ~Publisher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    writer_.Close();
  }
  int Published() const { return published_.load(std::memory_order_acquire); }
  // When frame n (below Published()) went onto the bus.
  double PublishedMs(int n) const { return publishedMs_[static_cast<size_t>(n)]; }
  // The number of the published frame that data holds byte for byte, or -1.
  int FrameIn(const BYTE* data, long length) const {
    uint64_t n = 0;
    if (static_cast<size_t>(length) != bytes_) return -1;
    std::memcpy(&n, data, sizeof n);
    if (n >= static_cast<uint64_t>(Published())) return -1;
    const std::vector<uint8_t>& p = patterns_[n % kPatterns];
    return std::memcmp(data + sizeof n, p.data() + sizeof n, bytes_ - sizeof n) == 0 ? static_cast<int>(n) : -1;
  }

 private:
  static constexpr uint64_t kMaxFrames = 1000;
  uint32_t width_, height_;
  size_t bytes_;
  std::vector<std::vector<uint8_t>> patterns_;
  std::vector<uint8_t> frame_;
  std::vector<double> publishedMs_;
  framebus::FrameBusWriter writer_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> published_{0};
};

struct Arrival {
  int frame;  // -1: not a published frame
  double ms;
  REFERENCE_TIME start;
  bool timed;
};

class Grabber final : public ISampleGrabberCB {
 public:
  explicit Grabber(const Publisher& publisher) : publisher_(publisher) { arrivals_.reserve(kMaxArrivals); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
      *ppv = static_cast<ISampleGrabberCB*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the stack for the whole graph.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SampleCB(double, IMediaSample* sample) override {
    const double ms = NowMs();
    REFERENCE_TIME start = 0, stop = 0;
    const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const int frame = data ? publisher_.FrameIn(data, sample->GetActualDataLength()) : -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
      ++afterStop_;
      return S_OK;
    }
    if (arrivals_.size() < kMaxArrivals) arrivals_.push_back({frame, ms, start, timed});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE BufferCB(double, BYTE*, LONG) override { return E_NOTIMPL; }

  void MarkStopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  std::vector<Arrival> Arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  size_t AfterStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    return afterStop_;
  }

 private:
  static constexpr size_t kMaxArrivals = 1000;
  const Publisher& publisher_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<Arrival> arrivals_;
  size_t afterStop_ = 0;
};

struct RateFigures {
  size_t samples = 0;        // arrived between Run and Stop
  size_t identical = 0;      // of those, byte-identical to a published frame
  size_t badTimes = 0;       // without a time, or not after the one before
  int published = 0;         // frames published from the first sample until Stop
  int delivered = 0;         // distinct frames among the samples
  int repeats = 0;           // samples with the same frame as the one before
  int missed = 0;            // published after the first sample, never delivered
  int missedShortLived = 0;  // of those, replaced on the bus within half a frame interval
  int writerStalls = 0;      // gaps of more than 1.5 frame intervals between publishes
  double maxWriterGapMs = 0;
  int sampleGaps = 0;        // gaps of more than 1.5 frame intervals between samples
  double maxSampleGapMs = 0;
};

RateFigures Measure(const std::vector<Arrival>& arrivals, const Publisher& publisher, double runMs, double stopMs) {
  const double intervalMs = kPublishPeriod.count() / 1000.0;
  RateFigures f;
  f.samples = arrivals.size();
  std::vector<bool> seen(static_cast<size_t>(publisher.Published()), false);
  for (size_t i = 0; i < arrivals.size(); ++i) {
    const Arrival& a = arrivals[i];
    if (a.frame >= 0) {
      ++f.identical;
      if (!seen[static_cast<size_t>(a.frame)]) ++f.delivered;
      seen[static_cast<size_t>(a.frame)] = true;
    }
    if (!a.timed || (i > 0 && a.start <= arrivals[i - 1].start)) ++f.badTimes;
    if (i > 0 && a.frame == arrivals[i - 1].frame) ++f.repeats;
    if (i > 0) {
      const double gap = a.ms - arrivals[i - 1].ms;
      f.sampleGaps += gap > 1.5 * intervalMs;
      f.maxSampleGapMs = std::max(f.maxSampleGapMs, gap);
    }
  }
  const double firstSampleMs = arrivals.empty() ? runMs : arrivals.front().ms;
  for (int n = 0; n < publisher.Published(); ++n) {
    const double at = publisher.PublishedMs(n);
    if (at < runMs || at > stopMs) continue;
    if (n > 0) {
      const double gap = at - publisher.PublishedMs(n - 1);
      f.writerStalls += gap > 1.5 * intervalMs;
      f.maxWriterGapMs = std::max(f.maxWriterGapMs, gap);
    }
    // Starting the graph is not part of the rate.
    if (at < firstSampleMs) continue;
    ++f.published;
    // Frames still on the bus at Stop may rightly never arrive.
    if (n + 1 >= publisher.Published() || publisher.PublishedMs(n + 1) > stopMs) continue;
    if (!seen[static_cast<size_t>(n)]) {
      ++f.missed;
      f.missedShortLived += publisher.PublishedMs(n + 1) - at < 0.5 * intervalMs;
    }
  }
  return f;
}

// Waits while dispatching window messages, as a single-threaded apartment must.
void PumpFor(DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
}

IBaseFilter* FindVeloraDevice() {
  ICreateDevEnum* devices = nullptr;
  IEnumMoniker* monikers = nullptr;
  IBaseFilter* filter = nullptr;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                              reinterpret_cast<void**>(&devices))))
    return nullptr;
  if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) == S_OK) {
    IMoniker* moniker = nullptr;
    while (!filter && monikers->Next(1, &moniker, nullptr) == S_OK) {
      IPropertyBag* bag = nullptr;
      if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
        VARIANT name;
        VariantInit(&name);
        if (SUCCEEDED(bag->Read(L"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR &&
            std::wcscmp(name.bstrVal, L"Velora") == 0)
          moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
        VariantClear(&name);
        bag->Release();
      }
      moniker->Release();
    }
    monikers->Release();
  }
  devices->Release();
  return filter;
}

// Chooses width x height through the capture pin's IAMStreamConfig.
bool SetCaptureFormat(ICaptureGraphBuilder2* builder, IBaseFilter* filter, LONG width, LONG height) {
  IAMStreamConfig* config = nullptr;
  if (FAILED(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, filter, IID_IAMStreamConfig,
                                    reinterpret_cast<void**>(&config))))
    return false;
  int count = 0, size = 0;
  bool set = false;
  config->GetNumberOfCapabilities(&count, &size);
  for (int i = 0; i < count && !set; ++i) {
    AM_MEDIA_TYPE* mt = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps;
    if (FAILED(config->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)))) continue;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    if (mt->subtype == MEDIASUBTYPE_NV12 && vih->bmiHeader.biWidth == width && vih->bmiHeader.biHeight == height)
      set = SUCCEEDED(config->SetFormat(mt));
    CoTaskMemFree(mt->pbFormat);
    CoTaskMemFree(mt);
  }
  config->Release();
  return set;
}

bool FilterLibraryMayUnload() {
  HMODULE module = GetModuleHandleW(L"glowlens.dll");
  if (!module) return true;  // already unloaded
  using CanUnload = HRESULT(STDAPICALLTYPE*)();
  auto canUnload = reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  return canUnload && canUnload() == S_OK;
}

void RunGraph(LONG width, LONG height, DWORD apartment) {
  const std::string label = std::to_string(width) + "x" + std::to_string(height) +
                            (apartment == COINIT_APARTMENTTHREADED ? " STA" : " MTA") + ": ";
  Publisher publisher(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  Check(publisher.Start(), label + "frame bus writer started");
  Grabber grabber(publisher);
  IBaseFilter* camera = FindVeloraDevice();
  Check(camera != nullptr, label + "device enumerator lists \"Velora\" and creates it");
  IGraphBuilder* graph = nullptr;
  ICaptureGraphBuilder2* builder = nullptr;
  IBaseFilter* grabberFilter = nullptr;
  IBaseFilter* sink = nullptr;
  ISampleGrabber* sampleGrabber = nullptr;
  IMediaControl* control = nullptr;
  bool built = camera &&
               SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                          reinterpret_cast<void**>(&graph))) &&
               SUCCEEDED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_ICaptureGraphBuilder2, reinterpret_cast<void**>(&builder))) &&
               SUCCEEDED(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                          reinterpret_cast<void**>(&grabberFilter))) &&
               SUCCEEDED(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                          reinterpret_cast<void**>(&sink))) &&
               SUCCEEDED(builder->SetFiltergraph(graph)) && SUCCEEDED(graph->AddFilter(camera, L"Velora")) &&
               SUCCEEDED(graph->AddFilter(grabberFilter, L"Sample Grabber")) &&
               SUCCEEDED(graph->AddFilter(sink, L"Null Renderer")) &&
               SUCCEEDED(grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&sampleGrabber)));
  Check(built, label + "graph, capture graph builder, SampleGrabber and NullRenderer created");
  if (built) {
    AM_MEDIA_TYPE wanted{};
    wanted.majortype = MEDIATYPE_Video;
    wanted.subtype = MEDIASUBTYPE_NV12;
    sampleGrabber->SetMediaType(&wanted);
    sampleGrabber->SetBufferSamples(FALSE);
    sampleGrabber->SetOneShot(FALSE);
    sampleGrabber->SetCallback(&grabber, 0);
    Check(SetCaptureFormat(builder, camera, width, height), label + "IAMStreamConfig::SetFormat on the capture pin");
    const HRESULT hr =
        builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera, grabberFilter, sink);
    char text[64];
    std::snprintf(text, sizeof text, "RenderStream hr=0x%08lX", static_cast<unsigned long>(hr));
    Check(SUCCEEDED(hr), label + text);
    AM_MEDIA_TYPE connected{};
    bool sized = SUCCEEDED(sampleGrabber->GetConnectedMediaType(&connected)) && connected.pbFormat &&
                 connected.subtype == MEDIASUBTYPE_NV12 &&
                 reinterpret_cast<VIDEOINFOHEADER*>(connected.pbFormat)->bmiHeader.biWidth == width &&
                 reinterpret_cast<VIDEOINFOHEADER*>(connected.pbFormat)->bmiHeader.biHeight == height;
    CoTaskMemFree(connected.pbFormat);
    if (connected.pUnk) connected.pUnk->Release();
    Check(sized, label + "SampleGrabber connected with NV12 at the chosen size");
    if (SUCCEEDED(hr) && SUCCEEDED(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)))) {
      const double runMs = NowMs();
      SchedulingProbe probe(kPublishPeriod);
      Check(SUCCEEDED(control->Run()), label + "Run");
      PumpFor(kRunMs);
      const double stopCalledMs = NowMs();
      const ULONGLONG before = GetTickCount64();
      control->Stop();
      const ULONGLONG stopMs = GetTickCount64() - before;
      const int heldBack = probe.HeldBackFrames();
      grabber.MarkStopped();
      // One sample per frame interval from Run until the grabber stopped
      // counting, and one for the first.
      const size_t maxSamples = static_cast<size_t>((NowMs() - runMs) * 1000.0 / kPublishPeriod.count()) + 1;
      PumpFor(kAfterStopMs);
      const RateFigures c = Measure(grabber.Arrivals(), publisher, runMs, stopCalledMs);
      std::printf("       %zu samples in 3 s, %d frames published, Stop took %llu ms\n", c.samples, c.published,
                  stopMs);
      std::printf("       delivered %d distinct, %d repeats, %d missed (%d short-lived); writer stalls %d "
                  "(max gap %.0f ms); sample gaps %d (max %.0f ms)\n",
                  c.delivered, c.repeats, c.missed, c.missedShortLived, c.writerStalls, c.maxWriterGapMs,
                  c.sampleGaps, c.maxSampleGapMs);
      if (heldBack == 0) {
        Check(c.samples >= kMinShareOfPublished * c.published && c.samples <= maxSamples,
              label + "frames arrive at about the published rate");
      } else {
        std::printf("       rate not judged: the machine held the test back for %d frame intervals\n",
                    heldBack);
        Check(c.samples <= maxSamples, label + "no more than one sample per frame interval");
      }
      Check(c.samples > 0 && c.identical == c.samples, label + "every sample byte-identical to a published frame");
      Check(c.badTimes == 0, label + "time stamps increase");
      Check(stopMs < kStopLimitMs, label + "Stop returns promptly");
      Check(grabber.AfterStop() == 0, label + "no sample after Stop");
    }
  }
  SafeRelease(control);
  SafeRelease(sampleGrabber);
  SafeRelease(sink);
  SafeRelease(grabberFilter);
  SafeRelease(builder);
  SafeRelease(graph);
  SafeRelease(camera);
  Check(FilterLibraryMayUnload(), label + "DllCanUnloadNow is S_OK after the graph is released");
}

}  // namespace

int main() {
  for (DWORD apartment : {static_cast<DWORD>(COINIT_MULTITHREADED), static_cast<DWORD>(COINIT_APARTMENTTHREADED)}) {
    // One apartment per thread: each pass runs on a thread of its own.
    std::thread([apartment] {
      CoInitializeEx(nullptr, apartment);
      for (auto [w, h] : {std::pair<LONG, LONG>{1280, 720}, {1920, 1080}}) RunGraph(w, h, apartment);
      CoUninitialize();
    }).join();
  }
  std::printf("%d passed, %d failed\n", gPassed, gFailed);
  return gFailed == 0 ? 0 : 1;
}
