/*
 * Implements the filter's output pin, which offers NV12 video at 1920x1080 or 1280x720 and 30/1
 * frames per second, together with an enumerator over those two types. Connect negotiates a type
 * with the downstream pin, creates and commits a buffer allocator sized for one frame, and keeps
 * the downstream pin and its IMemInputPin. StartStreaming hands those objects, the size and the
 * clock to a shared StreamRun driven by its own thread. StopStreaming asks that run to stop and
 * either joins the thread or leaves it lingering. width_ and height_ are shared by the format
 * calls, Connect and the running stream, and SetSize keeps them in step. The pin also answers
 * IAMStreamConfig and reports the capture category through IKsPropertySet.
 */
#include "filter/vcam_pin.h"

#include <cstring>
#include <new>

#include "filter/media_type.h"
#include "filter/module.h"
#include "filter/vcam_filter.h"
#include "filter/vcam_log.h"
#include "filter/wide_text.h"
#include "framebus/shared_section.h"

namespace filter {

namespace {

constexpr uint32_t kRateNum = 30;
constexpr uint32_t kRateDen = 1;
constexpr LONG kAllocatorBuffers = 3;
constexpr int kCapabilityCount = 2;
// Frame intervals are in 100 ns units: 10,000,000 / 333,333 gives 30 fps, and 10,000,000 /
// 2,000,000 gives 5 fps, matching kMaxFps and kMinFps.
constexpr LONGLONG kMinFrameInterval = 333333;
constexpr LONGLONG kMaxFrameInterval = 2000000;
constexpr uint32_t kMinFps = 5;
constexpr uint32_t kMaxFps = 30;

struct Size2 {
  uint32_t width, height;
};
// Index order here is the order used by GetStreamCaps and CEnumMediaTypes.
constexpr Size2 kCapabilities[kCapabilityCount] = {{1920, 1080}, {1280, 720}};

const VIDEOINFOHEADER* VideoInfo(const AM_MEDIA_TYPE* mt) {
  return reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
}

void FillCaps(uint32_t w, uint32_t h, VIDEO_STREAM_CONFIG_CAPS* caps) {
  std::memset(caps, 0, sizeof *caps);
  const SIZE size{static_cast<LONG>(w), static_cast<LONG>(h)};
  caps->guid = FORMAT_VideoInfo;
  // Minimum equals maximum everywhere, so each entry describes one fixed size with no cropping or
  // scaling.
  caps->InputSize = caps->MinCroppingSize = caps->MaxCroppingSize = size;
  caps->MinOutputSize = caps->MaxOutputSize = size;
  caps->CropGranularityX = caps->CropGranularityY = 1;
  caps->OutputGranularityX = caps->OutputGranularityY = 1;
  caps->MinFrameInterval = kMinFrameInterval;
  caps->MaxFrameInterval = kMaxFrameInterval;
  const uint32_t frameBytes = Nv12FrameBytes(w, h);
  // The product is formed in 32-bit unsigned arithmetic before the cast. A 1920x1080 NV12 frame of
  // 3,110,400 bytes gives 746,496,000 bits per second at 30 fps.
  caps->MinBitsPerSecond = static_cast<LONG>(frameBytes * 8u * kMinFps);
  caps->MaxBitsPerSecond = static_cast<LONG>(frameBytes * 8u * kMaxFps);
}

// A frame needs a positive width and height: a top-down (negative) or empty
// height would size buffers from a wrapped-around value.
bool HasPositiveSize(const AM_MEDIA_TYPE* mt) {
  const BITMAPINFOHEADER& bmi = VideoInfo(mt)->bmiHeader;
  return bmi.biWidth > 0 && bmi.biHeight > 0;
}

template <class T>
void ReleaseAndClear(T*& p) {
  if (p) {
    p->Release();
    // Clearing the pointer keeps a later Disconnect or the destructor from releasing the same
    // object again.
    p = nullptr;
  }
}

}  // namespace

CVcamPin* CVcamPin::Create(CVcamFilter* filter) {
  CVcamPin* pin = new (std::nothrow) CVcamPin(filter);
  return pin;
}

CVcamPin::CVcamPin(CVcamFilter* filter) : filter_(filter) {
  // width_ and height_ are read back from the built type so the fields agree with it. If creation
  // fails, mt_ stays null and ConnectionMediaType reports not connected.
  mt_ = CreateNv12MediaType(width_, height_, kRateNum, kRateDen);
  if (mt_) {
    width_ = static_cast<uint32_t>(VideoInfo(mt_)->bmiHeader.biWidth);
    height_ = static_cast<uint32_t>(VideoInfo(mt_)->bmiHeader.biHeight);
  }
  ++gLiveObjects;
}

CVcamPin::~CVcamPin() {
  // The stream thread is joined or detached before the references it was given are released here.
  // A lingering run holds its own.
  StopStreaming();
  DeleteMediaType(mt_);
  ReleaseAndClear(connectedPin_);
  ReleaseAndClear(allocator_);
  ReleaseAndClear(inputPin_);
  --gLiveObjects;
}

HRESULT CVcamPin::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // One object answers all three interfaces and shares a single count.
  if (riid == IID_IUnknown || riid == IID_IPin) {
    *ppv = static_cast<IPin*>(this);
  } else if (riid == IID_IAMStreamConfig) {
    *ppv = static_cast<IAMStreamConfig*>(this);
  } else if (riid == IID_IKsPropertySet) {
    *ppv = static_cast<IKsPropertySet*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CVcamPin::AddRef() { return static_cast<ULONG>(++refs_); }

ULONG CVcamPin::Release() {
  LONG n = --refs_;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

void CVcamPin::SetSize(uint32_t width, uint32_t height) {
  width_ = width;
  height_ = height;
  // Forwarding the size to a running stream lets a format change reach the thread while it runs.
  if (run_) run_->SetSize(width, height);
}

HRESULT CVcamPin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* proposed) {
  if (!receivePin) return E_POINTER;
  if (connectedPin_) return VFW_E_ALREADY_CONNECTED;
  // With no proposal, the pin offers its current type and size.
  const AM_MEDIA_TYPE* type = mt_;
  uint32_t width = width_, height = height_;
  if (proposed) {
    // A bad proposal is refused before the downstream pin is contacted at all.
    if (!IsAcceptableNv12Type(proposed) || !HasPositiveSize(proposed)) return VFW_E_TYPE_NOT_ACCEPTED;
    width = static_cast<uint32_t>(VideoInfo(proposed)->bmiHeader.biWidth);
    height = static_cast<uint32_t>(VideoInfo(proposed)->bmiHeader.biHeight);
    type = proposed;
  }
  HRESULT hr = receivePin->ReceiveConnection(this, type);
  if (FAILED(hr)) {
    VcamDebugLog("Connect: ReceiveConnection failed");
    return hr;
  }
  VcamDebugLog("Connect: pin connected");

  ReleaseAndClear(inputPin_);
  // If the downstream pin lacks IMemInputPin, the call leaves inputPin_ null. NotifyAllocator is
  // then skipped, and the stream receives a null input pin.
  receivePin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&inputPin_));
  ReleaseAndClear(allocator_);
  hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                        reinterpret_cast<void**>(&allocator_));
  if (SUCCEEDED(hr)) {
    // Three buffers, each one frame long, with alignment 1 and no prefix.
    ALLOCATOR_PROPERTIES request{kAllocatorBuffers, static_cast<LONG>(Nv12FrameBytes(width, height)), 1, 0};
    ALLOCATOR_PROPERTIES actual{};
    allocator_->SetProperties(&request, &actual);
    // The new type is built before the old one goes, so a failed allocation
    // leaves the pin with the type it had.
    if (AM_MEDIA_TYPE* newType = CreateNv12MediaType(width, height, kRateNum, kRateDen)) {
      DeleteMediaType(mt_);
      mt_ = newType;
    }
    SetSize(width, height);
    // The downstream pin learns of the allocator before Commit, and the connection is recorded
    // only once Commit succeeds.
    if (inputPin_) inputPin_->NotifyAllocator(allocator_, FALSE);
    hr = allocator_->Commit();
    if (SUCCEEDED(hr)) {
      connectedPin_ = receivePin;
      connectedPin_->AddRef();
      connected_ = true;
      return S_OK;
    }
  }
  // If allocator creation or Commit fails, the downstream pin is told to disconnect. Any allocator
  // or input pin already obtained stays held until the next Connect, Disconnect or destruction.
  receivePin->Disconnect();
  return hr;
}

// Connections start only from this output pin, so an incoming request is refused.
HRESULT CVcamPin::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) { return E_UNEXPECTED; }

HRESULT CVcamPin::Disconnect() {
  // The thread is stopped before the allocator and pins it uses are released. The call succeeds
  // even when nothing is connected.
  StopStreaming();
  if (allocator_) {
    allocator_->Decommit();
    ReleaseAndClear(allocator_);
  }
  ReleaseAndClear(inputPin_);
  if (connectedPin_) {
    // The peer is disconnected as well, so both sides drop the link.
    connectedPin_->Disconnect();
    ReleaseAndClear(connectedPin_);
  }
  connected_ = false;
  return S_OK;
}

HRESULT CVcamPin::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  if (!connectedPin_) {
    *pin = nullptr;
    return VFW_E_NOT_CONNECTED;
  }
  connectedPin_->AddRef();
  *pin = connectedPin_;
  return S_OK;
}

HRESULT CVcamPin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (!connected_ || !mt_) return VFW_E_NOT_CONNECTED;
  // Copies mt_ into the caller's structure; it fails only when the copy cannot allocate.
  return CopyMediaType(mt, mt_) ? S_OK : E_OUTOFMEMORY;
}

HRESULT CVcamPin::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  info->pFilter = filter_;
  // The caller gets a counted filter reference.
  if (filter_) filter_->AddRef();
  info->dir = PINDIR_OUTPUT;
  CopyWideTruncated(info->achName, std::size(info->achName), kPinName);
  return S_OK;
}

HRESULT CVcamPin::QueryDirection(PIN_DIRECTION* dir) {
  if (!dir) return E_POINTER;
  *dir = PINDIR_OUTPUT;
  return S_OK;
}

HRESULT CVcamPin::QueryId(LPWSTR* id) {
  if (!id) return E_POINTER;
  *id = static_cast<WCHAR*>(CoTaskMemAlloc(sizeof kPinName));
  if (!*id) return E_OUTOFMEMORY;
  std::memcpy(*id, kPinName, sizeof kPinName);
  return S_OK;
}

// Only the NV12 form is checked here; unlike Connect, there is no size test.
HRESULT CVcamPin::QueryAccept(const AM_MEDIA_TYPE* mt) { return IsAcceptableNv12Type(mt) ? S_OK : S_FALSE; }

HRESULT CVcamPin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = CEnumMediaTypes::Create(0);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

HRESULT CVcamPin::QueryInternalConnections(IPin** pins, ULONG* count) {
  if (count) *count = 0;
  if (pins) pins[0] = nullptr;
  // The pin has no internal connections, so the count is zero.
  return S_OK;
}

// Stream notifications carry nothing for an output pin and are accepted as no-ops.
HRESULT CVcamPin::EndOfStream() { return S_OK; }
HRESULT CVcamPin::BeginFlush() { return S_OK; }
HRESULT CVcamPin::EndFlush() { return S_OK; }
HRESULT CVcamPin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

HRESULT CVcamPin::SetFormat(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  if (!IsAcceptableNv12Type(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  const LONG width = VideoInfo(mt)->bmiHeader.biWidth;
  // Only the width is matched against the table. Any positive height is taken as given.
  if ((width != 1920 && width != 1280) || !HasPositiveSize(mt)) return VFW_E_INVALIDMEDIATYPE;
  const uint32_t height = static_cast<uint32_t>(VideoInfo(mt)->bmiHeader.biHeight);
  // The new type is built before the old one is deleted, so running out of memory leaves the
  // current format in place.
  AM_MEDIA_TYPE* newType = CreateNv12MediaType(static_cast<uint32_t>(width), height, kRateNum, kRateDen);
  if (!newType) return E_OUTOFMEMORY;
  DeleteMediaType(mt_);
  mt_ = newType;
  SetSize(static_cast<uint32_t>(width), height);
  return S_OK;
}

HRESULT CVcamPin::GetFormat(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  *mt = CreateNv12MediaType(width_, height_, kRateNum, kRateDen);
  return *mt ? S_OK : E_OUTOFMEMORY;
}

HRESULT CVcamPin::GetNumberOfCapabilities(int* count, int* size) {
  if (!count || !size) return E_POINTER;
  *count = kCapabilityCount;
  *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
  return S_OK;
}

HRESULT CVcamPin::GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) {
  if (!mt || !caps) return E_POINTER;
  // The unsigned cast folds a negative index into the same check: -1 becomes a huge value and gets
  // E_INVALIDARG.
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kCapabilityCount)) return E_INVALIDARG;
  const Size2 size = kCapabilities[index];
  *mt = CreateNv12MediaType(size.width, size.height, kRateNum, kRateDen);
  if (!*mt) return E_OUTOFMEMORY;
  // The caps buffer must hold the size given by GetNumberOfCapabilities.
  FillCaps(size.width, size.height, reinterpret_cast<VIDEO_STREAM_CONFIG_CAPS*>(caps));
  return S_OK;
}

void CVcamPin::StartStreaming(IReferenceClock* clock, REFERENCE_TIME streamStart) {
  VcamDebugLog("StartStreaming");
  // Stopping first keeps this pin to at most one owned run. The Commit that follows undoes the
  // decommit done by a preceding Stop.
  StopStreaming();
  if (allocator_) allocator_->Commit();
  // A run that outlived its Stop is still inside GetBuffer or Receive: the
  // new thread starts its passes once that one has ended.
  std::shared_ptr<StreamRun> previous = std::move(lingering_);
  // A previous run that has already finished is dropped at once; otherwise the new thread receives
  // it and waits for it to end.
  if (previous && previous->WaitForDone(0)) previous.reset();
  std::shared_ptr<StreamRun> run;
  try {
    run = std::make_shared<StreamRun>(framebus::FrameBusObjectName(), connectedPin_, inputPin_, allocator_, width_, height_,
                                      clock, streamStart);
    thread_ = std::thread(RunStreamThread, run, previous);
  } catch (...) {
    // Like a failed CreateThread: the filter runs and delivers nothing.
    return;
  }
  // After a throw, run_ stays null, so StopStreaming and SetSize do not reach a thread.
  run_ = std::move(run);
}

void CVcamPin::StopStreaming() {
  if (!run_) return;
  run_->RequestStop();
  // The thread is joined only once its run reports done within kStopWaitMs.
  if (run_->WaitForDone(kStopWaitMs)) {
    thread_.join();
  } else {
    // Still inside GetBuffer or a downstream Receive: the thread keeps the
    // run (and through it the allocator and downstream pins) until it ends.
    thread_.detach();
    lingering_ = run_;
  }
  run_.reset();
}

void CVcamPin::DecommitAllocator() {
  // Also wakes a thread that Stop gave up on while it waited in GetBuffer.
  if (allocator_) allocator_->Decommit();
}

HRESULT CVcamPin::Set(REFGUID, DWORD, void*, DWORD, void*, DWORD) { return E_NOTIMPL; }

HRESULT CVcamPin::Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD dataBytes, DWORD* returned) {
  // Only the pin category in the pin property set can be read.
  if (!(set == AMPROPSETID_Pin)) return E_PROP_SET_UNSUPPORTED;
  if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
  if (!data && !returned) return E_POINTER;
  if (returned) *returned = sizeof(GUID);
  // For a size query, returned receives sizeof(GUID) and data is left alone.
  if (!data) return S_OK;  // the caller asked for the size only
  if (dataBytes < sizeof(GUID)) return E_UNEXPECTED;
  std::memcpy(data, &PIN_CATEGORY_CAPTURE, sizeof(GUID));
  return S_OK;
}

HRESULT CVcamPin::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
  if (!(set == AMPROPSETID_Pin)) return E_PROP_SET_UNSUPPORTED;
  if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
  // Only reading is supported; Set always returns E_NOTIMPL.
  if (support) *support = KSPROPERTY_SUPPORT_GET;
  return S_OK;
}

CEnumMediaTypes* CEnumMediaTypes::Create(LONG position) { return new (std::nothrow) CEnumMediaTypes(position); }

CEnumMediaTypes::CEnumMediaTypes(LONG position) : position_(position) { ++gLiveObjects; }

CEnumMediaTypes::~CEnumMediaTypes() { --gLiveObjects; }

HRESULT CEnumMediaTypes::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) {
    *ppv = static_cast<IEnumMediaTypes*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CEnumMediaTypes::AddRef() { return static_cast<ULONG>(++refs_); }

ULONG CEnumMediaTypes::Release() {
  LONG n = --refs_;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

HRESULT CEnumMediaTypes::Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) {
  if (!types) return E_POINTER;
  ULONG returned = 0;
  // From position 0, count 5 yields both types, fetched 2 and S_FALSE. An allocation failure stops
  // early, and types already written stay with the caller.
  while (returned < count && position_ < kCapabilityCount) {
    const Size2 size = kCapabilities[position_];
    AM_MEDIA_TYPE* mt = CreateNv12MediaType(size.width, size.height, kRateNum, kRateDen);
    if (!mt) break;
    types[returned++] = mt;
    ++position_;
  }
  if (fetched) *fetched = returned;
  return returned == count ? S_OK : S_FALSE;
}

HRESULT CEnumMediaTypes::Skip(ULONG count) {
  const int64_t wanted = static_cast<int64_t>(position_) + count;
  // From position 1, Skip(1) gives position 2 and S_OK, while Skip(2) also gives position 2 but
  // returns S_FALSE.
  position_ = static_cast<LONG>(wanted < kCapabilityCount ? wanted : kCapabilityCount);
  return wanted > kCapabilityCount ? S_FALSE : S_OK;
}

HRESULT CEnumMediaTypes::Reset() {
  position_ = 0;
  return S_OK;
}

HRESULT CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = Create(position_);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

}  // namespace filter
