// The built-in memory allocator: a fixed pool of samples handed out by
// GetBuffer (which blocks while every sample is held downstream) and returned
// when their last reference is released. Each outstanding sample holds a
// reference on the allocator, so a pin that releases the allocator while
// samples are still downstream does not free their memory under them.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/dshow/dshow.h"

namespace {

// Declared ahead so MediaSample can keep a pointer to its owner and call ReleaseBuffer.
class MemAllocator;

// A pooled sample: when its count reaches zero it goes back to its allocator instead of being
// deleted.
class MediaSample final : public IMediaSample {
 public:
  MediaSample(MemAllocator* owner, BYTE* block, BYTE* data, LONG size) : owner_(owner), block_(block), data_(data), size_(size) {}
  // Frees the whole malloc block; data_ points inside it, past the prefix and the alignment
  // padding.
  ~MediaSample() { std::free(block_); }

  // Runs each time GetBuffer hands the sample out. The count starts at 1 for the caller, the
  // previous user's times and flags are cleared, and the length is reset to the full size.
  void PrepareForUse() {
    refs_.store(1);
    timeValid_ = 0;
    mediaTimeValid_ = false;
    sync_ = preroll_ = discontinuity_ = false;
    actual_ = size_;
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMediaSample) {
      *ppv = static_cast<IMediaSample*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG Release() override;

  HRESULT GetPointer(BYTE** buffer) override {
    if (!buffer) return E_POINTER;
    *buffer = data_;
    return S_OK;
  }
  LONG GetSize() override { return size_; }
  HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override {
    if (!start || !end) return E_POINTER;
    // With only a start time set, the end is reported as start + 1 but the call still returns
    // VFW_E_SAMPLE_TIME_NOT_SET; a start of 1000 gives an end of 1001.
    if (timeValid_ == 0) return VFW_E_SAMPLE_TIME_NOT_SET;
    *start = start_;
    *end = timeValid_ == 2 ? end_ : start_ + 1;
    return timeValid_ == 2 ? S_OK : VFW_E_SAMPLE_TIME_NOT_SET;
  }
  HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override {
    // A null start clears both times whatever end holds.
    if (!start) {
      timeValid_ = 0;
      return S_OK;
    }
    start_ = *start;
    timeValid_ = 1;
    if (end) {
      end_ = *end;
      timeValid_ = 2;
    }
    return S_OK;
  }
  HRESULT IsSyncPoint() override { return sync_ ? S_OK : S_FALSE; }
  HRESULT SetSyncPoint(BOOL sync) override {
    sync_ = sync != FALSE;
    return S_OK;
  }
  HRESULT IsPreroll() override { return preroll_ ? S_OK : S_FALSE; }
  HRESULT SetPreroll(BOOL preroll) override {
    preroll_ = preroll != FALSE;
    return S_OK;
  }
  LONG GetActualDataLength() override { return actual_; }
  HRESULT SetActualDataLength(LONG length) override {
    // The length must lie in 0..size; 65 on a 64-byte buffer overflows.
    if (length < 0 || length > size_) return VFW_E_BUFFER_OVERFLOW;
    actual_ = length;
    return S_OK;
  }
  HRESULT GetMediaType(AM_MEDIA_TYPE** mt) override {
    if (!mt) return E_POINTER;
    *mt = nullptr;
    // Samples carry no media type of their own, so the call answers S_FALSE with a null pointer.
    return S_FALSE;
  }
  HRESULT SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT IsDiscontinuity() override { return discontinuity_ ? S_OK : S_FALSE; }
  HRESULT SetDiscontinuity(BOOL d) override {
    discontinuity_ = d != FALSE;
    return S_OK;
  }
  HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) override {
    if (!start || !end) return E_POINTER;
    if (!mediaTimeValid_) return VFW_E_SAMPLE_TIME_NOT_SET;
    *start = mediaStart_;
    *end = mediaEnd_;
    return S_OK;
  }
  HRESULT SetMediaTime(LONGLONG* start, LONGLONG* end) override {
    // Both pointers are needed; if either is null, the media times are cleared.
    mediaTimeValid_ = start && end;
    if (mediaTimeValid_) {
      mediaStart_ = *start;
      mediaEnd_ = *end;
    }
    return S_OK;
  }

 private:
  // Not a counted reference: GetBuffer raises the allocator's count for each sample it hands out
  // instead.
  MemAllocator* owner_;
  BYTE* block_;
  BYTE* data_;
  LONG size_;
  std::atomic<LONG> refs_{0};
  LONG actual_ = 0;
  int timeValid_ = 0;  // 0 none, 1 start only, 2 start and end
  REFERENCE_TIME start_ = 0, end_ = 0;
  bool mediaTimeValid_ = false;
  LONGLONG mediaStart_ = 0, mediaEnd_ = 0;
  bool sync_ = false, preroll_ = false, discontinuity_ = false;
};

// Zero and negative values are rejected; 8 & 7 = 0 passes, while 3 & 2 = 2 fails.
bool IsPowerOfTwo(LONG v) { return v > 0 && (v & (v - 1)) == 0; }

class MemAllocator final : public IMemAllocator {
 public:
  ~MemAllocator() { FreeSamples(); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
      *ppv = static_cast<IMemAllocator*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG Release() override {
    LONG n = --refs_;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

  // Allowed only while decommitted with no samples out, because the pool is sized from these
  // values. cBuffers and cbBuffer are not checked here; Commit rejects values that are not
  // positive. A negative prefix is clamped to zero.
  HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override {
    if (!request || !actual) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (committed_) return VFW_E_ALREADY_COMMITTED;
    if (outstanding_ > 0) return VFW_E_BUFFERS_OUTSTANDING;
    if (!IsPowerOfTwo(request->cbAlign)) return VFW_E_BADALIGN;
    props_ = *request;
    if (props_.cbPrefix < 0) props_.cbPrefix = 0;
    propsSet_ = true;
    *actual = props_;
    return S_OK;
  }
  HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) override {
    if (!props) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *props = props_;
    return S_OK;
  }
  HRESULT Commit() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!propsSet_ || props_.cBuffers <= 0 || props_.cbBuffer <= 0) return VFW_E_SIZENOTSET;
    if (committed_) return S_OK;
    // A pool still alive from before a Decommit, because samples were out at the time, is reused
    // rather than allocated again.
    if (samples_.empty() && !AllocateSamples()) return E_OUTOFMEMORY;
    committed_ = true;
    return S_OK;
  }
  HRESULT Decommit() override {
    std::lock_guard<std::mutex> lock(mutex_);
    committed_ = false;
    // Samples still downstream come back later; the pool goes with the last one.
    if (outstanding_ == 0) FreeSamples();
    // Wakes every waiter; each blocked GetBuffer then sees committed_ false and returns
    // VFW_E_NOT_COMMITTED.
    wake_.notify_all();
    return S_OK;
  }
  HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME*, REFERENCE_TIME*, DWORD flags) override {
    if (!sample) return E_POINTER;
    *sample = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    // committed_ is checked again after every wake, so a Decommit ends the wait even while the
    // pool is empty, and a spurious wake just waits again.
    while (true) {
      if (!committed_) return VFW_E_NOT_COMMITTED;
      if (!free_.empty()) break;
      if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      wake_.wait(lock);
    }
    MediaSample* s = free_.back();
    free_.pop_back();
    // Counts the samples that are out; Decommit and ReleaseBuffer use it to decide when the pool
    // can be freed.
    ++outstanding_;
    s->PrepareForUse();
    // Each sample handed out holds one reference on the allocator, which ReleaseBuffer drops.
    ++refs_;
    *sample = s;
    return S_OK;
  }
  // Called by MediaSample::Release when a sample's count reaches zero.
  HRESULT ReleaseBuffer(IMediaSample* sample) override {
    if (!sample) return E_POINTER;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --outstanding_;
      // While committed, the sample goes back on the free list and one waiter is woken; after a
      // Decommit, the last sample to come back frees the whole pool.
      if (committed_) {
        free_.push_back(static_cast<MediaSample*>(sample));
        wake_.notify_one();
      } else if (outstanding_ == 0) {
        FreeSamples();
      }
    }
    // This runs outside the lock, because it may delete the allocator, and destroying mutex_ while
    // it is held is not allowed.
    Release();  // the reference the sample held; may free the allocator
    return S_OK;
  }

 private:
  bool AllocateSamples() {
    for (LONG i = 0; i < props_.cBuffers; ++i) {
      // Each block holds the prefix, the buffer and the alignment so the aligned data still fits.
      // With prefix 8, buffer 64 and align 16 the block is 88 bytes; the data starts at most 15
      // bytes past block+8, so it ends by byte 87.
      size_t bytes = static_cast<size_t>(props_.cbPrefix) + static_cast<size_t>(props_.cbBuffer) +
                     static_cast<size_t>(props_.cbAlign);
      BYTE* block = static_cast<BYTE*>(std::malloc(bytes));
      if (!block) {
        // On failure the samples already made are freed, leaving an empty pool.
        FreeSamples();
        return false;
      }
      uintptr_t p = reinterpret_cast<uintptr_t>(block) + static_cast<uintptr_t>(props_.cbPrefix);
      uintptr_t align = static_cast<uintptr_t>(props_.cbAlign);
      // Rounds up to the next multiple of align; the mask works because align is a power of two.
      p = (p + align - 1) & ~(align - 1);
      samples_.push_back(new MediaSample(this, block, reinterpret_cast<BYTE*>(p), props_.cbBuffer));
    }
    // Every sample starts out free.
    free_ = samples_;
    return true;
  }
  void FreeSamples() {
    for (MediaSample* s : samples_) delete s;
    samples_.clear();
    free_.clear();
  }

  // Starts at 1 for the creator; CreateMemoryAllocator trades that reference for the one
  // QueryInterface gives the caller.
  std::atomic<LONG> refs_{1};
  std::mutex mutex_;
  std::condition_variable wake_;
  ALLOCATOR_PROPERTIES props_{};
  bool propsSet_ = false;
  bool committed_ = false;
  int outstanding_ = 0;
  std::vector<MediaSample*> samples_;
  std::vector<MediaSample*> free_;
};

ULONG MediaSample::Release() {
  LONG n = --refs_;
  // At zero the sample goes back to the pool; samples are deleted only by FreeSamples.
  if (n == 0) owner_->ReleaseBuffer(this);
  return static_cast<ULONG>(n);
}

}  // namespace

HRESULT CreateMemoryAllocator(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // nothrow new lets an allocation failure become E_OUTOFMEMORY.
  MemAllocator* a = new (std::nothrow) MemAllocator;
  if (!a) {
    *ppv = nullptr;
    return E_OUTOFMEMORY;
  }
  // QueryInterface adds the caller's reference and Release drops the creation one, so an
  // unsupported riid deletes the allocator and leaves *ppv null.
  HRESULT hr = a->QueryInterface(riid, ppv);
  a->Release();
  return hr;
}
