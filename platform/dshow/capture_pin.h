// The capturing side's input pin: accepts a connection from a camera filter
// and hands every sample to a handler. Only COM and DirectShow interfaces,
// so it builds against our layer and against the system's alike.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/dshow/dshow.h"

// An input pin that takes NV12 or any other video type offered with a
// VIDEOINFOHEADER, and hands each received sample to a handler (on the
// sender's thread). The handler's result is Receive's result.
class CaptureInputPin final : public IPin, public IMemInputPin {
 public:
  using SampleHandler = std::function<HRESULT(IMediaSample*)>;
  static CaptureInputPin* Create(SampleHandler handler);  // reference count 1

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

  HRESULT GetAllocator(IMemAllocator** allocator) override;
  HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override;
  HRESULT ReceiveCanBlock() override;

  int NewSegmentCount() const { return newSegments_.load(); }
  int DisconnectCount() const { return disconnects_.load(); }
  // The allocator announced by NotifyAllocator (no reference added), or null.
  IMemAllocator* Allocator();

 private:
  explicit CaptureInputPin(SampleHandler handler);
  ~CaptureInputPin();
  void ReleaseConnection();

  std::atomic<LONG> refs_{1};
  SampleHandler handler_;
  std::mutex mutex_;
  IPin* connector_ = nullptr;
  AM_MEDIA_TYPE mt_{};
  IMemAllocator* allocator_ = nullptr;
  std::atomic<int> newSegments_{0};
  std::atomic<int> disconnects_{0};
};
