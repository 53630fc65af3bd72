// The camera filter "Velora" and its pin enumerator.
#pragma once

#include <atomic>

#include "platform/dshow/dshow.h"

namespace filter {

class CVcamPin;

class CVcamFilter final : public IBaseFilter {
 public:
  // Builds a filter with its pin; null when the filter cannot be allocated.
  static CVcamFilter* Create();

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;
  HRESULT GetState(DWORD timeoutMs, FILTER_STATE* state) override;
  HRESULT SetSyncSource(IReferenceClock* clock) override;
  HRESULT GetSyncSource(IReferenceClock** clock) override;
  HRESULT EnumPins(IEnumPins** ppEnum) override;
  HRESULT FindPin(LPCWSTR id, IPin** ppPin) override;
  HRESULT QueryFilterInfo(FILTER_INFO* info) override;
  HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
  HRESULT QueryVendorInfo(LPWSTR* vendorInfo) override;

 private:
  CVcamFilter() = default;
  ~CVcamFilter();

  std::atomic<LONG> refs_{1};
  CVcamPin* pin_ = nullptr;  // owning: one pin reference
  IReferenceClock* clock_ = nullptr;
  IFilterGraph* graph_ = nullptr;  // not counted
  FILTER_STATE state_ = State_Stopped;
};

class CEnumPins final : public IEnumPins {
 public:
  // Adds a reference to the pin; null when out of memory.
  static CEnumPins* Create(CVcamFilter* filter, CVcamPin* pin, LONG position);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumPins** ppEnum) override;

 private:
  CEnumPins(CVcamFilter* filter, CVcamPin* pin, LONG position);
  ~CEnumPins();

  std::atomic<LONG> refs_{1};
  CVcamFilter* filter_;  // not counted
  CVcamPin* pin_;        // counted, may be null
  LONG position_;
};

}  // namespace filter
