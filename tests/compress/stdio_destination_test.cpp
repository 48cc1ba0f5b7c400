/*
 * Tests the stdio destination by storing bytes into its window the way the library does, then
 * reading the stream's size after each full-window flush and before closing. The expected sizes
 * show a 4096-byte window: each flush writes exactly one window, and closing writes whatever is
 * left. One compressor record can be aimed at a second stream after an abort and keeps the same
 * destination object. A stream that refuses writes raises an error whether the failure comes at a
 * flush or at close.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "compress/block_test_helpers.h"

using block_tests::compressor_record;
using block_tests::error_of;

namespace {

// The fflush makes ftell count bytes still held in the stdio buffer, and the saved position is
// restored so later writes continue where they left off.
long file_size(FILE *f) {
  std::fflush(f);
  long here = std::ftell(f);
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, here, SEEK_SET);
  return size;
}

// Writes `count` bytes through the destination as the library does and
// returns the stream size seen after each full window and before closing.
std::vector<long> write_through(jpeg_compressor *c, FILE *stream, size_t count) {
  std::vector<long> sizes;
  jpeg_destination *d = c->destination;
  // open_output sets next_out and space_left to an empty window before any byte is stored.
  d->open_output(c);
  for (size_t i = 0; i < count; i++) {
    *d->next_out++ = static_cast<uint8_t>(i * 7);
    // When space_left reaches zero the window is full. flush_full writes it, and the loop keeps
    // storing through next_out, so the flush must reset both the pointer and the count.
    if (--d->space_left == 0) {
      EXPECT_TRUE(d->flush_full(c));
      sizes.push_back(file_size(stream));
    }
  }
  // Before closing, only whole windows are on disk. For example, 10000 bytes show 8192, with 1808
  // still in the window.
  sizes.push_back(file_size(stream));
  d->close_output(c);
  return sizes;
}

std::vector<uint8_t> contents(FILE *f) {
  std::fflush(f);
  std::rewind(f);
  std::vector<uint8_t> all;
  int ch;
  while ((ch = std::fgetc(f)) != EOF) all.push_back(static_cast<uint8_t>(ch));
  return all;
}

TEST(StdioDestination, WritesWholeWindowsThenTheRest) {
  struct Case {
    size_t count;
    std::vector<long> sizes;  // after each flush, then before closing
  } cases[] = {
      {0, {0}},
      {4095, {0}},
      {4096, {4096, 4096}},
      {8192, {4096, 8192, 8192}},
      {10000, {4096, 8192, 8192}},
  };
  // Example: 4095 bytes never fill a window, so the file stays empty until close. 4096 bytes flush
  // once, and the size is still 4096 before close.
  for (const Case &k : cases) {
    compressor_record r;
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    jpeg_stdio_dest(&r.c, f);
    EXPECT_EQ(write_through(&r.c, f, k.count), k.sizes) << k.count;
    std::vector<uint8_t> all = contents(f);
    ASSERT_EQ(all.size(), k.count);
    // Byte i holds i*7 truncated to eight bits, so both order and content are checked.
    for (size_t i = 0; i < k.count; i++) ASSERT_EQ(all[i], static_cast<uint8_t>(i * 7)) << i;
    std::fclose(f);
  }
}

TEST(StdioDestination, OneRecordServesSeveralCyclesAndStreams) {
  compressor_record r;
  FILE *first = std::tmpfile();
  FILE *second = std::tmpfile();
  jpeg_stdio_dest(&r.c, first);
  jpeg_destination *record = r.c.destination;
  write_through(&r.c, first, 5000);
  jpeg_abort_compress(&r.c);  // releases the window with the image pool
  jpeg_stdio_dest(&r.c, second);
  // The second jpeg_stdio_dest call reuses the destination record made by the first.
  EXPECT_EQ(r.c.destination, record);
  write_through(&r.c, second, 300);
  EXPECT_EQ(contents(first).size(), 5000u);
  EXPECT_EQ(contents(second).size(), 300u);
  std::fclose(first);
  std::fclose(second);
}

TEST(StdioDestination, WriteErrorsAreFatal) {
  const char *path = "stdio_destination_readonly.tmp";
  std::FILE *make = std::fopen(path, "wb");
  ASSERT_NE(make, nullptr);
  std::fclose(make);
  for (size_t count : {10u, 5000u}) {
    compressor_record r;
    FILE *f = std::fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    jpeg_stdio_dest(&r.c, f);
    // The stream is opened read-only, so writing fails at close for 10 bytes and at the first
    // flush for 5000. Both raise the same code.
    EXPECT_EQ(error_of([&] { write_through(&r.c, f, count); }), 37) << count;
    std::fclose(f);
  }
  std::remove(path);
}

}  // namespace
