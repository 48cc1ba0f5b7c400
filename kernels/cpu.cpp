// CPU detection and the one place that maps a level to its kernel tables.
#include <cstdlib>
#include <cstring>

#include "kernels/kernels.h"

#if defined(TESSERA_X86_KERNELS) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

#ifndef TESSERA_SIMD_MAX
// The default cap of 2 limits the levels all_tables builds: a detected level above
// TESSERA_SIMD_MAX is lowered to it.
#define TESSERA_SIMD_MAX 2
#endif

namespace tessera {

namespace {

// The detected level is SIMD_NONE without x86 kernels or a GCC-style compiler, SIMD_NONE if SSE2
// is absent, and otherwise SSE2 or AVX2.
int detect_cpu_level() {
#if defined(TESSERA_X86_KERNELS) && (defined(__GNUC__) || defined(__clang__))
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return SIMD_NONE;
  if (!(d & (1u << 26))) return SIMD_NONE;  // SSE2
  int level = SIMD_SSE2;
  // AVX2 needs the CPU bit and the operating system saving the YMM state.
  bool osxsave = (c & (1u << 27)) != 0;
  bool avx = (c & (1u << 28)) != 0;
  if (osxsave && avx) {
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // Mask 6 covers XCR0's XMM and YMM state bits, and both must be set; CPUID leaf 7 is read only
    // when the highest basic leaf is at least 7.
    if ((lo & 6u) == 6u && __get_cpuid_max(0, nullptr) >= 7) {
      __cpuid_count(7, 0, a, b, c, d);
      if (b & (1u << 5)) level = SIMD_AVX2;
    }
  }
  return level;
#else
  return SIMD_NONE;
#endif
}

// Matching is exact and case-sensitive against simd_level_name; a null pointer or an unknown name
// gives -1.
int parse_level(const char *text) {
  if (text == nullptr) return -1;
  for (int level = 0; level < SIMD_LEVEL_COUNT; level++)
    if (std::strcmp(text, simd_level_name(level)) == 0) return level;
  return -1;
}

struct tables {
  kernel_table by_level[SIMD_LEVEL_COUNT];
  int best;
  int chosen;
};

const tables &all_tables() {
  // Built once; a function-local static is initialised thread-safely.
  static const tables built = [] {
    tables t{};
    t.best = detect_cpu_level();
    if (t.best > TESSERA_SIMD_MAX) t.best = TESSERA_SIMD_MAX;
    for (int level = 0; level <= t.best; level++) {
      kernel_table &k = t.by_level[level];
      k.level = level;
      fill_idct_kernels(&k.idct, level);
      fill_output_kernels(&k.output, level);
      fill_input_kernels(&k.input, level);
      fill_fdct_kernels(&k.fdct, level);
      fill_entropy_kernels(&k.entropy, level);
    }
    int asked = parse_level(std::getenv("TESSERA_SIMD"));
    // An asked level below best is used; one equal to best, above it, or unparsed leaves best, so
    // TESSERA_SIMD can only lower the level.
    t.chosen = asked >= 0 && asked < t.best ? asked : t.best;
    return t;
  }();
  return built;
}

}  // namespace

const char *simd_level_name(int level) {
  switch (level) {
    case SIMD_NONE: return "none";
    case SIMD_SSE2: return "sse2";
    case SIMD_AVX2: return "avx2";
    default: return "unknown";
  }
}

int best_simd_level() { return all_tables().best; }

int default_simd_level() { return all_tables().chosen; }

// Levels outside 0..best give null, because their by_level entries were never filled.
const kernel_table *kernel_table_for(int level) {
  const tables &t = all_tables();
  if (level < 0 || level > t.best) return nullptr;
  return &t.by_level[level];
}

// A pinned value of 0 means unpinned and falls back to the chosen level; otherwise the stored
// value is one more than the level, so pinning level 0 stores 1 and reads back 0.
const kernel_table *kernels_of(jpeg_common *common) {
  const tables &t = all_tables();
  int pinned = extras_of(common)->pinned_kernel_level;
  int level = pinned > 0 ? pinned - 1 : t.chosen;
  return &t.by_level[level];
}

// The level is clamped to 0..best before being stored as level + 1, so kernels_of never indexes an
// unfilled table.
void pin_kernel_level(jpeg_common *common, int level) {
  int best = best_simd_level();
  if (level > best) level = best;
  if (level < 0) level = 0;
  extras_of(common)->pinned_kernel_level = level + 1;
}

}  // namespace tessera

// This reports the process default level, not any level pinned on one codec record.
extern "C" TESSERA_API const char *tessera_simd_level(void) {
  return tessera::simd_level_name(tessera::default_simd_level());
}
