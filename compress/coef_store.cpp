// Compact coefficient streams: per block an 8-byte mask of its non-zero
// coefficients in zigzag order and a byte with their number, then those
// coefficients as 16-bit values.
// A block never straddles two rows: when fewer bytes than the largest
// block are left in a row, writer and reader both go on in the next one.
#include "compress/coef_store.h"

#include <cstring>

#include "compress/entropy_shared.h"
#include "kernels/entropy.h"

using namespace tessera;

namespace {

constexpr uint32_t ROW_BYTES = 65536;
constexpr uint32_t HEADER_BYTES = 9;
constexpr uint32_t BLOCK_BYTES_MAX = HEADER_BYTES + 2 * BLOCK_COEFS;

uint8_t *access_row(jpeg_compressor *c, coef_stream *stream, bool writing) {
  sample_array rows = c->memory->access_virtual_sample_array(common_of(c), stream->rows,
                                                             stream->row, 1, writing ? 1 : 0);
  return reinterpret_cast<uint8_t *>(rows[0]);
}

// Where the next block goes or comes from.
inline uint8_t *next_block(jpeg_compressor *c, coef_stream *stream, bool writing) {
  if (stream->offset + BLOCK_BYTES_MAX > ROW_BYTES) {
    if (stream->row + 1 >= stream->row_count) fail(c, MSG_VIRTUAL_BUG);
    stream->row++;
    stream->offset = 0;
    stream->base = access_row(c, stream, writing);
  }
  return stream->base + stream->offset;
}

// Set bits, counted in parallel (the instruction is not in every x86-64).
inline int count_bits(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int>((x * 0x0101010101010101u) >> 56);
}

}  // namespace

namespace tessera {

coef_stream *request_coef_stream(jpeg_compressor *c, uint64_t blocks) {
  const uint64_t per_row = ROW_BYTES / BLOCK_BYTES_MAX;
  const uint64_t rows = blocks / per_row + 1;
  if (rows > UINT32_MAX) fail(c, MSG_WIDTH_OVERFLOW);
  auto *stream = alloc_small<coef_stream>(c, POOL_IMAGE);
  stream->rows = c->memory->request_virtual_sample_array(
      common_of(c), POOL_IMAGE, 0, ROW_BYTES / sizeof(sample), static_cast<uint32_t>(rows), 1);
  stream->row_count = static_cast<uint32_t>(rows);
  stream->row = 0;
  stream->offset = 0;
  stream->base = nullptr;
  return stream;
}

void rewind_coef_stream(jpeg_compressor *c, coef_stream *stream, bool writing) {
  stream->row = 0;
  stream->offset = 0;
  stream->base = access_row(c, stream, writing);
}

void put_blocks(jpeg_compressor *c, coef_stream *stream, const coef_block *blocks,
                uint64_t *held, uint32_t count) {
  uint64_t (*const zigzag_mask)(const coef *, int32_t) = kernels_of(c)->entropy.zigzag_mask;
  for (uint32_t b = 0; b < count; b++) {
    uint8_t *p = next_block(c, stream, true);
    const coef *block = blocks[b];
    const uint64_t mask = zigzag_mask(block, 1);
    held[b] = mask;
    std::memcpy(p, &mask, 8);
    uint8_t *v = p + HEADER_BYTES;
    for (uint64_t m = mask; m != 0; m &= m - 1) {
      std::memcpy(v, &block[ZIGZAG_NATURAL[lowest_bit(m)]], 2);
      v += 2;
    }
    p[8] = static_cast<uint8_t>((v - p - HEADER_BYTES) / 2);
    stream->offset = static_cast<uint32_t>(v - stream->base);
  }
}

void get_blocks(jpeg_compressor *c, coef_stream *stream, coef_block *blocks, uint64_t *held,
                uint32_t count, uint64_t band) {
  const uint64_t below_band = (band & (0 - band)) - 1;
  for (uint32_t b = 0; b < count; b++) {
    const uint8_t *p = next_block(c, stream, false);
    uint64_t mask;
    std::memcpy(&mask, p, 8);
    const uint32_t stored = p[8];
    coef *block = blocks[b];
    // Coefficients of the band no longer non-zero go back to zero.
    for (uint64_t m = held[b] & band & ~mask; m != 0; m &= m - 1)
      block[ZIGZAG_NATURAL[lowest_bit(m)]] = 0;
    // An AC band starts at 1 but for a few scripts: DC is all there is before it.
    const uint64_t before = mask & below_band;
    const uint8_t *v = p + HEADER_BYTES + 2 * (before <= 1 ? static_cast<int>(before) : count_bits(before));
    for (uint64_t m = mask & band; m != 0; m &= m - 1) {
      std::memcpy(&block[ZIGZAG_NATURAL[lowest_bit(m)]], v, 2);
      v += 2;
    }
    held[b] = (held[b] & ~band) | (mask & band);
    stream->offset += HEADER_BYTES + 2 * stored;
  }
}

}  // namespace tessera
