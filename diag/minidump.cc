/*
 * Writes a crash dump in the minidump file format for an x86-64 Linux process, working only in
 * fixed static buffers. PrepareMinidumpWriter must run first: it caches kernel and CPU facts and
 * installs the real-time signal handler that parks other threads. WriteMinidump parks those
 * threads, and WriteParked then reads /proc/self/maps and lays out the header, directory and every
 * stream in one arena whose offsets are file offsets. Raw process memory (stacks, code, the maps
 * text) is recorded as blobs. WriteOut assigns each blob the file offset after the arena, patches
 * the arena's RVA fields, and writes the arena and then the blobs. ReleaseOtherThreads then lets
 * the threads go.
 */
#include "diag/minidump.h"

#include <cpuid.h>
#include <dirent.h>
#include <linux/futex.h>
#include <sched.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "diag/signalsafe.h"

namespace diag {

namespace {

// ---- The file format (little-endian, 4-byte packing as the format defines).

#pragma pack(push, 4)
struct MdLocation {
  // dataSize bytes at file offset rva. Because the arena is written first from file offset zero,
  // an arena offset is directly usable as an rva.
  uint32_t dataSize;
  uint32_t rva;
};
struct MdHeader {
  // A reader finds streamCount directory entries at streamDirectoryRva.
  uint32_t signature;
  uint32_t version;
  uint32_t streamCount;
  uint32_t streamDirectoryRva;
  uint32_t checksum;
  uint32_t timeDateStamp;
  uint64_t flags;
};
struct MdDirectory {
  // One directory entry names a stream type and where its bytes sit in the file.
  uint32_t streamType;
  MdLocation location;
};
struct MdMemoryDescriptor {
  uint64_t start;
  MdLocation memory;
};
struct MdThread {
  // stack.memory.rva and context both point elsewhere in the file; the stack's rva is only known
  // once WriteOut places the blobs.
  uint32_t threadId;
  uint32_t suspendCount;
  uint32_t priorityClass;
  uint32_t priority;
  uint64_t environmentBlock;
  MdMemoryDescriptor stack;
  MdLocation context;
};
struct MdSystemInfo {
  uint16_t processorArchitecture;
  uint16_t processorLevel;
  uint16_t processorRevision;
  uint8_t numberOfProcessors;
  uint8_t productType;
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;
  uint32_t csdVersionRva;
  uint16_t suiteMask;
  uint16_t reserved;
  uint32_t vendorId[3];
  uint32_t versionInformation;
  uint32_t featureInformation;
  uint32_t amdExtendedFeatures;
};
struct MdMiscInfo {
  uint32_t sizeOfInfo;
  uint32_t flags1;
  uint32_t processId;
  uint32_t processCreateTime;
  uint32_t processUserTime;
  uint32_t processKernelTime;
};
struct MdException {
  // Filled by AddException with Linux signal data rather than a native exception code.
  uint32_t code;
  uint32_t flags;
  uint64_t record;
  uint64_t address;
  uint32_t parameterCount;
  uint32_t unusedAlignment;
  uint64_t information[15];
};
struct MdExceptionStream {
  uint32_t threadId;
  uint32_t alignment;
  MdException exception;
  MdLocation threadContext;
};
struct MdModule {
  // moduleNameRva points at an AddString record; cvRecord holds the GNU build id behind a
  // four-byte signature.
  uint64_t baseOfImage;
  uint32_t sizeOfImage;
  uint32_t checksum;
  uint32_t timeDateStamp;
  uint32_t moduleNameRva;
  uint32_t versionInfo[13];
  MdLocation cvRecord;
  MdLocation miscRecord;
  uint64_t reserved0;
  uint64_t reserved1;
};
// The AMD64 thread context as the format stores it.
struct MdContextAmd64 {
  // FillContext sets only the integer, control, segment, flags and FXSAVE parts; everything else
  // stays zero because Reserve clears the space.
  uint64_t parameterHome[6];
  uint32_t contextFlags;
  uint32_t mxCsr;
  uint16_t cs, ds, es, fs, gs, ss;
  uint32_t eflags;
  uint64_t debugRegisters[6];
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  uint8_t floatSave[512];  // FXSAVE layout
  uint8_t vectorRegisters[26 * 16];
  uint64_t vectorControl;
  uint64_t debugControl;
  uint64_t lastBranchToRip;
  uint64_t lastBranchFromRip;
  uint64_t lastExceptionToRip;
  uint64_t lastExceptionFromRip;
};
#pragma pack(pop)

// These sizes pin the packed layout, so any field change that would move bytes in the file fails
// to compile.
static_assert(sizeof(MdHeader) == 32);
static_assert(sizeof(MdDirectory) == 12);
static_assert(sizeof(MdMemoryDescriptor) == 16);
static_assert(sizeof(MdThread) == 48);
static_assert(sizeof(MdSystemInfo) == 56);
static_assert(sizeof(MdMiscInfo) == 24);
static_assert(sizeof(MdExceptionStream) == 168);
static_assert(sizeof(MdModule) == 108);
static_assert(sizeof(MdContextAmd64) == 1232);

constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kVersion = 0xA793;
constexpr uint32_t kStreamThreadList = 3;
constexpr uint32_t kStreamModuleList = 4;
constexpr uint32_t kStreamMemoryList = 5;
constexpr uint32_t kStreamException = 6;
constexpr uint32_t kStreamSystemInfo = 7;
constexpr uint32_t kStreamMiscInfo = 15;
constexpr uint32_t kStreamLinuxMaps = 0x47670009;  // /proc/self/maps text
// WriteParked adds at most seven streams (system info, misc, threads, memory, exception, modules,
// maps), so eight directory slots are enough.
constexpr int kMaxStreams = 8;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kMiscInfoHasProcessId = 1;
constexpr uint32_t kContextAmd64 = 0x00100000;
// FillContext sets all three flags together to tell readers which parts of the context are valid.
constexpr uint32_t kContextControl = kContextAmd64 | 0x1;
constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;
constexpr uint32_t kCvSignatureElfBuildId = 0x4270454C;  // "BpEL"

// ---- Limits of the static storage the crash path works in.

constexpr size_t kMapsBytes = 1 << 20;
// Lines beyond this count are not parsed, so addresses in them look unmapped.
constexpr size_t kMaxMappings = 8192;
constexpr size_t kMaxModules = 1024;
// When a Reserve would pass this size it fails and the whole dump fails with ENOMEM.
constexpr size_t kArenaBytes = 2 << 20;
constexpr size_t kMaxBuildIdBytes = 64;
// The x86-64 System V ABI lets leaf code use 128 bytes below the stack pointer, so those bytes are
// saved too.
constexpr uint64_t kStackRedZone = 128;
constexpr uint64_t kMaxStackBytes = 512 * 1024;
constexpr uint64_t kCodeBytesAroundIp = 256;
// Threads beyond this count are never signalled and so do not appear in the dump.
constexpr size_t kMaxOtherThreads = 256;
constexpr uint64_t kParkWaitMs = 1000;
// The real-time signal that parks the other threads; nothing else in the
// program uses real-time signals.
constexpr int kSnapshotSignalOffset = 3;
// At most one stack per thread (the crashing one plus kMaxOtherThreads), one code range and the
// maps text.
constexpr size_t kMaxBlobs = kMaxOtherThreads + 3;  // stacks, code, maps

// One parsed line of /proc/self/maps.
struct Mapping {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  bool readable;
  bool executable;
  const char* path;  // inside g_maps, not terminated
  size_t pathLength;
};

// Bytes that go to the file after the arena, straight from memory.
struct Blob {
  const void* data;
  size_t size;
  // WriteOut stores the blob's file offset at each of these arena offsets; a stack needs two
  // (memory list and thread entry), code and maps one.
  size_t rvaPatch[2];  // arena offsets of the RVA fields that point here
  int patchCount;
};

// Filled once outside the crash path so that writing the dump only copies these values.
struct SystemFacts {
  bool ready = false;
  char csdVersion[256];
  uint32_t major = 0, minor = 0, build = 0;
  uint8_t processors = 1;
  uint16_t level = 0, revision = 0;
  uint32_t vendorId[3] = {};
  uint32_t versionInformation = 0, featureInformation = 0, amdExtendedFeatures = 0;
};

SystemFacts g_facts;
char g_maps[kMapsBytes];
size_t g_mapsLength = 0;
Mapping g_mappings[kMaxMappings];
size_t g_mappingCount = 0;
// The first g_arenaLength bytes of the file, written verbatim.
alignas(8) unsigned char g_arena[kArenaBytes];
size_t g_arenaLength = 0;
Blob g_blobs[kMaxBlobs];
size_t g_blobCount = 0;
ucontext_t g_ownContext;
// Written in place of memory the kernel refuses to read.
const unsigned char g_zeros[4096] = {};

// ---- Arena: everything but raw memory is laid out here first.

bool Reserve(size_t size, size_t* offset) {
  // Each reservation starts on an 8-byte boundary, e.g. a length of 13 gives a start of 16; on
  // failure the arena length is left unchanged.
  size_t start = (g_arenaLength + 7) & ~size_t{7};
  if (start + size > kArenaBytes) return false;
  // Zeroing means fields a stream never sets, padding and string terminators all reach the file as
  // zero.
  std::memset(g_arena + start, 0, size);
  *offset = start;
  g_arenaLength = start + size;
  return true;
}

template <typename T>
T* At(size_t offset) {
  return reinterpret_cast<T*>(g_arena + offset);
}

// Once kMaxBlobs are held further blobs are dropped and their RVA fields keep the zero they were
// given.
void AddBlob(const void* data, size_t size, size_t patch1, size_t patch2, int patchCount) {
  if (g_blobCount == kMaxBlobs) return;
  g_blobs[g_blobCount++] = Blob{data, size, {patch1, patch2}, patchCount};
}

// A format string: 32-bit byte length, UTF-16 text, a 16-bit terminator.
bool AddString(const char* utf8, size_t length, uint32_t* rva) {
  // Pass 0 counts units and reserves 4 + 2 * (units + 1) bytes; pass 1 writes the same units into
  // that space. For "/lib" that is 4 units, 14 bytes, a length field of 8, and a terminator left
  // zero by Reserve.
  size_t units = 0;
  uint16_t* out = nullptr;
  // Two passes: count the UTF-16 units, then write them.
  for (int pass = 0; pass < 2; ++pass) {
    size_t n = 0;
    for (size_t i = 0; i < length;) {
      unsigned char c = static_cast<unsigned char>(utf8[i]);
      // A bad lead byte, or a sequence cut off by length, yields U+FFFD and consumes one byte;
      // continuation bytes are not checked.
      uint32_t cp = 0xFFFD;
      size_t len = 1;
      if (c < 0x80) {
        cp = c;
      } else if ((c & 0xE0) == 0xC0 && i + 1 < length) {
        cp = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3F);
        len = 2;
      } else if ((c & 0xF0) == 0xE0 && i + 2 < length) {
        cp = ((c & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3F);
        len = 3;
      } else if ((c & 0xF8) == 0xF0 && i + 3 < length) {
        cp = ((c & 0x07u) << 18) | ((utf8[i + 1] & 0x3Fu) << 12) | ((utf8[i + 2] & 0x3Fu) << 6) |
             (utf8[i + 3] & 0x3F);
        len = 4;
      }
      i += len;
      // Code points above the BMP become a surrogate pair: U+1F600 gives 0xF600 after subtracting
      // 0x10000, so 0xD83D then 0xDE00.
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        if (out) {
          out[n] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
          out[n + 1] = static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        n += 2;
      } else {
        // Here a value above 0xFFFF can only be one past 0x10FFFF from a four-byte decode, so it
        // is replaced.
        if (out) out[n] = static_cast<uint16_t>(cp > 0xFFFF ? 0xFFFD : cp);
        n += 1;
      }
    }
    if (pass == 0) {
      units = n;
      size_t offset;
      if (!Reserve(4 + 2 * (units + 1), &offset)) return false;
      *At<uint32_t>(offset) = static_cast<uint32_t>(2 * units);
      out = At<uint16_t>(offset + 4);
      *rva = static_cast<uint32_t>(offset);
    }
  }
  return true;
}

// ---- The process memory map.

bool ParseHex(const char*& p, const char* end, uint64_t* value) {
  // Stops at the first non-hex character and reports whether any digit was read; digits beyond
  // sixteen shift the high bits out.
  uint64_t v = 0;
  const char* start = p;
  while (p < end) {
    char c = *p;
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    v = (v << 4) | static_cast<uint64_t>(digit);
    ++p;
  }
  *value = v;
  return p != start;
}

// Leaves p at the start of the next space-separated field, or at end.
void SkipField(const char*& p, const char* end) {
  while (p < end && *p != ' ') ++p;
  while (p < end && *p == ' ') ++p;
}

// Reads at most kMapsBytes of the file; text past that is lost, and only lines ending in a newline
// are parsed.
void ReadMaps() {
  g_mapsLength = 0;
  g_mappingCount = 0;
  // If the file cannot be opened there are no mappings, so every Readable check fails and stacks,
  // code and modules are all left out.
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (g_mapsLength < kMapsBytes) {
    ssize_t n = read(fd, g_maps + g_mapsLength, kMapsBytes - g_mapsLength);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    g_mapsLength += static_cast<size_t>(n);
  }
  close(fd);

  // Lines: "start-end perms offset dev inode   path"
  const char* p = g_maps;
  const char* end = g_maps + g_mapsLength;
  while (p < end && g_mappingCount < kMaxMappings) {
    const char* lineEnd = p;
    while (lineEnd < end && *lineEnd != '\n') ++lineEnd;
    if (lineEnd == end) break;  // a line cut by a full buffer
    Mapping m{};
    const char* q = p;
    // The leading "start-end" range; short-circuiting keeps q inside the line.
    bool ok = ParseHex(q, lineEnd, &m.start) && q < lineEnd && *q++ == '-' && ParseHex(q, lineEnd, &m.end);
    while (q < lineEnd && *q == ' ') ++q;
    // The permissions field needs four characters so that q[0] and q[2] are inside the line.
    if (ok && lineEnd - q >= 4) {
      m.readable = q[0] == 'r';
      m.executable = q[2] == 'x';
      SkipField(q, lineEnd);
      ok = ParseHex(q, lineEnd, &m.offset);
      while (q < lineEnd && *q == ' ') ++q;
      SkipField(q, lineEnd);  // device
      SkipField(q, lineEnd);  // inode
      // The path runs to the end of the line, is empty for anonymous mappings, and points into
      // g_maps, so it is valid until the next ReadMaps.
      m.path = q;
      m.pathLength = static_cast<size_t>(lineEnd - q);
      if (ok) g_mappings[g_mappingCount++] = m;
    }
    p = lineEnd + 1;
  }
}

// Linear scan over the parsed mappings; the first one containing the address wins.
const Mapping* FindMapping(uint64_t address) {
  for (size_t i = 0; i < g_mappingCount; ++i)
    if (address >= g_mappings[i].start && address < g_mappings[i].end) return &g_mappings[i];
  return nullptr;
}

// Only the mapping that holds address is checked, so a range that crosses into the next mapping is
// refused even if both are readable; a length of zero passes whenever that mapping is readable.
bool Readable(uint64_t address, uint64_t length) {
  const Mapping* m = FindMapping(address);
  return m && m->readable && length <= m->end - address;
}

bool SamePath(const Mapping& a, const Mapping& b) {
  return a.pathLength == b.pathLength && std::memcmp(a.path, b.path, a.pathLength) == 0;
}

// The GNU build id from the PT_NOTE segments of the ELF image loaded at
// base; lldb matches it against the file on disk.
size_t ReadBuildId(uint64_t base, unsigned char* id) {
  // Both the ELF header and the program header table must be readable before either is
  // dereferenced.
  if (!Readable(base, sizeof(Elf64_Ehdr))) return 0;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return 0;
  if (eh->e_phentsize != sizeof(Elf64_Phdr)) return 0;
  uint64_t phdrs = base + eh->e_phoff;
  if (!Readable(phdrs, uint64_t{eh->e_phnum} * sizeof(Elf64_Phdr))) return 0;
  const auto* ph = reinterpret_cast<const Elf64_Phdr*>(phdrs);
  // The load bias is base minus the vaddr of the PT_LOAD at file offset 0: zero for an executable
  // linked and loaded at the same address, base for a PIE whose first vaddr is 0. Without such a
  // segment base is used.
  uint64_t bias = base;
  for (int i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD && ph[i].p_offset == 0) {
      bias = base - ph[i].p_vaddr;
      break;
    }
  }
  for (int i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type != PT_NOTE) continue;
    uint64_t notes = bias + ph[i].p_vaddr;
    uint64_t size = ph[i].p_memsz;
    if (!Readable(notes, size)) continue;
    uint64_t off = 0;
    // Notes are a 12-byte header, then name and desc each padded to 4 bytes: namesz 4 and descsz
    // 20 at off give the name at off+12, desc at off+16 and the next note at off+36.
    while (off + sizeof(Elf64_Nhdr) <= size) {
      const auto* nh = reinterpret_cast<const Elf64_Nhdr*>(notes + off);
      uint64_t nameAt = off + sizeof(Elf64_Nhdr);
      uint64_t descAt = nameAt + ((nh->n_namesz + 3u) & ~3u);
      uint64_t next = descAt + ((nh->n_descsz + 3u) & ~3u);
      // A note that would run past the segment ends the walk of that segment.
      if (next > size) break;
      if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 &&
          std::memcmp(reinterpret_cast<const char*>(notes + nameAt), "GNU", 4) == 0 && nh->n_descsz > 0 &&
          nh->n_descsz <= kMaxBuildIdBytes) {
        std::memcpy(id, reinterpret_cast<const void*>(notes + descAt), nh->n_descsz);
        return nh->n_descsz;
      }
      off = next;
    }
  }
  return 0;
}

// ---- The other threads: each is sent a real-time signal whose handler
// copies its registers into a slot and stays parked until the dump is
// written, so that its stack still matches its registers.

struct ThreadState {
  // g_threads holds the crashing thread at index 0 and the parked threads after it.
  pid_t threadId;
  const ucontext_t* context;
};

struct ThreadSnapshot {
  std::atomic<pid_t> threadId;  // stored last: the slot is complete
  ucontext_t context;
  // The handler copies the floating-point state here and repoints fpregs at it, so the slot does
  // not depend on the pointer the handler received.
  struct _libc_fpstate floatState;
};

ThreadSnapshot g_snapshots[kMaxOtherThreads];
// Slots are claimed by fetch_add; g_snapshotsTaken counts every thread that answered, including
// those that found no free slot.
std::atomic<int> g_snapshotSlots{0};
std::atomic<int> g_snapshotsTaken{0};
// 1 while a dump is being written; futex word the parked threads wait on.
std::atomic<int> g_collecting{0};
// Number of threads currently inside the handler's wait loop.
std::atomic<int> g_parked{0};
// Zero means the handler was not installed, and dumps then hold only the crashing thread.
int g_snapshotSignal = 0;
ThreadState g_threads[kMaxOtherThreads + 1];
// Buffer for getdents64 records from /proc/self/task.
char g_taskListing[4096];

void FutexWait(std::atomic<int>* word, int value) {
  // The 100 ms timeout makes a parked thread recheck g_collecting even if it misses the wake.
  timespec timeout{0, 100 * 1000 * 1000};
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, value, &timeout, nullptr, 0);
}

void FutexWakeAll(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void OnSnapshotSignal(int, siginfo_t*, void* context) {
  // A signal that arrives when no dump is being written returns at once.
  if (g_collecting.load() == 0) return;
  int savedErrno = errno;
  // Each answering thread gets its own slot; threads past capacity still park so their stacks stay
  // still, but leave no snapshot.
  int slot = g_snapshotSlots.fetch_add(1);
  if (slot < static_cast<int>(kMaxOtherThreads)) {
    ThreadSnapshot& s = g_snapshots[slot];
    const auto* uc = static_cast<const ucontext_t*>(context);
    std::memcpy(&s.context, uc, sizeof *uc);
    if (uc->uc_mcontext.fpregs) {
      std::memcpy(&s.floatState, uc->uc_mcontext.fpregs, sizeof s.floatState);
      s.context.uc_mcontext.fpregs = &s.floatState;
    }
    // This release store pairs with the acquire load in ParkOtherThreads, so a nonzero id means
    // the context copy is visible.
    s.threadId.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
  }
  g_parked.fetch_add(1);
  g_snapshotsTaken.fetch_add(1);
  while (g_collecting.load() != 0) FutexWait(&g_collecting, 1);
  g_parked.fetch_sub(1);
  // The handler may interrupt code that reads errno, so its value is restored.
  errno = savedErrno;
}

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Milliseconds from CLOCK_MONOTONIC, immune to wall-clock changes.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Signals every other thread of /proc/self/task and waits (bounded: a
// thread with the signal blocked never answers) until they are parked.
// Returns how many snapshots are complete.
size_t ParkOtherThreads(pid_t self) {
  // Clearing every id first lets a slot that was claimed but never finished be told apart.
  for (ThreadSnapshot& s : g_snapshots) s.threadId.store(0);
  g_snapshotSlots.store(0);
  g_snapshotsTaken.store(0);
  // Set before any signal is sent so handlers do not return early.
  g_collecting.store(1);
  int sent = 0;
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    long n;
    // Reads directory records until getdents64 returns 0 at the end or a negative value on error.
    while ((n = syscall(SYS_getdents64, fd, g_taskListing, sizeof g_taskListing)) > 0) {
      for (long off = 0; off < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(g_taskListing + off);
        off += entry->d_reclen;
        pid_t tid = 0;
        const char* p = entry->d_name;
        // Skips "." and "..", whose names do not start with a digit.
        if (*p < '0' || *p > '9') continue;
        while (*p >= '0' && *p <= '9') tid = tid * 10 + (*p++ - '0');
        // Only successful tgkill calls are counted, so the wait below never expects a thread that
        // exited or was not signalled.
        if (tid == self || sent >= static_cast<int>(kMaxOtherThreads)) continue;
        if (syscall(SYS_tgkill, getpid(), tid, g_snapshotSignal) == 0) ++sent;
      }
    }
    close(fd);
  }
  const uint64_t deadline = MonotonicMs() + kParkWaitMs;
  while (g_snapshotsTaken.load() < sent && MonotonicMs() < deadline) sched_yield();
  size_t count = 0;
  int slots = g_snapshotSlots.load();
  // Only slots whose id is set, and so fully copied, enter g_threads, packed from index 1.
  for (int i = 0; i < slots && i < static_cast<int>(kMaxOtherThreads); ++i) {
    pid_t tid = g_snapshots[i].threadId.load(std::memory_order_acquire);
    if (tid != 0) g_threads[1 + count++] = ThreadState{tid, &g_snapshots[i].context};
  }
  return count;
}

// Lets the parked threads go and waits until they have left the handler,
// so that a second dump right after this one finds them ready to answer.
void ReleaseOtherThreads() {
  // Cleared before the wake so that woken threads see 0 and leave the loop.
  g_collecting.store(0);
  FutexWakeAll(&g_collecting);
  const uint64_t deadline = MonotonicMs() + kParkWaitMs;
  while (g_parked.load() > 0 && MonotonicMs() < deadline) sched_yield();
}

// ---- Streams.

bool AddSystemInfo(MdDirectory* dir) {
  // The string record is reserved after the fixed struct, so its rva lands beyond it in the arena.
  size_t offset;
  if (!Reserve(sizeof(MdSystemInfo), &offset)) return false;
  MdSystemInfo info{};
  info.processorArchitecture = kArchitectureAmd64;
  info.processorLevel = g_facts.level;
  info.processorRevision = g_facts.revision;
  info.numberOfProcessors = g_facts.processors;
  info.majorVersion = g_facts.major;
  info.minorVersion = g_facts.minor;
  info.buildNumber = g_facts.build;
  info.platformId = kPlatformLinux;
  std::memcpy(info.vendorId, g_facts.vendorId, sizeof info.vendorId);
  info.versionInformation = g_facts.versionInformation;
  info.featureInformation = g_facts.featureInformation;
  info.amdExtendedFeatures = g_facts.amdExtendedFeatures;
  if (!AddString(g_facts.csdVersion, std::strlen(g_facts.csdVersion), &info.csdVersionRva)) return false;
  std::memcpy(At<MdSystemInfo>(offset), &info, sizeof info);
  *dir = MdDirectory{kStreamSystemInfo, {sizeof info, static_cast<uint32_t>(offset)}};
  return true;
}

// Only the process id is reported, as flags1 declares.
bool AddMiscInfo(MdDirectory* dir) {
  size_t offset;
  if (!Reserve(sizeof(MdMiscInfo), &offset)) return false;
  MdMiscInfo info{};
  info.sizeOfInfo = sizeof info;
  info.flags1 = kMiscInfoHasProcessId;
  info.processId = static_cast<uint32_t>(getpid());
  std::memcpy(At<MdMiscInfo>(offset), &info, sizeof info);
  *dir = MdDirectory{kStreamMiscInfo, {sizeof info, static_cast<uint32_t>(offset)}};
  return true;
}

// Copies registers from a ucontext_t into the format's AMD64 context.
void FillContext(const ucontext_t& uc, MdContextAmd64* c) {
  const greg_t* g = uc.uc_mcontext.gregs;
  c->contextFlags = kContextControl | kContextInteger | kContextFloatingPoint;
  c->rax = static_cast<uint64_t>(g[REG_RAX]);
  c->rcx = static_cast<uint64_t>(g[REG_RCX]);
  c->rdx = static_cast<uint64_t>(g[REG_RDX]);
  c->rbx = static_cast<uint64_t>(g[REG_RBX]);
  c->rsp = static_cast<uint64_t>(g[REG_RSP]);
  c->rbp = static_cast<uint64_t>(g[REG_RBP]);
  c->rsi = static_cast<uint64_t>(g[REG_RSI]);
  c->rdi = static_cast<uint64_t>(g[REG_RDI]);
  c->r8 = static_cast<uint64_t>(g[REG_R8]);
  c->r9 = static_cast<uint64_t>(g[REG_R9]);
  c->r10 = static_cast<uint64_t>(g[REG_R10]);
  c->r11 = static_cast<uint64_t>(g[REG_R11]);
  c->r12 = static_cast<uint64_t>(g[REG_R12]);
  c->r13 = static_cast<uint64_t>(g[REG_R13]);
  c->r14 = static_cast<uint64_t>(g[REG_R14]);
  c->r15 = static_cast<uint64_t>(g[REG_R15]);
  c->rip = static_cast<uint64_t>(g[REG_RIP]);
  c->eflags = static_cast<uint32_t>(g[REG_EFL]);
  // cs, gs, fs and (on current kernels) ss, 16 bits each.
  uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  c->cs = static_cast<uint16_t>(segments);
  c->gs = static_cast<uint16_t>(segments >> 16);
  c->fs = static_cast<uint16_t>(segments >> 32);
  c->ss = static_cast<uint16_t>(segments >> 48);
  if (uc.uc_mcontext.fpregs) {
    // Both are the 512-byte FXSAVE image, so a straight copy fits.
    static_assert(sizeof(*uc.uc_mcontext.fpregs) == sizeof c->floatSave);
    std::memcpy(c->floatSave, uc.uc_mcontext.fpregs, sizeof c->floatSave);
    c->mxCsr = uc.uc_mcontext.fpregs->mxcsr;
  }
}

// Memory the debugger needs to unwind and disassemble: the stack from just
// below the stack pointer (the red zone) to the top of its mapping, and the
// code around the instruction pointer.
struct Range {
  uint64_t start = 0;
  uint64_t size = 0;
};

// Mapping [0x70000000, 0x70100000) with sp 0x70080000 gives start 0x7007FF80 and end 0x70100000
// (0x80000 bytes above sp is not more than 512 KiB), a size of 0x80080.
Range StackRange(uint64_t sp) {
  const Mapping* m = FindMapping(sp);
  if (!m || !m->readable) return {};
  // Falls back to the mapping start when the red zone would leave the mapping; the sp <
  // kStackRedZone test keeps the subtraction from wrapping.
  uint64_t start = sp - kStackRedZone < m->start || sp < kStackRedZone ? m->start : sp - kStackRedZone;
  uint64_t end = m->end - sp > kMaxStackBytes ? sp + kMaxStackBytes : m->end;
  return {start, end - start};
}

// Up to 256 bytes on each side of ip, clamped to its mapping: ip 0x401010 in a mapping starting at
// 0x401000 starts at 0x401000.
Range CodeRange(uint64_t ip) {
  const Mapping* m = FindMapping(ip);
  if (!m || !m->readable) return {};
  uint64_t start = ip - m->start > kCodeBytesAroundIp ? ip - kCodeBytesAroundIp : m->start;
  uint64_t end = m->end - ip > kCodeBytesAroundIp ? ip + kCodeBytesAroundIp : m->end;
  return {start, end - start};
}

// The thread list (the crashing thread first) with each thread's registers
// and stack, and the memory list: every stack once, plus the code around the
// crashing thread's instruction pointer.
bool AddThreadsAndMemory(const ThreadState* threads, size_t threadCount, MdDirectory* threadDir,
                         MdDirectory* memoryDir, MdLocation* crashingContext) {
  // The memory list has room for one stack per thread plus the code range.
  size_t threadOffset, listOffset;
  if (!Reserve(4 + threadCount * sizeof(MdThread), &threadOffset) ||
      !Reserve(4 + (threadCount + 1) * sizeof(MdMemoryDescriptor), &listOffset))
    return false;
  uint32_t rangeCount = 0;
  // Writes a descriptor whose rva is left 0 and registers a blob so that WriteOut fills it in.
  auto addRange = [&](const Range& r, size_t threadStackRva, int patchCount) {
    MdMemoryDescriptor d{r.start, {static_cast<uint32_t>(r.size), 0}};
    size_t at = listOffset + 4 + rangeCount * sizeof d;
    std::memcpy(At<MdMemoryDescriptor>(at), &d, sizeof d);
    size_t listRva = at + offsetof(MdMemoryDescriptor, memory) + offsetof(MdLocation, rva);
    AddBlob(reinterpret_cast<const void*>(r.start), r.size, listRva, threadStackRva, patchCount);
    ++rangeCount;
  };

  for (size_t i = 0; i < threadCount; ++i) {
    const ucontext_t& uc = *threads[i].context;
    size_t contextOffset;
    if (!Reserve(sizeof(MdContextAmd64), &contextOffset)) return false;
    FillContext(uc, At<MdContextAmd64>(contextOffset));
    MdLocation context{sizeof(MdContextAmd64), static_cast<uint32_t>(contextOffset)};
    // The crashing thread's context is shared with the exception stream.
    if (i == 0) *crashingContext = context;

    Range stack = StackRange(static_cast<uint64_t>(uc.uc_mcontext.gregs[REG_RSP]));
    MdThread thread{};
    thread.threadId = static_cast<uint32_t>(threads[i].threadId);
    thread.stack = MdMemoryDescriptor{stack.start, {static_cast<uint32_t>(stack.size), 0}};
    thread.context = context;
    size_t entry = threadOffset + 4 + i * sizeof(MdThread);
    std::memcpy(At<MdThread>(entry), &thread, sizeof thread);
    // The stack is one copy that both the thread and the memory list point at.
    size_t threadStackRva =
        entry + offsetof(MdThread, stack) + offsetof(MdMemoryDescriptor, memory) + offsetof(MdLocation, rva);
    // A thread whose stack pointer is outside any readable mapping gets an empty stack descriptor
    // and no memory entry.
    if (stack.size) addRange(stack, threadStackRva, 2);
  }
  Range code = CodeRange(static_cast<uint64_t>(threads[0].context->uc_mcontext.gregs[REG_RIP]));
  // patchCount 1 means the second patch offset is ignored.
  if (code.size) addRange(code, 0, 1);

  *At<uint32_t>(threadOffset) = static_cast<uint32_t>(threadCount);
  *At<uint32_t>(listOffset) = rangeCount;
  *threadDir = MdDirectory{kStreamThreadList, {static_cast<uint32_t>(4 + threadCount * sizeof(MdThread)),
                                               static_cast<uint32_t>(threadOffset)}};
  *memoryDir = MdDirectory{kStreamMemoryList, {static_cast<uint32_t>(4 + rangeCount * sizeof(MdMemoryDescriptor)),
                                               static_cast<uint32_t>(listOffset)}};
  return true;
}

// Records the fault against the crashing thread's context.
bool AddException(const MinidumpFault& fault, const MdLocation& context, MdDirectory* dir) {
  size_t offset;
  if (!Reserve(sizeof(MdExceptionStream), &offset)) return false;
  MdExceptionStream e{};
  e.threadId = static_cast<uint32_t>(fault.threadId);
  // On Linux the record carries the signal, its si_code and the faulting
  // address, which is what debuggers expect there.
  e.exception.code = static_cast<uint32_t>(fault.signal);
  e.exception.flags = static_cast<uint32_t>(fault.signalCode);
  e.exception.address = reinterpret_cast<uint64_t>(fault.faultAddress);
  e.threadContext = context;
  std::memcpy(At<MdExceptionStream>(offset), &e, sizeof e);
  *dir = MdDirectory{kStreamException, {sizeof e, static_cast<uint32_t>(offset)}};
  return true;
}

// Modules: runs of mappings of one file starting at file offset 0 that hold
// executable code (data files mapped by the program are left out).
bool AddModules(MdDirectory* dir) {
  // Room for kMaxModules entries is reserved up front so the list stays contiguous while names and
  // build ids are reserved after it; the stream size counts only the used entries.
  size_t listOffset;
  if (!Reserve(4 + kMaxModules * sizeof(MdModule), &listOffset)) return false;
  uint32_t count = 0;
  for (size_t i = 0; i < g_mappingCount && count < kMaxModules;) {
    const Mapping& first = g_mappings[i];
    size_t j = i + 1;
    // Skips anonymous and bracketed pseudo mappings, and any run that does not start at file
    // offset 0.
    if (first.pathLength == 0 || first.path[0] != '/' || first.offset != 0) {
      i = j;
      continue;
    }
    bool executable = first.executable;
    uint64_t end = first.end;
    // Only adjacent lines with the same path merge: four consecutive libc mappings become one
    // module from the first start to the last end.
    while (j < g_mappingCount && SamePath(g_mappings[j], first)) {
      executable = executable || g_mappings[j].executable;
      end = g_mappings[j].end;
      ++j;
    }
    i = j;
    // Runs with no executable mapping are skipped.
    if (!executable) continue;

    MdModule module{};
    module.baseOfImage = first.start;
    // The size covers any gaps between the merged mappings.
    module.sizeOfImage = static_cast<uint32_t>(end - first.start);
    if (!AddString(first.path, first.pathLength, &module.moduleNameRva)) return false;
    unsigned char id[kMaxBuildIdBytes];
    // The build id is read from the module's mapped ELF header in memory.
    size_t idLength = ReadBuildId(first.start, id);
    if (idLength > 0) {
      size_t cv;
      if (!Reserve(4 + idLength, &cv)) return false;
      *At<uint32_t>(cv) = kCvSignatureElfBuildId;
      std::memcpy(g_arena + cv + 4, id, idLength);
      module.cvRecord = MdLocation{static_cast<uint32_t>(4 + idLength), static_cast<uint32_t>(cv)};
    }
    std::memcpy(At<MdModule>(listOffset + 4 + count * sizeof(MdModule)), &module, sizeof module);
    ++count;
  }
  *At<uint32_t>(listOffset) = count;
  *dir = MdDirectory{kStreamModuleList,
                     {static_cast<uint32_t>(4 + count * sizeof(MdModule)), static_cast<uint32_t>(listOffset)}};
  return true;
}

// Writes the arena, then the blobs, patching the blobs' RVAs first. Memory
// that turns out unreadable is written as zeros so the layout holds.
bool WriteOut(int fd) {
  // Blobs follow the arena in order: an arena of 10000 bytes and a first blob of 8192 give RVAs
  // 10000 and 18192.
  uint64_t rva = g_arenaLength;
  for (size_t i = 0; i < g_blobCount; ++i) {
    for (int k = 0; k < g_blobs[i].patchCount; ++k) *At<uint32_t>(g_blobs[i].rvaPatch[k]) = static_cast<uint32_t>(rva);
    rva += g_blobs[i].size;
  }
  // RVAs are 32 bits, so an offset past UINT32_MAX fails before anything is written.
  if (rva > UINT32_MAX) {
    errno = EFBIG;
    return false;
  }
  if (!WriteAll(fd, g_arena, g_arenaLength)) return false;
  for (size_t i = 0; i < g_blobCount; ++i) {
    const char* p = static_cast<const char*>(g_blobs[i].data);
    size_t left = g_blobs[i].size;
    while (left > 0) {
      // The raw system call: sanitizer wrappers of write(2) would object to
      // the guard zones they keep on the stack being copied.
      long n = syscall(SYS_write, fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      // EFAULT means the kernel could not read the source; the rest of the blob is written as
      // zeros so later blobs stay at their assigned offsets.
      if (n < 0 && errno == EFAULT) {
        while (left > 0) {
          size_t chunk = left < sizeof g_zeros ? left : sizeof g_zeros;
          if (!WriteAll(fd, g_zeros, chunk)) return false;
          left -= chunk;
        }
        break;
      }
      // A zero-length write or any other error fails the dump.
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  return true;
}

// "6.8.0-generic" gives 6, 8 and 0; "5.15" stops after 15, leaving the build number unchanged.
void ParseRelease(const char* release) {
  uint32_t* parts[3] = {&g_facts.major, &g_facts.minor, &g_facts.build};
  const char* p = release;
  for (uint32_t* part : parts) {
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<uint32_t>(*p++ - '0');
    *part = v;
    if (*p != '.') break;
    ++p;
  }
}

}  // namespace

// Returns at once after the first call. Without it the system facts stay zero and no signal is
// installed, so dumps hold only the crashing thread.
void PrepareMinidumpWriter() {
  if (g_facts.ready) return;
  utsname u{};
  if (uname(&u) == 0) {
    ParseRelease(u.release);
    // Formats "sysname release version machine" into csdVersion.
    SafeText csd(g_facts.csdVersion, sizeof g_facts.csdVersion);
    csd.Add(u.sysname).AddChar(' ').Add(u.release).AddChar(' ').Add(u.version).AddChar(' ').Add(u.machine);
  }
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // The format keeps the count in 8 bits, so e.g. 512 CPUs is stored as 255.
  g_facts.processors = static_cast<uint8_t>(processors < 1 ? 1 : processors > 255 ? 255 : processors);
  unsigned int a = 0, b = 0, c = 0, d = 0;
  // Leaf 0 returns the vendor string in EBX, EDX, ECX order.
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    g_facts.vendorId[0] = b;
    g_facts.vendorId[1] = d;
    g_facts.vendorId[2] = c;
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    g_facts.versionInformation = a;
    g_facts.featureInformation = d;
    // For EAX 0x000906EA: stepping A, model E, family 6; family 6 adds extended model 9, giving
    // model 0x9E, level 6 and revision 0x9E0A.
    unsigned family = (a >> 8) & 0xF, model = (a >> 4) & 0xF;
    if (family == 0xF) family += (a >> 20) & 0xFF;
    if (family == 0x6 || family >= 0xF) model += ((a >> 16) & 0xF) << 4;
    g_facts.level = static_cast<uint16_t>(family);
    g_facts.revision = static_cast<uint16_t>((model << 8) | (a & 0xF));
  }
  if (__get_cpuid(0x80000001, &a, &b, &c, &d)) g_facts.amdExtendedFeatures = d;

  struct sigaction action {};
  action.sa_sigaction = OnSnapshotSignal;
  // SA_RESTART resumes system calls the parking interrupts, and SA_ONSTACK uses a thread's
  // alternate stack when it has one.
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // The signal number is recorded only if installing the handler succeeded.
  if (sigaction(SIGRTMIN + kSnapshotSignalOffset, &action, nullptr) == 0) g_snapshotSignal = SIGRTMIN + kSnapshotSignalOffset;
  g_facts.ready = true;
}

namespace {

// Builds and writes the dump while the other threads are parked; otherThreads entries of g_threads
// from index 1 are already filled.
bool WriteParked(int fd, const MinidumpFault& fault, size_t otherThreads) {
  // Each dump starts from an empty arena and blob list.
  g_arenaLength = 0;
  g_blobCount = 0;
  ReadMaps();

  const ucontext_t* uc = fault.context;
  if (!uc) {
    // Without a fault context the current registers are captured, so the stack shown is the
    // writer's own.
    getcontext(&g_ownContext);
    uc = &g_ownContext;
  }
  g_threads[0] = ThreadState{fault.threadId, uc};

  size_t headerOffset, directoryOffset;
  // The header is reserved first so it lands at offset 0, followed by room for the whole
  // directory.
  if (!Reserve(sizeof(MdHeader), &headerOffset) || !Reserve(kMaxStreams * sizeof(MdDirectory), &directoryOffset)) {
    errno = ENOMEM;
    return false;
  }
  MdDirectory streams[kMaxStreams] = {};
  int count = 0;
  MdLocation context{};
  // count++ in each call is sequenced by &&, so each stream gets the next slot.
  bool ok = AddSystemInfo(&streams[count++]) && AddMiscInfo(&streams[count++]);
  if (ok) {
    // The thread list and memory list take two consecutive slots.
    ok = AddThreadsAndMemory(g_threads, 1 + otherThreads, &streams[count], &streams[count + 1], &context);
    count += 2;
  }
  // The exception stream is written only when a signal is given.
  if (ok && fault.signal != 0) ok = AddException(fault, context, &streams[count++]);
  if (ok) ok = AddModules(&streams[count++]);
  if (!ok) {
    errno = ENOMEM;
    return false;
  }
  // The maps directory entry's rva is patched by WriteOut; its arena offset is the directory start
  // plus 12 bytes per earlier entry.
  if (g_mapsLength > 0) {
    size_t patch = directoryOffset + count * sizeof(MdDirectory) + offsetof(MdDirectory, location) +
                   offsetof(MdLocation, rva);
    streams[count++] = MdDirectory{kStreamLinuxMaps, {static_cast<uint32_t>(g_mapsLength), 0}};
    AddBlob(g_maps, g_mapsLength, patch, 0, 1);
  }

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  MdHeader header{};
  header.signature = kSignature;
  header.version = kVersion;
  header.streamCount = static_cast<uint32_t>(count);
  header.streamDirectoryRva = static_cast<uint32_t>(directoryOffset);
  // Wall-clock seconds, truncated to 32 bits.
  header.timeDateStamp = static_cast<uint32_t>(now.tv_sec);
  std::memcpy(At<MdHeader>(headerOffset), &header, sizeof header);
  // Only the used entries are copied; the rest of the reserved directory stays zero.
  std::memcpy(At<MdDirectory>(directoryOffset), streams, count * sizeof(MdDirectory));
  return WriteOut(fd);
}

}  // namespace

// The other threads are released whether or not writing succeeded, and errno from the write
// survives the release.
bool WriteMinidump(int fd, const MinidumpFault& fault) {
  // Without an installed snapshot signal only the crashing thread is dumped.
  size_t otherThreads = g_snapshotSignal != 0 ? ParkOtherThreads(fault.threadId) : 0;
  bool written = WriteParked(fd, fault, otherThreads);
  int savedErrno = errno;
  ReleaseOtherThreads();
  errno = savedErrno;
  return written;
}

}  // namespace diag
