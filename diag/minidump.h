// A writer of minidump files (the crash-dump format that lldb, gdb tools and
// crash servers read for Linux programs too): header, system information
// (x86-64 Linux), the exception, every thread with its registers and stack
// memory (the crashing thread first), the loaded modules with their ELF
// build ids, and the process memory map. It runs inside a signal handler: it
// allocates nothing, uses no stdio and reads /proc with plain system calls
// into static buffers. The other threads are parked by a real-time signal
// while the dump is written; PrepareMinidumpWriter installs its handler.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

namespace diag {

// What the dump says about the fault. Without a context the writer takes
// the current thread's own registers.
struct MinidumpFault {
  pid_t threadId = 0;
  int signal = 0;             // 0 when there is no exception stream to write
  int signalCode = 0;         // si_code
  const void* faultAddress = nullptr;
  const ucontext_t* context = nullptr;
};

// Gathers what does not change while the process runs (kernel release,
// processor) so that the crash path only reads memory and /proc. Call once
// before a crash can happen; later calls refresh nothing.
void PrepareMinidumpWriter();

// Writes the dump to fd. Not reentrant: the caller runs one writer at a time.
// On failure returns false with errno set.
bool WriteMinidump(int fd, const MinidumpFault& fault);

}  // namespace diag
