/*
 * Chooses at run time which of two compilations of one kernel text serves the beauty passes: a
 * portable x86-64 build and an x86-64-v3 build, each in its own namespace because the body is
 * included twice, with BEAUTY_AVX2 set to 0 and then 1. The public span functions forward through
 * a global pointer to a table of the chosen build's functions. A second flag tells the AVX2 build
 * whether to use its 512-bit loops. SetBeautyIsa checks the processor, then sets both.
 */
#include "gpu/beauty_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/gfx/twin.h"

#define BEAUTY_INLINE inline __attribute__((always_inline))

namespace gpu {

namespace {

// Portable always runs. AVX2 needs the whole x86-64-v3 level, and AVX-512 needs that level plus F
// and BW, since it is the AVX2 build with wider loops. __builtin_cpu_init makes the feature
// queries valid even during static initialisation.
bool ProcessorRuns(BeautyIsa isa) {
  if (isa == BeautyIsa::kPortable) return true;
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("x86-64-v3")) return false;
  return isa == BeautyIsa::kAvx2 || (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"));
}

// Whether the AVX2 build's loops that have 512-bit forms use them; set
// together with the kernels, the best the processor runs at first.
std::atomic<bool> gWide512{ProcessorRuns(BeautyIsa::kAvx512)};

}  // namespace

// One text, built for portable x86-64 and for x86-64-v3 (AVX2); the build
// flags keep multiply-adds unfused, so both give the same bytes.
#define BEAUTY_AVX2 0
namespace beauty_portable {
#include "gpu/beauty_kernels_body.inc"
}  // namespace beauty_portable
#undef BEAUTY_AVX2

#pragma GCC push_options
#pragma GCC target("arch=x86-64-v3")
// Inside the pushed target the second copy of the body compiles with AVX2 code; pop_options keeps
// the rest of the file portable, so the checks and the dispatch run on any x86-64.
#define BEAUTY_AVX2 1
namespace beauty_avx2 {
#include "gpu/beauty_kernels_body.inc"
}  // namespace beauty_avx2
#undef BEAUTY_AVX2
#pragma GCC pop_options

namespace {

// Each member's type comes from the portable function, so the AVX2 functions must keep exactly the
// same signatures or the tables fail to compile.
struct KernelSet {
  decltype(&beauty_portable::DownSpan) down;
  decltype(&beauty_portable::BlurHSpan) blurH;
  decltype(&beauty_portable::BlurVSpan) blurV;
  decltype(&beauty_portable::CompositeSpan) composite;
  decltype(&beauty_portable::SkinMaskRow16) mask16;
};

constexpr KernelSet kPortable = {beauty_portable::DownSpan, beauty_portable::BlurHSpan, beauty_portable::BlurVSpan,
                                 beauty_portable::CompositeSpan, beauty_portable::SkinMaskRow16};
constexpr KernelSet kAvx2 = {beauty_avx2::DownSpan, beauty_avx2::BlurHSpan, beauty_avx2::BlurVSpan,
                             beauty_avx2::CompositeSpan, beauty_avx2::SkinMaskRow16};

// kAvx512 shares the AVX2 table; only gWide512 tells the two apart.
const KernelSet* SetOf(BeautyIsa isa) { return isa == BeautyIsa::kPortable ? &kPortable : &kAvx2; }

// The kernels every span runs; tests may switch them.
std::atomic<const KernelSet*> gKernels{SetOf(BestBeautyIsa())};

// A relaxed load suffices: the pointer only ever names one of two constant tables, and no other
// data is published with it.
const KernelSet& Kernels() { return *gKernels.load(std::memory_order_relaxed); }

}  // namespace

// The builds are tried in order of capability, and portable always passes. The list is therefore
// never empty, and its last entry is the best.
std::vector<BeautyIsa> RunnableBeautyIsas() {
  std::vector<BeautyIsa> isas;
  for (BeautyIsa isa : {BeautyIsa::kPortable, BeautyIsa::kAvx2, BeautyIsa::kAvx512})
    if (ProcessorRuns(isa)) isas.push_back(isa);
  return isas;
}

// This gives kAvx512 on a processor with AVX-512 F and BW, kAvx2 with x86-64-v3 alone, and
// kPortable otherwise.
BeautyIsa BestBeautyIsa() { return RunnableBeautyIsas().back(); }

bool SetBeautyIsa(BeautyIsa isa) {
  // On failure neither global changes. The two stores below are separate, so a kernel running
  // meanwhile could see the new table with the old width flag.
  if (!ProcessorRuns(isa)) return false;
  gKernels.store(SetOf(isa), std::memory_order_relaxed);
  // Only kAvx512 turns the 512-bit loops on; choosing kAvx2 on an AVX-512 machine turns them off,
  // so the two can be compared.
  gWide512.store(isa == BeautyIsa::kAvx512, std::memory_order_relaxed);
  return true;
}

// Always the portable inline form, whichever build is selected.
float SkinMask(float r, float g, float b) { return beauty_portable::SkinMaskInline(r, g, b); }

void BeautySkinMaskRow16(const BeautyTexture& color, uint32_t y, int16_t* out) { Kernels().mask16(color, y, out); }

void BeautyDownSpan(const BeautyConstants& cb, const BeautyTexture& color, const BeautySpan& span,
                    BeautyKernelPath path) {
  // Each call re-reads the table, so a switch takes effect at the next span.
  Kernels().down(cb, color, span, path);
}

void BeautyBlurHSpan(const BeautyConstants& cb, const BeautyTexture& low, const BeautySpan& span,
                     BeautyKernelPath path) {
  Kernels().blurH(cb, low, span, path);
}

void BeautyBlurVSpan(const BeautyConstants& cb, const BeautyTexture& low, const BeautySpan& span,
                     BeautyKernelPath path, uint64_t drawId) {
  Kernels().blurV(cb, low, span, path, drawId);
}

void BeautyCompSpan(const BeautyConstants& cb, const BeautyTexture& color, const BeautyTexture& low,
                    const BeautySpan& span, uint64_t drawId, BeautyKernelPath path) {
  Kernels().composite(cb, color, low, span, drawId, path);
}

}  // namespace gpu
