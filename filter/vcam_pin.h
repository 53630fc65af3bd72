// The camera's single output pin, "Output", with IAMStreamConfig on the same
// object: 1920×1080 or 1280×720 NV12 at 30 frames per second.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "filter/stream_thread.h"
#include "platform/dshow/dshow.h"

namespace filter {

class CVcamFilter;

class CVcamPin final : public IPin, public IAMStreamConfig, public IKsPropertySet {
 public:
  // Reference count 1 (the filter's); null when out of memory.
  static CVcamPin* Create(CVcamFilter* filter);

  // One identity and one count for every face.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) override;
  HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT Disconnect() override;
  HRESULT ConnectedTo(IPin** pin) override;
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
  HRESULT QueryPinInfo(PIN_INFO* info) override;
  HRESULT QueryDirection(PIN_DIRECTION* dir) override;
  HRESULT QueryId(LPWSTR* id) override;
  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT GetNumberOfCapabilities(int* count, int* size) override;
  HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

  // The pin's category (capture), which capture graph builders ask for.
  HRESULT Set(REFGUID set, DWORD id, void* instance, DWORD instanceBytes, void* data, DWORD dataBytes) override;
  HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instanceBytes, void* data, DWORD dataBytes,
              DWORD* returned) override;
  HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

  // Called by the filter when it goes: a pin kept alive by the graph then
  // reports no filter instead of one that no longer exists.
  void DetachFilter() { filter_ = nullptr; }

  // Called by the filter's Run and Stop. Run commits the allocator again
  // after the Stop that decommitted it.
  // With the graph's clock, samples carry the graph's stream time (clock
  // time minus the start time Run was given), so renderers show them when
  // they arrive; without one, the time since the thread started.
  void StartStreaming(IReferenceClock* clock, REFERENCE_TIME streamStart);
  void StopStreaming();
  void DecommitAllocator();

 private:
  explicit CVcamPin(CVcamFilter* filter);
  ~CVcamPin();
  void SetSize(uint32_t width, uint32_t height);

  std::atomic<LONG> refs_{1};
  CVcamFilter* filter_;  // not counted: the filter owns the pin
  AM_MEDIA_TYPE* mt_ = nullptr;
  IPin* connectedPin_ = nullptr;
  IMemInputPin* inputPin_ = nullptr;
  IMemAllocator* allocator_ = nullptr;
  bool connected_ = false;
  uint32_t width_ = 1920;
  uint32_t height_ = 1080;
  std::thread thread_;
  std::shared_ptr<StreamRun> run_;
  // A run whose thread did not end when stopped; the next run's thread
  // waits for it, so two threads never deliver at once.
  std::shared_ptr<StreamRun> lingering_;
};

// The formats of GetStreamCaps, in order, through IEnumMediaTypes.
class CEnumMediaTypes final : public IEnumMediaTypes {
 public:
  static CEnumMediaTypes* Create(LONG position);  // null when out of memory

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumMediaTypes** ppEnum) override;

 private:
  explicit CEnumMediaTypes(LONG position);
  ~CEnumMediaTypes();

  std::atomic<LONG> refs_{1};
  LONG position_;
};

constexpr uint32_t kStopWaitMs = 3000;

}  // namespace filter
