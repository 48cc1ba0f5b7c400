// Level selection: the environment lowers the level, never raises it, and a
// pinned record uses its level's table.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel_levels.h"
#include "tessera/jpeg.h"

using namespace tessera;

// Loops only from SIMD_NONE up to best_simd_level, so no level the machine cannot run is
// requested. Each table must report its own level and have every IDCT entry (islow, ifast, float
// and the three reduced sizes) and every FDCT entry filled.
TEST(KernelDispatch, EveryRunnableLevelHasACompleteTable) {
  for (int level = SIMD_NONE; level <= best_simd_level(); level++) {
    const kernel_table *t = kernel_table_for(level);
    ASSERT_NE(t, nullptr) << simd_level_name(level);
    EXPECT_EQ(t->level, level);
    EXPECT_NE(t->idct.islow, nullptr);
    EXPECT_NE(t->idct.ifast, nullptr);
    EXPECT_NE(t->idct.flt, nullptr);
    EXPECT_NE(t->idct.reduced4, nullptr);
    EXPECT_NE(t->idct.reduced2, nullptr);
    EXPECT_NE(t->idct.reduced1, nullptr);
    EXPECT_NE(t->fdct.islow, nullptr);
    EXPECT_NE(t->fdct.ifast, nullptr);
    EXPECT_NE(t->fdct.flt, nullptr);
  }
  // Lookup returns null for a level one past the best and for a negative level, rather than
  // handing back some other table.
  EXPECT_EQ(kernel_table_for(best_simd_level() + 1), nullptr);
  EXPECT_EQ(kernel_table_for(-1), nullptr);
}

// The default may sit below the best level but never above it. The public level string must be
// exactly the name of that default.
TEST(KernelDispatch, DefaultLevelIsNamedAndRunnable) {
  EXPECT_LE(default_simd_level(), best_simd_level());
  EXPECT_STREQ(tessera_simd_level(), simd_level_name(default_simd_level()));
}

TEST(KernelDispatch, PinnedRecordUsesItsLevelAndStaysWithinTheMachine) {
  jpeg_error_handler handler;
  jpeg_decompressor d;
  d.error_handler = jpeg_std_error(&handler);
  jpeg_create_decompress(&d);
  // The pin and lookup calls take the shared common part of a record, so the decompressor is
  // viewed through that type.
  jpeg_common *common = reinterpret_cast<jpeg_common *>(&d);
  pin_kernel_level(common, SIMD_NONE);
  EXPECT_EQ(kernels_of(common), kernel_table_for(SIMD_NONE));
  // A level above what the machine supports is not refused: the record is clamped to
  // best_simd_level, as the next check expects.
  pin_kernel_level(common, 99);
  EXPECT_EQ(kernels_of(common), kernel_table_for(best_simd_level()));
  jpeg_destroy_decompress(&d);
}
