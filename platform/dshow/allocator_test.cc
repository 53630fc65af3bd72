/*
 * Tests the memory allocator, created through CoCreateInstance, end to end. The cases check the
 * order of property and commit calls, and the size, alignment, length and time handling of each
 * sample. They also check how GetBuffer blocks across threads, including a sample still held after
 * the test drops its own allocator reference, which keeps the allocator alive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dshow/dshow.h"

namespace {

IMemAllocator* NewAllocator() {
  IMemAllocator* a = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                             reinterpret_cast<void**>(&a)),
            S_OK);
  return a;
}

TEST(MemAllocator, PropertiesAndCommitRules) {
  IMemAllocator* a = NewAllocator();
  ASSERT_NE(a, nullptr);
  IMediaSample* s = nullptr;
  EXPECT_EQ(a->Commit(), VFW_E_SIZENOTSET);
  EXPECT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  // Fields in order: cBuffers, cbBuffer, cbAlign, cbPrefix.
  ALLOCATOR_PROPERTIES req{3, 1382400, 1, 0}, actual{};
  // An alignment of 3 is not a power of two.
  ALLOCATOR_PROPERTIES badAlign{3, 100, 3, 0};
  EXPECT_EQ(a->SetProperties(&badAlign, &actual), VFW_E_BADALIGN);
  EXPECT_EQ(a->SetProperties(&req, nullptr), E_POINTER);
  EXPECT_EQ(a->SetProperties(&req, &actual), S_OK);
  EXPECT_EQ(actual.cBuffers, 3);
  EXPECT_EQ(actual.cbBuffer, 1382400);
  EXPECT_EQ(a->Commit(), S_OK);
  EXPECT_EQ(a->SetProperties(&req, &actual), VFW_E_ALREADY_COMMITTED);
  EXPECT_EQ(a->Decommit(), S_OK);
  // Decommitted with no samples out, the last Release deletes the allocator and returns 0.
  EXPECT_EQ(a->Release(), 0u);
}

TEST(MemAllocator, SamplesCarrySizeLengthAndTimes) {
  IMemAllocator* a = NewAllocator();
  // One 64-byte buffer, aligned to 16 bytes after an 8-byte prefix.
  ALLOCATOR_PROPERTIES req{1, 64, 16, 8}, actual{};
  ASSERT_EQ(a->SetProperties(&req, &actual), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  BYTE* p = nullptr;
  EXPECT_EQ(s->GetPointer(&p), S_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  EXPECT_EQ(s->GetSize(), 64);
  EXPECT_EQ(s->SetActualDataLength(65), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(60), S_OK);
  EXPECT_EQ(s->GetActualDataLength(), 60);
  REFERENCE_TIME t0 = 0, t1 = 0;
  EXPECT_EQ(s->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
  REFERENCE_TIME start = 1000, stop = 334333;
  EXPECT_EQ(s->SetTime(&start, &stop), S_OK);
  EXPECT_EQ(s->GetTime(&t0, &t1), S_OK);
  EXPECT_EQ(t0, 1000);
  EXPECT_EQ(t1, 334333);
  // The only buffer is out: a non-waiting request times out.
  IMediaSample* second = nullptr;
  EXPECT_EQ(a->GetBuffer(&second, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
  // The count reaches zero and the sample goes back to the pool, so the next no-wait request gets
  // it.
  EXPECT_EQ(s->Release(), 0u);
  ASSERT_EQ(a->GetBuffer(&second, nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
  // The times set by the first user were cleared when the sample was handed out again.
  EXPECT_EQ(second->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
  second->Release();
  a->Decommit();
  a->Release();
}

TEST(MemAllocator, GetBufferBlocksUntilReturnOrDecommit) {
  IMemAllocator* a = NewAllocator();
  ALLOCATOR_PROPERTIES req{1, 16, 1, 0}, actual{};
  ASSERT_EQ(a->SetProperties(&req, &actual), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  IMediaSample* held = nullptr;
  ASSERT_EQ(a->GetBuffer(&held, nullptr, nullptr, 0), S_OK);

  std::atomic<HRESULT> result{E_FAIL};
  // The waiter blocks until held is released on the main thread; if the release comes first, it
  // just takes the free sample.
  std::thread waiter([&] {
    IMediaSample* s = nullptr;
    result = a->GetBuffer(&s, nullptr, nullptr, 0);
    if (s) s->Release();
  });
  held->Release();
  waiter.join();
  EXPECT_EQ(result.load(), S_OK);

  // Takes the single sample again, so the next request has to block.
  ASSERT_EQ(a->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
  result = E_FAIL;
  std::thread blocked([&] {
    IMediaSample* s = nullptr;
    result = a->GetBuffer(&s, nullptr, nullptr, 0);
  });
  // Decommit wakes the blocked thread, which finds the allocator uncommitted; if Decommit runs
  // before the thread calls GetBuffer, the result is the same error at once.
  a->Decommit();
  blocked.join();
  EXPECT_EQ(result.load(), VFW_E_NOT_COMMITTED);
  // The allocator outlives its last reference while a sample is still out.
  EXPECT_EQ(a->Release(), 1u);
  BYTE* p = nullptr;
  held->GetPointer(&p);
  // Writing through the pointer shows the memory is still valid; releasing held then frees the
  // pool and, through ReleaseBuffer, the allocator.
  p[0] = 1;
  held->Release();
}

}  // namespace
