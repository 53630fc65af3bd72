// The DirectShow interfaces and structures that the camera filter implements
// or calls, declared with the documented slot orders, result codes and
// structure layouts. Text arguments and names are WCHAR strings, as there.
#pragma once

#if defined(_WIN32)
#include "platform/dshow/dshow_windows.h"
#else

#include <cstdint>

#include "platform/com/com.h"

using REFERENCE_TIME = int64_t;
using LONGLONG = int64_t;

// CaptureInputPin returns VFW_E_ALREADY_CONNECTED, VFW_E_NOT_CONNECTED, VFW_E_NO_ALLOCATOR and
// VFW_E_TYPE_NOT_ACCEPTED from this group.
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MakeHr(0x80040200);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = MakeHr(0x80040204);
constexpr HRESULT VFW_E_NOT_CONNECTED = MakeHr(0x80040209);
constexpr HRESULT VFW_E_NO_ALLOCATOR = MakeHr(0x8004020A);
constexpr HRESULT VFW_E_BADALIGN = MakeHr(0x8004020E);
constexpr HRESULT VFW_E_ALREADY_COMMITTED = MakeHr(0x8004020F);
constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = MakeHr(0x80040210);
constexpr HRESULT VFW_E_NOT_COMMITTED = MakeHr(0x80040211);
constexpr HRESULT VFW_E_SIZENOTSET = MakeHr(0x80040212);
constexpr HRESULT VFW_E_NOT_FOUND = MakeHr(0x80040216);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = MakeHr(0x8004022A);
constexpr HRESULT VFW_E_TIMEOUT = MakeHr(0x8004022E);
constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = MakeHr(0x80040249);
constexpr HRESULT VFW_E_BUFFER_OVERFLOW = MakeHr(0x8004020D);

constexpr HRESULT VFW_S_CANT_CUE = MakeHr(0x00040268);
// These are what an IKsPropertySet answers for a property id or a whole set it does not know.
constexpr HRESULT E_PROP_ID_UNSUPPORTED = MakeHr(0x80070490);
constexpr HRESULT E_PROP_SET_UNSUPPORTED = MakeHr(0x80070492);

// A flag for IMemAllocator::GetBuffer: return at once instead of waiting for a free buffer.
constexpr DWORD AM_GBF_NOWAIT = 4;
// The id within AMPROPSETID_Pin whose data is the pin's category GUID, such as
// PIN_CATEGORY_CAPTURE.
constexpr DWORD AMPROPERTY_PIN_CATEGORY = 0;
// The bit QuerySupported sets in *support when Get works for that property.
constexpr DWORD KSPROPERTY_SUPPORT_GET = 1;

// QueryInterface implementations compare against these; CaptureInputPin answers to IID_IPin and
// IID_IMemInputPin besides IID_IUnknown.
constexpr IID IID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IMediaFilter = {0x56A86899, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr IID IID_IBaseFilter = {0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr IID IID_IPin = {0x56A86891, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr IID IID_IEnumPins = {0x56A86892, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr IID IID_IMemInputPin = {0x56A8689D, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr IID IID_IMemAllocator = {0x56A8689C, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr IID IID_IMediaSample = {0x56A8689A, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr IID IID_IReferenceClock = {0x56A86897, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr IID IID_IEnumMediaTypes = {0x89C31040, 0x846B, 0x11CE, {0x97, 0xD3, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
constexpr IID IID_IKsPropertySet = {0x31EFAC30, 0x515C, 0x11D0, {0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93}};
constexpr GUID AMPROPSETID_Pin = {0x9B00F101, 0x1567, 0x11D1, {0xB3, 0xF1, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};
constexpr GUID PIN_CATEGORY_CAPTURE = {0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
constexpr IID IID_IAMStreamConfig = {0xC6E13340, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};

// kMemoryAllocatorRegistered below registers this CLSID with CreateMemoryAllocator when the module
// loads.
constexpr CLSID CLSID_MemoryAllocator = {0x1E651CC0, 0xB199, 0x11D0, {0x82, 0x12, 0x00, 0xC0, 0x4F, 0xC3, 0x2C, 0x45}};
// Devices of this category are listed as subkeys of CLSID\{this value}\Instance, each with a
// FriendlyName and a CLSID.
constexpr CLSID CLSID_VideoInputDeviceCategory = {
    0x860BB310, 0x5D01, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};

// AcceptableVideoType requires this as the major type.
constexpr GUID MEDIATYPE_Video = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID MEDIASUBTYPE_NV12 = {0x3231564E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID MEDIASUBTYPE_RGB24 = {0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// The format type saying that pbFormat holds a VIDEOINFOHEADER.
constexpr GUID FORMAT_VideoInfo = {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// It is the same value as the first field of MEDIASUBTYPE_NV12. dshow_windows.h declares it too,
// so shared sources find it on both builds.
constexpr DWORD kFourccNv12 = 0x3231564E;

// These are declared only on this non-Windows branch, where no system header provides them.
struct RECT {
  LONG left, top, right, bottom;
};

struct SIZE {
  LONG cx, cy;
};

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
// Nine 4-byte fields and two 2-byte fields give 40 bytes with no padding. The assert therefore
// also fails if LONG or DWORD is not 4 bytes.
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};
// Two 16-byte RECTs and two DWORDs put AvgTimePerFrame at 40 with no padding. 40 + 8 + 40 = 88.
static_assert(sizeof(VIDEOINFOHEADER) == 88);
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40);

struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  // A CoTaskMemAlloc'ed block of cbFormat bytes that the record owns, as pUnk owns one reference;
  // FreeMediaType gives both back.
  BYTE* pbFormat;
};
// 16+16+4+4+4 = 44, and formattype ends at 60. pUnk is padded to 64 and ends at 72, cbFormat ends
// at 76, and pbFormat sits at 80 and ends at 88. This holds only with 8-byte pointers.
static_assert(sizeof(AM_MEDIA_TYPE) == 88);

struct VIDEO_STREAM_CONFIG_CAPS {
  GUID guid;
  ULONG VideoStandard;
  SIZE InputSize;
  SIZE MinCroppingSize;
  SIZE MaxCroppingSize;
  int CropGranularityX;
  int CropGranularityY;
  int CropAlignX;
  int CropAlignY;
  SIZE MinOutputSize;
  SIZE MaxOutputSize;
  int OutputGranularityX;
  int OutputGranularityY;
  int StretchTapsX;
  int StretchTapsY;
  int ShrinkTapsX;
  int ShrinkTapsY;
  LONGLONG MinFrameInterval;
  LONGLONG MaxFrameInterval;
  LONG MinBitsPerSecond;
  LONG MaxBitsPerSecond;
};
// GUID, ULONG, three SIZEs and four ints end at 60, two SIZEs at 76, and six ints at 100. Padding
// moves MinFrameInterval to 104, and the two LONGLONGs and two LONGs end at 128.
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == 128);
static_assert(offsetof(VIDEO_STREAM_CONFIG_CAPS, MinFrameInterval) == 104);

// Buffer count and per-buffer size, followed by the alignment and the prefix bytes reserved before
// each buffer.
struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};

// The fixed int32_t base keeps these enums 4 bytes wide, which PIN_INFO's achName offset of 12
// relies on.
enum PIN_DIRECTION : int32_t { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
enum FILTER_STATE : int32_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

// Both lengths count WCHARs, not bytes.
constexpr int kMaxPinName = 128;
constexpr int kMaxFilterName = 128;

// Declared ahead because the structures below hold pointers to them.
class IBaseFilter;
class IFilterGraph;
class IEnumFilters;
class IEnumMediaTypes;

struct PIN_INFO {
  IBaseFilter* pFilter;
  PIN_DIRECTION dir;
  WCHAR achName[kMaxPinName];
};
static_assert(sizeof(PIN_INFO) == 272);
// An 8-byte pFilter plus a 4-byte dir puts achName at 12. 128 two-byte WCHARs end at 268, which is
// padded to 272, so WCHAR must be 2 bytes.
static_assert(offsetof(PIN_INFO, achName) == 12);

struct FILTER_INFO {
  WCHAR achName[kMaxFilterName];
  IFilterGraph* pGraph;
};
static_assert(sizeof(FILTER_INFO) == 264);
// 128 two-byte WCHARs take 256 bytes, then the 8-byte pointer ends at 264.
static_assert(offsetof(FILTER_INFO, pGraph) == 256);

// Interfaces have no data and a protected non-virtual destructor. A virtual one would add vtable
// entries and shift every slot after IUnknown's. Objects are destroyed only through Release, never
// by delete on an interface pointer.
class IPersist : public IUnknown {
 public:
  virtual HRESULT GetClassID(CLSID* clsid) = 0;

 protected:
  ~IPersist() = default;
};

class IReferenceClock : public IUnknown {
 public:
  virtual HRESULT GetTime(REFERENCE_TIME* time) = 0;
  // Event handles and cookies are carried as uintptr_t so that a pointer-sized value fits.
  virtual HRESULT AdviseTime(REFERENCE_TIME base, REFERENCE_TIME offset, uintptr_t event, uintptr_t* cookie) = 0;
  virtual HRESULT AdvisePeriodic(REFERENCE_TIME start, REFERENCE_TIME period, uintptr_t semaphore,
                                 uintptr_t* cookie) = 0;
  virtual HRESULT Unadvise(uintptr_t cookie) = 0;

 protected:
  ~IReferenceClock() = default;
};

// Deriving from IPersist puts GetClassID ahead of Stop in the vtable.
class IMediaFilter : public IPersist {
 public:
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Run(REFERENCE_TIME start) = 0;
  virtual HRESULT GetState(DWORD timeoutMs, FILTER_STATE* state) = 0;
  virtual HRESULT SetSyncSource(IReferenceClock* clock) = 0;
  virtual HRESULT GetSyncSource(IReferenceClock** clock) = 0;

 protected:
  ~IMediaFilter() = default;
};

class IPin;
class IEnumPins;

class IBaseFilter : public IMediaFilter {
 public:
  virtual HRESULT EnumPins(IEnumPins** ppEnum) = 0;
  virtual HRESULT FindPin(LPCWSTR id, IPin** ppPin) = 0;
  virtual HRESULT QueryFilterInfo(FILTER_INFO* info) = 0;
  virtual HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) = 0;
  virtual HRESULT QueryVendorInfo(LPWSTR* vendorInfo) = 0;

 protected:
  ~IBaseFilter() = default;
};

class IFilterGraph : public IUnknown {
 public:
  virtual HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
  virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;
  virtual HRESULT EnumFilters(IEnumFilters** ppEnum) = 0;
  virtual HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) = 0;
  virtual HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT Reconnect(IPin* pin) = 0;
  virtual HRESULT Disconnect(IPin* pin) = 0;
  virtual HRESULT SetDefaultSyncSource() = 0;

 protected:
  ~IFilterGraph() = default;
};

class IPin : public IUnknown {
 public:
  // The declaration order is the vtable slot order; CaptureInputPin overrides every method,
  // Connect included.
  virtual HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT Disconnect() = 0;
  virtual HRESULT ConnectedTo(IPin** pin) = 0;
  virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT QueryPinInfo(PIN_INFO* info) = 0;
  virtual HRESULT QueryDirection(PIN_DIRECTION* dir) = 0;
  virtual HRESULT QueryId(LPWSTR* id) = 0;
  virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) = 0;
  virtual HRESULT QueryInternalConnections(IPin** pins, ULONG* count) = 0;
  virtual HRESULT EndOfStream() = 0;
  virtual HRESULT BeginFlush() = 0;
  virtual HRESULT EndFlush() = 0;
  virtual HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) = 0;

 protected:
  ~IPin() = default;
};

class IEnumPins : public IUnknown {
 public:
  virtual HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumPins** ppEnum) = 0;

 protected:
  ~IEnumPins() = default;
};

class IEnumMediaTypes : public IUnknown {
 public:
  // Each returned record is owned by the caller, who frees it with DeleteMediaType.
  virtual HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMediaTypes** ppEnum) = 0;

 protected:
  ~IEnumMediaTypes() = default;
};

class IAMStreamConfig : public IUnknown {
 public:
  virtual HRESULT SetFormat(AM_MEDIA_TYPE* mt) = 0;
  // The returned record is owned by the caller and freed with DeleteMediaType.
  virtual HRESULT GetFormat(AM_MEDIA_TYPE** mt) = 0;
  // size is the byte size of one caps block; for video it is 128, a VIDEO_STREAM_CONFIG_CAPS.
  virtual HRESULT GetNumberOfCapabilities(int* count, int* size) = 0;
  // caps must point to at least the size that GetNumberOfCapabilities reported.
  virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) = 0;

 protected:
  ~IAMStreamConfig() = default;
};

// Property sets on a pin; capture graph builders ask the pin's category.
class IKsPropertySet : public IUnknown {
 public:
  virtual HRESULT Set(REFGUID set, DWORD id, void* instance, DWORD instanceBytes, void* data, DWORD dataBytes) = 0;
  // returned receives how many bytes Get wrote into data.
  virtual HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instanceBytes, void* data, DWORD dataBytes,
                      DWORD* returned) = 0;
  virtual HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) = 0;

 protected:
  ~IKsPropertySet() = default;
};

class IMediaSample : public IUnknown {
 public:
  virtual HRESULT GetPointer(BYTE** buffer) = 0;
  // GetSize is the buffer's capacity; GetActualDataLength is how many of those bytes hold data.
  virtual LONG GetSize() = 0;
  virtual HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
  virtual HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
  virtual HRESULT IsSyncPoint() = 0;
  virtual HRESULT SetSyncPoint(BOOL sync) = 0;
  virtual HRESULT IsPreroll() = 0;
  virtual HRESULT SetPreroll(BOOL preroll) = 0;
  virtual LONG GetActualDataLength() = 0;
  virtual HRESULT SetActualDataLength(LONG length) = 0;
  virtual HRESULT GetMediaType(AM_MEDIA_TYPE** mt) = 0;
  virtual HRESULT SetMediaType(AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT IsDiscontinuity() = 0;
  virtual HRESULT SetDiscontinuity(BOOL discontinuity) = 0;
  virtual HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) = 0;
  virtual HRESULT SetMediaTime(LONGLONG* start, LONGLONG* end) = 0;

 protected:
  ~IMediaSample() = default;
};

class IMemAllocator : public IUnknown {
 public:
  virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) = 0;
  virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) = 0;
  virtual HRESULT Commit() = 0;
  virtual HRESULT Decommit() = 0;
  // flags may carry AM_GBF_NOWAIT.
  virtual HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD flags) = 0;
  virtual HRESULT ReleaseBuffer(IMediaSample* sample) = 0;

 protected:
  ~IMemAllocator() = default;
};

class IMemInputPin : public IUnknown {
 public:
  // CaptureInputPin answers VFW_E_NO_ALLOCATOR here, so the sender must bring its own allocator.
  virtual HRESULT GetAllocator(IMemAllocator** allocator) = 0;
  virtual HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) = 0;
  virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) = 0;
  virtual HRESULT Receive(IMediaSample* sample) = 0;
  virtual HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) = 0;
  virtual HRESULT ReceiveCanBlock() = 0;

 protected:
  ~IMemInputPin() = default;
};

// Frees the format block and the pUnk reference of a media type, not the record.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a CoTaskMemAlloc'ed record and what it holds.
void DeleteMediaType(AM_MEDIA_TYPE* mt);
// Copies a media type with its own format block; false when out of memory.
bool CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src);

// The built-in memory allocator (CLSID_MemoryAllocator).
HRESULT CreateMemoryAllocator(REFIID riid, void** ppv);

// Every module that includes these declarations gets the built-in allocator
// class registered at load time, so CoCreateInstance finds it by CLSID
// without a start-up call; a static library member alone would be dropped by
// the linker when nothing names it.
inline const bool kMemoryAllocatorRegistered =
    (CoRegisterBuiltinClass(CLSID_MemoryAllocator, CreateMemoryAllocator), true);

#endif  // _WIN32
