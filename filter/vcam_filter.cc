/*
 * Implements a DirectShow source filter that owns exactly one output pin, plus an enumerator that
 * walks that single pin. Create builds the filter with a reference count of 1 and then its pin,
 * which receives a back pointer to the filter. Run, Stop and Pause only record the state and pass
 * start or stop to the pin. Stop both ends the stream thread and decommits the pin's allocator.
 * Each constructor path here raises gLiveObjects and each destructor lowers it.
 */
#include "filter/vcam_filter.h"

#include <new>

#include "filter/module.h"
#include "filter/vcam_log.h"
#include "filter/vcam_pin.h"
#include "filter/wide_text.h"

namespace filter {

namespace {
// The enumerator's end position: Skip clamps to it, and Next hands out the pin only from position
// 0.
constexpr int64_t kPinCount = 1;
}

// The caller owns the initial reference. The pin may still be null if its own allocation fails,
// which is why every method that uses pin_ checks it first.
CVcamFilter* CVcamFilter::Create() {
  CVcamFilter* filter = new (std::nothrow) CVcamFilter;
  if (!filter) return nullptr;
  VcamDebugLog("filter created");
  filter->pin_ = CVcamPin::Create(filter);
  ++gLiveObjects;
  return filter;
}

// The pin drops its filter pointer before this filter gives up its reference, because enumerators
// and FindPin callers may keep the pin alive past this point.
CVcamFilter::~CVcamFilter() {
  if (pin_) {
    pin_->DetachFilter();
    pin_->Release();
  }
  if (clock_) clock_->Release();
  --gLiveObjects;
}

HRESULT CVcamFilter::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // All four identifiers return the same IBaseFilter pointer, since IBaseFilter derives from
  // IMediaFilter and IPersist.
  if (riid == IID_IUnknown || riid == IID_IBaseFilter || riid == IID_IPersist || riid == IID_IMediaFilter) {
    *ppv = static_cast<IBaseFilter*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CVcamFilter::AddRef() { return static_cast<ULONG>(++refs_); }

ULONG CVcamFilter::Release() {
  // The result comes from the local copy, because after the delete, refs_ no longer exists.
  LONG n = --refs_;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

HRESULT CVcamFilter::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_VeloraCamera;
  return S_OK;
}

HRESULT CVcamFilter::Stop() {
  // The stream thread is stopped first, and the decommit then also wakes a thread left waiting in
  // GetBuffer.
  if (pin_) {
    pin_->StopStreaming();
    pin_->DecommitAllocator();
  }
  state_ = State_Stopped;
  return S_OK;
}

// A live source: paused, it has no data to cue, which tells the graph not
// to wait for a preroll sample.
HRESULT CVcamFilter::Pause() {
  state_ = State_Paused;
  return VFW_S_CANT_CUE;
}

HRESULT CVcamFilter::Run(REFERENCE_TIME start) {
  // A null clock_ is passed on as is, and Run is accepted straight from Stopped.
  if (pin_) pin_->StartStreaming(clock_, start);
  state_ = State_Running;
  return S_OK;
}

HRESULT CVcamFilter::GetState(DWORD, FILTER_STATE* state) {
  if (!state) return E_POINTER;
  *state = state_;
  // The timeout is ignored. VFW_S_CANT_CUE is repeated for as long as the filter stays paused.
  return state_ == State_Paused ? VFW_S_CANT_CUE : S_OK;
}

HRESULT CVcamFilter::SetSyncSource(IReferenceClock* clock) {
  // The new clock is counted before the old one is released, so setting the same clock twice never
  // drops its last reference.
  if (clock) clock->AddRef();
  if (clock_) clock_->Release();
  clock_ = clock;
  return S_OK;
}

HRESULT CVcamFilter::GetSyncSource(IReferenceClock** clock) {
  if (!clock) return E_POINTER;
  *clock = clock_;
  // With no clock, the output is null and the result is S_FALSE rather than an error.
  if (!clock_) return S_FALSE;
  clock_->AddRef();
  return S_OK;
}

HRESULT CVcamFilter::EnumPins(IEnumPins** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = CEnumPins::Create(this, pin_, 0);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

HRESULT CVcamFilter::FindPin(LPCWSTR id, IPin** ppPin) {
  if (!id || !ppPin) return E_POINTER;
  // Only kPinName matches; anything else gives a null pin and VFW_E_NOT_FOUND.
  if (pin_ && WideEqual(id, kPinName)) {
    pin_->AddRef();
    *ppPin = pin_;
    return S_OK;
  }
  *ppPin = nullptr;
  return VFW_E_NOT_FOUND;
}

HRESULT CVcamFilter::QueryFilterInfo(FILTER_INFO* info) {
  if (!info) return E_POINTER;
  CopyWideTruncated(info->achName, std::size(info->achName), kFilterFriendlyNameWide);
  info->pGraph = graph_;
  // The filter holds graph_ uncounted, but the caller receives a counted reference.
  if (graph_) graph_->AddRef();
  return S_OK;
}

HRESULT CVcamFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR) {
  // A null graph clears the pointer when the filter leaves; the name is ignored.
  graph_ = graph;
  return S_OK;
}

HRESULT CVcamFilter::QueryVendorInfo(LPWSTR* vendorInfo) {
  if (!vendorInfo) return E_POINTER;
  *vendorInfo = nullptr;
  return E_NOTIMPL;
}

CEnumPins* CEnumPins::Create(CVcamFilter* filter, CVcamPin* pin, LONG position) {
  return new (std::nothrow) CEnumPins(filter, pin, position);
}

CEnumPins::CEnumPins(CVcamFilter* filter, CVcamPin* pin, LONG position)
    : filter_(filter), pin_(pin), position_(position) {
  if (pin_) pin_->AddRef();
  ++gLiveObjects;
}

CEnumPins::~CEnumPins() {
  if (pin_) pin_->Release();
  --gLiveObjects;
}

HRESULT CEnumPins::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IEnumPins) {
    *ppv = static_cast<IEnumPins*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CEnumPins::AddRef() { return static_cast<ULONG>(++refs_); }

ULONG CEnumPins::Release() {
  LONG n = --refs_;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

HRESULT CEnumPins::Next(ULONG count, IPin** pins, ULONG* fetched) {
  if (!pins) return E_POINTER;
  ULONG returned = 0;
  // At most one pin is ever returned. At position 0, count 3 gives fetched 1 and S_FALSE. Count 0
  // gives S_OK with nothing written.
  if (position_ == 0 && count >= 1 && pin_) {
    pin_->AddRef();
    pins[0] = pin_;
    returned = 1;
    position_ = 1;
  }
  if (fetched) *fetched = returned;
  return returned == count ? S_OK : S_FALSE;
}

HRESULT CEnumPins::Skip(ULONG count) {
  // Counted in 64 bits: any ULONG count lands past the single pin without
  // wrapping, and the position stays at the end.
  const int64_t wanted = static_cast<int64_t>(position_) + count;
  // From position 0, Skip(1) gives position 1 and S_OK, while Skip(2) also gives position 1 but
  // returns S_FALSE.
  position_ = static_cast<LONG>(wanted < kPinCount ? wanted : kPinCount);
  return wanted > kPinCount ? S_FALSE : S_OK;
}

HRESULT CEnumPins::Reset() {
  position_ = 0;
  return S_OK;
}

HRESULT CEnumPins::Clone(IEnumPins** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = CEnumPins::Create(filter_, pin_, position_);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

}  // namespace filter
