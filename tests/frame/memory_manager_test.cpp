#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "frame/internal.h"
#include "support/test_support.h"

using testing_support::codec_error;
using testing_support::error_recorder;

namespace {

struct Record {
  error_recorder errors;
  jpeg_decompressor d;
  explicit Record(const char *jpegmem = nullptr) {
    if (jpegmem)
      testing_support::set_env("JPEGMEM", jpegmem);
    else
      testing_support::unset_env("JPEGMEM");
    d.error_handler = &errors.handler;
    jpeg_create_decompress(&d);
    testing_support::unset_env("JPEGMEM");
  }
  ~Record() { jpeg_destroy_decompress(&d); }
  jpeg_common *c() { return reinterpret_cast<jpeg_common *>(&d); }
  jpeg_memory_manager *m() { return d.memory; }
  int64_t total() { return tessera::memory_total_allocated(c()); }
  int error_of(void (*fn)(Record &)) {
    try {
      fn(*this);
    } catch (const codec_error &e) {
      return e.code;
    }
    return -1;
  }
};

constexpr int64_t HEADER = 3 * sizeof(void *);

TEST(MemoryManager, SmallObjectsRoundAndShareBlocks) {
  Record r;
  int64_t before = r.total();
  char *zero = static_cast<char *>(r.m()->allocate_small(r.c(), POOL_IMAGE, 0));
  EXPECT_NE(zero, nullptr);
  // The first image-pool object obtains one block with 16000 bytes to spare.
  EXPECT_EQ(r.total() - before, HEADER + 16000);
  char *a = static_cast<char *>(r.m()->allocate_small(r.c(), POOL_IMAGE, 1));
  char *b = static_cast<char *>(r.m()->allocate_small(r.c(), POOL_IMAGE, 8));
  EXPECT_EQ(a, zero);  // a zero-byte request uses no space
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
  EXPECT_EQ(r.total() - before, HEADER + 16000);  // still the one block
  // Something too big for the spare bytes starts a block with 5000 slop.
  r.m()->allocate_small(r.c(), POOL_IMAGE, 20000);
  EXPECT_EQ(r.total() - before, HEADER + 16000 + HEADER + 20000 + 5000);
}

TEST(MemoryManager, ReleaseAccounting) {
  Record r;
  int64_t before = r.total();
  r.m()->allocate_small(r.c(), POOL_IMAGE, 100);
  r.m()->allocate_large(r.c(), POOL_IMAGE, 100000);
  r.m()->alloc_sample_array(r.c(), POOL_IMAGE, 1000, 50);
  r.m()->alloc_block_array(r.c(), POOL_IMAGE, 30, 4);
  virt_block_array v = r.m()->request_virtual_block_array(r.c(), POOL_IMAGE, 1, 10, 10, 2);
  r.m()->realize_virtual_arrays(r.c());
  r.m()->access_virtual_block_array(r.c(), v, 0, 2, 1);
  EXPECT_GT(r.total(), before);
  r.m()->release_pool(r.c(), POOL_IMAGE);
  EXPECT_EQ(r.total(), before);
}

TEST(MemoryManager, FatalErrors) {
  struct Case {
    void (*fn)(Record &);
    int code;
    int param;  // -1: not checked
  } cases[] = {
      {[](Record &r) { r.m()->allocate_small(r.c(), 2, 8); }, 14, 2},
      {[](Record &r) { r.m()->allocate_large(r.c(), -1, 8); }, 14, -1},
      {[](Record &r) { r.m()->request_virtual_sample_array(r.c(), POOL_PERMANENT, 0, 4, 4, 1); },
       14, 0},
      {[](Record &r) { r.m()->release_pool(r.c(), 7); }, 14, 7},
      {[](Record &r) { r.m()->allocate_small(r.c(), POOL_IMAGE, SIZE_MAX); }, 54, 1},
      {[](Record &r) { r.m()->allocate_small(r.c(), POOL_IMAGE, 1000000000); }, 54, 1},
      {[](Record &r) { r.m()->allocate_large(r.c(), POOL_IMAGE, SIZE_MAX - 4); }, 54, 3},
      // Hostile sizes: a row whose byte count overflows is refused, never wrapped.
      {[](Record &r) { r.m()->alloc_sample_array(r.c(), POOL_IMAGE, 0xFFFFFFFFu, 1); }, 70, -1},
      {[](Record &r) { r.m()->alloc_block_array(r.c(), POOL_IMAGE, 0x7FFFFFFFu, 1); }, 70, -1},
      {[](Record &r) { r.m()->alloc_sample_array(r.c(), POOL_IMAGE, 1, 0xFFFFFFFFu); }, 54, 1},
      // Zero widths and empty virtual arrays are refused.
      {[](Record &r) { r.m()->alloc_sample_array(r.c(), POOL_IMAGE, 0, 4); }, 32, -1},
      {[](Record &r) { r.m()->alloc_block_array(r.c(), POOL_IMAGE, 0, 4); }, 32, -1},
      {[](Record &r) { r.m()->request_virtual_block_array(r.c(), POOL_IMAGE, 0, 4, 0, 1); }, 32, -1},
      {[](Record &r) { r.m()->request_virtual_block_array(r.c(), POOL_IMAGE, 0, 4, 4, 0); }, 32, -1},
      // Access before realization, beyond the array, or larger than declared.
      {[](Record &r) {
         virt_sample_array v = r.m()->request_virtual_sample_array(r.c(), POOL_IMAGE, 1, 8, 8, 2);
         r.m()->access_virtual_sample_array(r.c(), v, 0, 1, 0);
       }, 22, -1},
      {[](Record &r) {
         virt_sample_array v = r.m()->request_virtual_sample_array(r.c(), POOL_IMAGE, 1, 8, 8, 2);
         r.m()->realize_virtual_arrays(r.c());
         r.m()->access_virtual_sample_array(r.c(), v, 7, 2, 0);
       }, 22, -1},
      {[](Record &r) {
         virt_sample_array v = r.m()->request_virtual_sample_array(r.c(), POOL_IMAGE, 1, 8, 8, 2);
         r.m()->realize_virtual_arrays(r.c());
         r.m()->access_virtual_sample_array(r.c(), v, 0, 3, 0);
       }, 22, -1},
      // A writer may not skip rows; a reader may not read unwritten rows
      // unless the array is pre-zeroed.
      {[](Record &r) {
         virt_sample_array v = r.m()->request_virtual_sample_array(r.c(), POOL_IMAGE, 1, 8, 8, 2);
         r.m()->realize_virtual_arrays(r.c());
         r.m()->access_virtual_sample_array(r.c(), v, 2, 2, 1);
       }, 22, -1},
      {[](Record &r) {
         virt_sample_array v = r.m()->request_virtual_sample_array(r.c(), POOL_IMAGE, 0, 8, 8, 2);
         r.m()->realize_virtual_arrays(r.c());
         r.m()->access_virtual_sample_array(r.c(), v, 0, 2, 0);
       }, 22, -1},
  };
  for (const Case &k : cases) {
    Record r;
    int64_t before = r.total();
    EXPECT_EQ(r.error_of(k.fn), k.code);
    if (k.param >= 0) {
      EXPECT_EQ(r.errors.handler.message_params.i[0], k.param);
    }
    // The pools stay consistent after the error: abort releases everything.
    jpeg_abort_decompress(&r.d);
    EXPECT_EQ(r.total(), before);
  }
}

TEST(MemoryManager, JpegmemBudget) {
  struct Case {
    const char *text;
    int32_t budget;
  } cases[] = {
      {"500", 500000},       {"20M", 20000000},     {"20m", 20000000},
      {"20k", 20000},        {"abc", 1000000},      {"-5", 1000000},
      {"0", 0},              {" 7", 7000},          {"99999999999999", INT32_MAX},
      {"3000m", INT32_MAX},  {"2147483", 2147483000}, {"1G", 1000000000},
      {"8g", INT32_MAX},     {"16G", INT32_MAX},
  };
  for (const Case &k : cases) {
    Record r(k.text);
    EXPECT_EQ(r.m()->memory_budget, k.budget) << k.text;
  }
  Record plain;
  EXPECT_EQ(plain.m()->memory_budget, 1000000);
  EXPECT_EQ(plain.m()->max_alloc_chunk, 1000000000);
}

TEST(MemoryManager, ArraysAreChunkedAndUsable) {
  Record r;
  sample_array s = r.m()->alloc_sample_array(r.c(), POOL_IMAGE, 13, 40);
  for (int i = 0; i < 40; i++) std::memset(s[i], i, 13);
  for (int i = 0; i < 39; i++) EXPECT_EQ(s[i + 1] - s[i], 13) << "rows share one chunk";
  EXPECT_EQ(s[39][12], 39);
  block_array b = r.m()->alloc_block_array(r.c(), POOL_PERMANENT, 3, 5);
  b[4][2][63] = 1234;
  EXPECT_EQ(b[4][2][63], 1234);
}

TEST(MemoryManager, VirtualArrayInMemoryWithLargeBudget) {
  Record r;
  virt_sample_array v = r.m()->request_virtual_sample_array(r.c(), POOL_IMAGE, 0, 64, 100, 16);
  r.m()->realize_virtual_arrays(r.c());
  for (uint32_t row = 0; row < 100; row += 10) {
    sample_array rows = r.m()->access_virtual_sample_array(r.c(), v, row, 10, 1);
    for (int i = 0; i < 10; i++) std::memset(rows[i], int(row + i), 64);
  }
  // Any order of in-range reads is fine: everything is in memory.
  for (uint32_t row : {84u, 0u, 45u, 80u, 3u}) {
    sample_array rows = r.m()->access_virtual_sample_array(r.c(), v, row, 16, 0);
    for (int i = 0; i < 16; i++) EXPECT_EQ(rows[i][63], sample(row + i));
  }
}

// 100 rows with access limit 16 and room for two minimum heights: 32 rows
// live in memory, the rest in a temporary file.
TEST(MemoryManager, VirtualArraySpillsToBackingStore) {
  Record r;
  const uint32_t width = 1000;
  virt_sample_array v = r.m()->request_virtual_sample_array(r.c(), POOL_IMAGE, 0, width, 100, 16);
  // Budget: what is held now plus room for exactly 2 x 16 rows.
  r.m()->memory_budget = static_cast<int32_t>(r.total() + 2 * 16 * width + 100);
  r.m()->realize_virtual_arrays(r.c());

  for (uint32_t row = 0; row < 100; row += 4) {
    uint32_t n = row + 4 <= 100 ? 4 : 100 - row;
    sample_array rows = r.m()->access_virtual_sample_array(r.c(), v, row, n, 1);
    for (uint32_t i = 0; i < n; i++)
      for (uint32_t x = 0; x < width; x++) rows[i][x] = sample((row + i) * 7 + x);
  }
  auto check = [&](uint32_t first, uint32_t n) {
    sample_array rows = r.m()->access_virtual_sample_array(r.c(), v, first, n, 0);
    for (uint32_t i = 0; i < n; i++)
      for (uint32_t x = 0; x < width; x += 97)
        EXPECT_EQ(rows[i][x], sample((first + i) * 7 + x)) << first + i;
    return rows;
  };
  // Backward scan: the requested rows sit at the bottom of the new window.
  for (int first = 84; first >= 0; first -= 16) check(uint32_t(first), 16);
  sample_array low = check(0, 16);
  sample_array after = check(20, 12);  // in the window [0, 32): no move
  EXPECT_EQ(after - low, 20);
  check(70, 16);
  // Rewrite a band in the middle and read it back after moving away.
  sample_array rows = r.m()->access_virtual_sample_array(r.c(), v, 40, 8, 1);
  for (int i = 0; i < 8; i++) std::memset(rows[i], 0xAB, width);
  check(90, 10);
  rows = r.m()->access_virtual_sample_array(r.c(), v, 40, 8, 0);
  EXPECT_EQ(rows[7][width - 1], 0xAB);
}

TEST(MemoryManager, PreZeroedReadAheadAndBlocks) {
  Record r;
  virt_block_array v = r.m()->request_virtual_block_array(r.c(), POOL_IMAGE, 1, 7, 40, 3);
  r.m()->memory_budget = static_cast<int32_t>(r.total() + 2 * 3 * 7 * 128 + 10);
  r.m()->realize_virtual_arrays(r.c());
  block_array rows = r.m()->access_virtual_block_array(r.c(), v, 0, 3, 1);
  rows[2][6][63] = 99;
  // A reader may look ahead of what was written: it sees zeros.
  rows = r.m()->access_virtual_block_array(r.c(), v, 30, 3, 0);
  for (int i = 0; i < 3; i++)
    for (int b = 0; b < 7; b++)
      for (int k = 0; k < 64; k++) ASSERT_EQ(rows[i][b][k], 0);
  // A writable access beyond the first unwritten row is refused.
  try {
    r.m()->access_virtual_block_array(r.c(), v, 10, 1, 1);
    FAIL();
  } catch (const codec_error &e) {
    EXPECT_EQ(e.code, 22);
  }
  rows = r.m()->access_virtual_block_array(r.c(), v, 0, 3, 0);
  EXPECT_EQ(rows[2][6][63], 99);
}

// The budget field saturates at 2 GiB; that value means no limit, so a
// larger image stays in memory instead of spilling under a silent cap.
// (Realizing only reserves the rows: nothing here touches them.)
TEST(MemoryManager, SaturatedBudgetMeansNoLimit) {
  for (const char *jpegmem : {"8G", "3000M"}) {
    SCOPED_TRACE(jpegmem);
    Record r(jpegmem);
    ASSERT_EQ(r.m()->memory_budget, INT32_MAX);
    // 17000 rows of 1000 blocks: 2.18 GB, beyond what the field can say.
    r.m()->request_virtual_block_array(r.c(), POOL_IMAGE, 1, 1000, 17000, 1);
    int code = r.error_of([](Record &rec) { rec.m()->realize_virtual_arrays(rec.c()); });
    if (code == tessera::MSG_OUT_OF_MEMORY) GTEST_SKIP() << "the system refused 2 GB of address space";
    ASSERT_EQ(code, -1);
    EXPECT_GT(r.total(), int64_t{INT32_MAX});
  }
  // Just below saturation the budget still caps: the same array spills,
  // its window within the budget (give or take the rows' pointers).
  Record capped;
  capped.m()->memory_budget = INT32_MAX - 1;
  capped.m()->request_virtual_block_array(capped.c(), POOL_IMAGE, 1, 1000, 17000, 1);
  capped.m()->realize_virtual_arrays(capped.c());
  EXPECT_LT(capped.total(), int64_t{INT32_MAX} + 1000000);
  EXPECT_LT(capped.total(), int64_t{1000} * 17000 * 128);
}

// Rectangles move between a spilled array and a buffer without reloading
// whole rows: in any order, with only the bytes of the rectangle going
// through the backing store.
TEST(MemoryManager, BlockRectanglesOfASpilledArray) {
  Record r;
  const uint32_t width = 40, rows = 60;
  virt_block_array v = r.m()->request_virtual_block_array(r.c(), POOL_IMAGE, 1, width, rows, 2);
  r.m()->memory_budget = static_cast<int32_t>(r.total() + 3 * 2 * width * 128);
  r.m()->realize_virtual_arrays(r.c());
  auto value = [](uint32_t row, uint32_t col, int k) {
    return static_cast<coef>(row * 1000 + col * 10 + k % 10);
  };
  // Write the whole array as 8 x 8 tiles, column of tiles by column.
  std::vector<coef_block> tile(64);
  for (uint32_t x0 = 0; x0 < width; x0 += 8) {
    for (uint32_t y0 = 0; y0 < rows; y0 += 8) {
      uint32_t h = std::min(8u, rows - y0);
      for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < 8; x++)
          for (int k = 0; k < 64; k++) tile[y * 8 + x][k] = value(y0 + y, x0 + x, k);
      tessera::copy_block_rectangle(r.c(), v, y0, h, x0, 8, tile.data(), 8, true);
    }
  }
  int64_t read = 0, written = 0;
  tessera::backing_store_traffic(r.c(), &read, &written);
  const int64_t array_bytes = int64_t{width} * rows * 128;
  // Each band of tiles may also extend the file to the end of its rows
  // with one block.
  EXPECT_EQ(read, 0);
  EXPECT_LE(written, array_bytes + int64_t{rows} * 128);
  // Read back through ordinary access, top to bottom and back up.
  for (uint32_t row : {0u, 31u, 58u, 12u, 1u}) {
    block_array b = r.m()->access_virtual_block_array(r.c(), v, row, 2, 0);
    for (uint32_t i = 0; i < 2; i++)
      for (uint32_t col = 0; col < width; col += 7)
        ASSERT_EQ(b[i][col][33], value(row + i, col, 33)) << row + i << " " << col;
  }
  // A rectangle read sees writes made through the window, and rows never
  // written read as zeros.
  block_array b = r.m()->access_virtual_block_array(r.c(), v, 20, 2, 1);
  b[1][5][0] = -7;
  std::vector<coef_block> strip(3);
  tessera::copy_block_rectangle(r.c(), v, 21, 1, 4, 3, strip.data(), 3, false);
  EXPECT_EQ(strip[1][0], -7);
  EXPECT_EQ(strip[2][9], value(21, 6, 9));
  tessera::backing_store_traffic(r.c(), &read, &written);
  EXPECT_LE(read, 3 * array_bytes);

  // Out of range: the array's code for a bad access.
  EXPECT_EQ(r.error_of([](Record &rec) {
              coef_block one;
              virt_block_array a = rec.m()->request_virtual_block_array(rec.c(), POOL_IMAGE, 1,
                                                                        2, 2, 1);
              rec.m()->realize_virtual_arrays(rec.c());
              tessera::copy_block_rectangle(rec.c(), a, 1, 2, 0, 1, &one, 1, false);
            }),
            22);
}

// A spilled array keeping its DC values apart: passes that touch only DC
// values (through the DC access) and passes over whole blocks, in any
// order and with the window moving both ways, read back what was last
// written, through the window and through rectangles.
TEST(MemoryManager, DcPlaneOfASpilledArray) {
  Record r;
  const uint32_t width = 30, rows = 40;
  virt_block_array v = r.m()->request_virtual_block_array(r.c(), POOL_IMAGE, 1, width, rows, 3);
  tessera::split_block_array_dc(r.c(), v);
  r.m()->memory_budget = static_cast<int32_t>(r.total() + 4 * 3 * width * 130);
  r.m()->realize_virtual_arrays(r.c());
  const int64_t array_bytes = int64_t{width} * rows * 128;
  auto dc = [](uint32_t row, uint32_t col, int pass) {
    return static_cast<coef>(pass * 5000 + row * 100 + col);
  };
  auto ac = [](uint32_t row, uint32_t col, int k) {
    return static_cast<coef>(-(static_cast<int>(row) * 1000 + static_cast<int>(col) * 10 + k % 10));
  };
  // A DC pass moves the DC values, and at most the window's whole blocks
  // an earlier pass left: far less than a pass over whole blocks (twice
  // the array, read and written).
  auto dc_pass = [&](int pass, int64_t bound) {
    int64_t read0 = 0, written0 = 0, read1 = 0, written1 = 0;
    tessera::backing_store_traffic(r.c(), &read0, &written0);
    for (uint32_t row = 0; row < rows; row += 2) {
      block_array b = tessera::access_block_array_dc(r.c(), v, row, 2, true);
      for (uint32_t i = 0; i < 2; i++)
        for (uint32_t col = 0; col < width; col++) b[i][col][0] = dc(row + i, col, pass);
    }
    tessera::backing_store_traffic(r.c(), &read1, &written1);
    EXPECT_LT((read1 - read0) + (written1 - written0), bound) << "pass " << pass;
  };
  // DC values first, as a DC scan writes them, then whole blocks that
  // keep those values and add the rest.
  dc_pass(1, array_bytes / 16);
  for (uint32_t row = 0; row < rows; row++) {
    block_array b = r.m()->access_virtual_block_array(r.c(), v, row, 1, 1);
    for (uint32_t col = 0; col < width; col++) {
      ASSERT_EQ(b[0][col][0], dc(row, col, 1)) << row << " " << col;
      for (int k = 1; k < 64; k++) ASSERT_EQ(b[0][col][k], 0);
      for (int k = 1; k < 64; k++) b[0][col][k] = ac(row, col, k);
    }
  }
  // New DC values over stored blocks, then everything read back, bottom
  // up through the window and through a rectangle across the rows.
  dc_pass(2, array_bytes / 2);
  for (uint32_t row = rows - 3;; row -= 3) {
    block_array b = r.m()->access_virtual_block_array(r.c(), v, row, 3, 0);
    for (uint32_t i = 0; i < 3; i++)
      for (uint32_t col = 0; col < width; col += 7) {
        ASSERT_EQ(b[i][col][0], dc(row + i, col, 2)) << row + i << " " << col;
        ASSERT_EQ(b[i][col][17], ac(row + i, col, 17));
      }
    if (row < 3) break;
  }
  dc_pass(3, array_bytes / 2);
  std::vector<coef_block> column(rows);
  tessera::copy_block_rectangle(r.c(), v, 0, rows, 11, 1, column.data(), 1, false);
  for (uint32_t row = 0; row < rows; row++) {
    EXPECT_EQ(column[row][0], dc(row, 11, 3)) << row;
    EXPECT_EQ(column[row][63], ac(row, 11, 63)) << row;
  }
  // A rectangle written across the rows is read back whole.
  for (uint32_t row = 0; row < rows; row++) column[row][0] = dc(row, 11, 4);
  tessera::copy_block_rectangle(r.c(), v, 0, rows, 11, 1, column.data(), 1, true);
  block_array b = r.m()->access_virtual_block_array(r.c(), v, 25, 1, 0);
  EXPECT_EQ(b[0][11][0], dc(25, 11, 4));
  EXPECT_EQ(b[0][11][5], ac(25, 11, 5));
  EXPECT_EQ(b[0][12][0], dc(25, 12, 3));
}

#if !defined(_WIN32)
// Spill files go where TMPDIR says; a folder that cannot take them is named
// in the error.
TEST(MemoryManager, BackingStoreHonoursTmpdir) {
  char folder[] = "/tmp/tessera-tmpdir-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  struct Case {
    std::string tmpdir;
    int code;  // -1: no error
  } cases[] = {{folder, -1}, {std::string(folder) + "/missing", tessera::MSG_TFILE_CREATE}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.tmpdir);
    testing_support::set_env("TMPDIR", k.tmpdir.c_str());
    Record r;
    r.m()->request_virtual_block_array(r.c(), POOL_IMAGE, 1, 100, 100, 1);
    r.m()->memory_budget = 1;
    int code = r.error_of([](Record &rec) { rec.m()->realize_virtual_arrays(rec.c()); });
    testing_support::unset_env("TMPDIR");
    EXPECT_EQ(code, k.code);
    if (code == -1) {
      // The open file lives in the folder (and is already unlinked).
      bool found = false;
      for (int fd = 0; fd < 1024 && !found; fd++) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        found = std::strncmp(target, folder, std::strlen(folder)) == 0;
      }
      EXPECT_TRUE(found);
    }
  }
  rmdir(folder);
}
#endif

}  // namespace
