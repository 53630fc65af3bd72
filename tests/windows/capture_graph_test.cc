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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framebus/framebus_writer.h"

// In the system's GUID library, declared by no header.
EXTERN_C const CLSID CLSID_SampleGrabber;
EXTERN_C const CLSID CLSID_NullRenderer;

namespace {

constexpr int kPatterns = 4;
constexpr DWORD kRunMs = 3000;
constexpr DWORD kAfterStopMs = 300;
constexpr DWORD kStopLimitMs = 1000;
// About the published rate: at least 60 % of the frames published while the
// graph ran, and no more than 30 a second allow. The bound is loose because
// Wine on a busy shared machine starves threads now and then (80-90 % is
// usual); the exact rate is checked on Linux by the filter's stream tests.
constexpr double kMinShareOfPublished = 0.6;
constexpr size_t kMaxSamples = 96;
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

// Publishes kPatterns distinct frames round-robin at 30 per second.
class Publisher {
 public:
  Publisher(uint32_t width, uint32_t height) : width_(width), height_(height) {
    const size_t bytes = static_cast<size_t>(width) * height * 3 / 2;
    for (int p = 0; p < kPatterns; ++p) {
      frames_.emplace_back(bytes);
      for (size_t i = 0; i < bytes; ++i) frames_.back()[i] = PatternByte(p, i);
    }
  }
  bool Start() {
    if (!writer_.Create(width_, height_, 30, 1)) return false;
    thread_ = std::thread([this] {
      const auto begin = std::chrono::steady_clock::now();
      for (uint64_t n = 0; !stop_; ++n) {
        const std::vector<uint8_t>& f = frames_[n % kPatterns];
        writer_.Publish(f.data(), f.size(), width_, height_, static_cast<int64_t>(n) * 333333);
        ++published_;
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
  int Published() const { return published_.load(); }
  bool IsPublished(const BYTE* data, long length) const {
    for (const std::vector<uint8_t>& f : frames_)
      if (static_cast<size_t>(length) == f.size() && std::memcmp(data, f.data(), f.size()) == 0) return true;
    return false;
  }

 private:
  uint32_t width_, height_;
  std::vector<std::vector<uint8_t>> frames_;
  framebus::FrameBusWriter writer_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> published_{0};
};

class Grabber final : public ISampleGrabberCB {
 public:
  explicit Grabber(const Publisher& publisher) : publisher_(publisher) {}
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
    REFERENCE_TIME start = 0, stop = 0;
    const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const bool published = data && publisher_.IsPublished(data, sample->GetActualDataLength());
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
      ++afterStop_;
      return S_OK;
    }
    ++samples_;
    identical_ += published;
    if (!timed || (samples_ > 1 && start <= lastStart_)) ++badTimes_;
    lastStart_ = start;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE BufferCB(double, BYTE*, LONG) override { return E_NOTIMPL; }

  void MarkStopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  struct Counts {
    size_t samples, identical, badTimes, afterStop;
  };
  Counts Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {samples_, identical_, badTimes_, afterStop_};
  }

 private:
  const Publisher& publisher_;
  std::mutex mutex_;
  bool stopped_ = false;
  size_t samples_ = 0, identical_ = 0, badTimes_ = 0, afterStop_ = 0;
  REFERENCE_TIME lastStart_ = 0;
};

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
      const int publishedBefore = publisher.Published();
      Check(SUCCEEDED(control->Run()), label + "Run");
      PumpFor(kRunMs);
      const int published = publisher.Published() - publishedBefore;
      const ULONGLONG before = GetTickCount64();
      control->Stop();
      const ULONGLONG stopMs = GetTickCount64() - before;
      grabber.MarkStopped();
      PumpFor(kAfterStopMs);
      const Grabber::Counts c = grabber.Get();
      std::printf("       %zu samples in 3 s, %d frames published, Stop took %llu ms\n", c.samples, published,
                  stopMs);
      Check(c.samples >= kMinShareOfPublished * published && c.samples <= kMaxSamples,
            label + "frames arrive at about the published rate");
      Check(c.samples > 0 && c.identical == c.samples, label + "every sample byte-identical to a published frame");
      Check(c.badTimes == 0, label + "time stamps increase");
      Check(stopMs < kStopLimitMs, label + "Stop returns promptly");
      Check(c.afterStop == 0, label + "no sample after Stop");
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
