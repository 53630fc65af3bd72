/*
 * Holds one upstream connection at a time. ReceiveConnection keeps the connecting pin with a
 * reference and a private copy of its media type. NotifyAllocator swaps in the sender's allocator.
 * Receive passes samples to the handler without taking the lock. connector_, mt_ and allocator_
 * are guarded by mutex_, and both Disconnect and the destructor clear them through
 * ReleaseConnection.
 */
#include "platform/dshow/capture_pin.h"

#include <cstring>
#include <utility>

namespace {

constexpr WCHAR kPinName[] = WIDE("Capture");

// Any video subtype passes. The format block must exist and hold at least a whole VIDEOINFOHEADER
// (88 bytes); a null mt fails.
bool AcceptableVideoType(const AM_MEDIA_TYPE* mt) {
  return mt && mt->majortype == MEDIATYPE_Video && mt->formattype == FORMAT_VideoInfo && mt->pbFormat &&
         mt->cbFormat >= sizeof(VIDEOINFOHEADER);
}

}  // namespace

CaptureInputPin* CaptureInputPin::Create(SampleHandler handler) { return new CaptureInputPin(std::move(handler)); }

CaptureInputPin::CaptureInputPin(SampleHandler handler) : handler_(std::move(handler)) {}

CaptureInputPin::~CaptureInputPin() { ReleaseConnection(); }

HRESULT CaptureInputPin::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IPin) {
    *ppv = static_cast<IPin*>(this);
  } else if (riid == IID_IMemInputPin) {
    *ppv = static_cast<IMemInputPin*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CaptureInputPin::AddRef() { return static_cast<ULONG>(++refs_); }

ULONG CaptureInputPin::Release() {
  // The decremented value is kept in n because no member may be read once delete has run.
  LONG n = --refs_;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

void CaptureInputPin::ReleaseConnection() {
  IPin* connector = nullptr;
  IMemAllocator* allocator = nullptr;
  {
    // The pointers are taken out under the lock but released after it. A Release that calls back
    // into this pin therefore does not find mutex_ already held. The zeroed mt_ can later be freed
    // again harmlessly.
    std::lock_guard<std::mutex> lock(mutex_);
    connector = connector_;
    allocator = allocator_;
    connector_ = nullptr;
    allocator_ = nullptr;
    FreeMediaType(mt_);
    mt_ = {};
  }
  if (allocator) allocator->Release();
  if (connector) connector->Release();
}

HRESULT CaptureInputPin::Connect(IPin*, const AM_MEDIA_TYPE*) { return E_UNEXPECTED; }

HRESULT CaptureInputPin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
  if (!connector || !mt) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  // Connection is checked before the type, so a second valid call returns VFW_E_ALREADY_CONNECTED.
  if (connector_) return VFW_E_ALREADY_CONNECTED;
  if (!AcceptableVideoType(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  // If the copy fails, connector_ stays null and the pin stays unconnected.
  if (!CopyMediaType(&mt_, mt)) return E_OUTOFMEMORY;
  connector_ = connector;
  connector_->AddRef();
  return S_OK;
}

HRESULT CaptureInputPin::Disconnect() {
  ++disconnects_;
  bool was;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was = connector_ != nullptr;
  }
  ReleaseConnection();
  // S_FALSE tells the caller there was no connection to drop.
  return was ? S_OK : S_FALSE;
}

HRESULT CaptureInputPin::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *pin = connector_;
  if (!connector_) return VFW_E_NOT_CONNECTED;
  connector_->AddRef();
  return S_OK;
}

HRESULT CaptureInputPin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connector_) return VFW_E_NOT_CONNECTED;
  return CopyMediaType(mt, &mt_) ? S_OK : E_OUTOFMEMORY;
}

HRESULT CaptureInputPin::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  info->pFilter = nullptr;
  info->dir = PINDIR_INPUT;
  // kPinName's eight WCHARs, terminator included, fit the 128-WCHAR achName.
  static_assert(sizeof kPinName <= sizeof info->achName);
  std::memcpy(info->achName, kPinName, sizeof kPinName);
  return S_OK;
}

HRESULT CaptureInputPin::QueryDirection(PIN_DIRECTION* dir) {
  if (!dir) return E_POINTER;
  *dir = PINDIR_INPUT;
  return S_OK;
}

HRESULT CaptureInputPin::QueryId(LPWSTR* id) {
  if (!id) return E_POINTER;
  *id = static_cast<WCHAR*>(CoTaskMemAlloc(sizeof kPinName));
  if (!*id) return E_OUTOFMEMORY;
  std::memcpy(*id, kPinName, sizeof kPinName);
  return S_OK;
}

HRESULT CaptureInputPin::QueryAccept(const AM_MEDIA_TYPE* mt) { return AcceptableVideoType(mt) ? S_OK : S_FALSE; }

HRESULT CaptureInputPin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  return E_NOTIMPL;
}

HRESULT CaptureInputPin::QueryInternalConnections(IPin**, ULONG* count) {
  if (count) *count = 0;
  return E_NOTIMPL;
}

HRESULT CaptureInputPin::EndOfStream() { return S_OK; }
HRESULT CaptureInputPin::BeginFlush() { return S_OK; }
HRESULT CaptureInputPin::EndFlush() { return S_OK; }

HRESULT CaptureInputPin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) {
  ++newSegments_;
  return S_OK;
}

HRESULT CaptureInputPin::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return E_POINTER;
  *allocator = nullptr;
  // The pin has no allocator of its own, so the sender must supply one through NotifyAllocator.
  return VFW_E_NO_ALLOCATOR;
}

HRESULT CaptureInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL) {
  if (!allocator) return E_POINTER;
  // The new allocator is referenced before the old one is released, so announcing the same one
  // twice never lets its count reach zero.
  allocator->AddRef();
  IMemAllocator* old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = allocator_;
    allocator_ = allocator;
  }
  if (old) old->Release();
  return S_OK;
}

HRESULT CaptureInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

HRESULT CaptureInputPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  // With no handler, every sample is accepted and dropped.
  return handler_ ? handler_(sample) : S_OK;
}

HRESULT CaptureInputPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
  if (!samples || !processed) return E_POINTER;
  *processed = 0;
  for (LONG i = 0; i < count; ++i) {
    HRESULT hr = Receive(samples[i]);
    // The first result other than S_OK, S_FALSE included, ends the loop. *processed then counts
    // the samples before it; a count of zero or less gives S_OK with 0.
    if (hr != S_OK) return hr;
    ++*processed;
  }
  return S_OK;
}

HRESULT CaptureInputPin::ReceiveCanBlock() { return S_OK; }

IMemAllocator* CaptureInputPin::Allocator() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The pointer is read under the lock but returned without a reference. It stays valid only while
  // the pin still holds that allocator.
  return allocator_;
}
