// Progressive scan scripts chosen for size: once every coefficient is in
// the whole-image buffer, each candidate script is written in full to a
// destination that only counts bytes, and the smallest is written for real.
// The candidates differ in where luma's AC band is split, whether
// successive approximation is used and how chroma is sent; the script the
// caller set is the first, so the result is never larger than it.
#include "frame/internal.h"

using namespace tessera;

namespace {

constexpr size_t COUNTER_BUFFER = 4096;

struct byte_counter {
  jpeg_destination pub;
  uint64_t flushed;
  uint8_t buffer[COUNTER_BUFFER];
};

void counter_open(jpeg_compressor *) {}
jbool counter_flush(jpeg_compressor *c) {
  auto *counter = reinterpret_cast<byte_counter *>(c->destination);
  counter->flushed += COUNTER_BUFFER;
  counter->pub.next_out = counter->buffer;
  counter->pub.space_left = COUNTER_BUFFER;
  return 1;
}
void counter_close(jpeg_compressor *) {}

// One scan of three components (Y 0, Cb 1, Cr 2): component count, first
// component (the others follow), Ss, Se, Ah, Al.
struct scan_row {
  int8_t count, first, ss, se, ah, al;
};

constexpr scan_row SPECTRAL_ONLY[] = {{3, 0, 0, 0, 0, 0}, {1, 0, 1, 5, 0, 0},
                                      {1, 2, 1, 63, 0, 0}, {1, 1, 1, 63, 0, 0},
                                      {1, 0, 6, 63, 0, 0}};
constexpr scan_row LUMA_SPLIT_2[] = {{3, 0, 0, 0, 0, 1},  {1, 0, 1, 2, 0, 1},  {1, 2, 1, 63, 0, 1},
                                     {1, 1, 1, 63, 0, 1}, {1, 0, 3, 63, 0, 1}, {3, 0, 0, 0, 1, 0},
                                     {1, 2, 1, 63, 1, 0}, {1, 1, 1, 63, 1, 0}, {1, 0, 1, 63, 1, 0}};
constexpr scan_row LUMA_SPLIT_8[] = {{3, 0, 0, 0, 0, 1},  {1, 0, 1, 8, 0, 1},  {1, 2, 1, 63, 0, 1},
                                     {1, 1, 1, 63, 0, 1}, {1, 0, 9, 63, 0, 1}, {3, 0, 0, 0, 1, 0},
                                     {1, 2, 1, 63, 1, 0}, {1, 1, 1, 63, 1, 0}, {1, 0, 1, 63, 1, 0}};
constexpr scan_row CHROMA_WHOLE[] = {{3, 0, 0, 0, 0, 1},  {1, 0, 1, 5, 0, 2},  {1, 2, 1, 63, 0, 0},
                                     {1, 1, 1, 63, 0, 0}, {1, 0, 6, 63, 0, 2}, {1, 0, 1, 63, 2, 1},
                                     {3, 0, 0, 0, 1, 0},  {1, 0, 1, 63, 1, 0}};
constexpr scan_row THREE_BANDS[] = {{3, 0, 0, 0, 0, 0},  {1, 0, 1, 5, 0, 0},  {1, 0, 6, 20, 0, 0},
                                    {1, 0, 21, 63, 0, 0}, {1, 1, 1, 2, 0, 0},  {1, 1, 3, 63, 0, 0},
                                    {1, 2, 1, 2, 0, 0},   {1, 2, 3, 63, 0, 0}};

struct candidate {
  const scan_row *rows;
  int count;
};
template <size_t N>
constexpr candidate of(const scan_row (&rows)[N]) {
  return {rows, static_cast<int>(N)};
}
constexpr candidate CANDIDATES[] = {of(SPECTRAL_ONLY), of(LUMA_SPLIT_2), of(LUMA_SPLIT_8),
                                    of(CHROMA_WHOLE), of(THREE_BANDS)};

jpeg_scan_entry *build_script(jpeg_compressor *c, const candidate &k) {
  auto *script = alloc_small<jpeg_scan_entry>(c, POOL_IMAGE, static_cast<size_t>(k.count));
  for (int i = 0; i < k.count; i++) {
    const scan_row &r = k.rows[i];
    jpeg_scan_entry &e = script[i];
    e.component_count = r.count;
    for (int j = 0; j < SCAN_COMPONENT_LIMIT; j++) e.component_indexes[j] = j < r.count ? r.first + j : 0;
    e.spectral_start = r.ss;
    e.spectral_end = r.se;
    e.approx_high = r.ah;
    e.approx_low = r.al;
  }
  return script;
}

// Runs every pass of the current script from the whole-image buffer.
void run_passes(jpeg_compressor *c) {
  while (!c->master->on_last_pass) {
    c->master->setup_pass(c);
    for (uint32_t row = 0; row < c->total_imcu_rows; row++)
      if (!c->coef_buffer->compress_imcu_row(c, nullptr)) fail(c, MSG_CANT_SUSPEND);
    c->master->finish_pass(c);
  }
}

}  // namespace

namespace tessera {

bool scan_search_applies(jpeg_compressor *c) {
  if (extras_of(common_of(c))->scan_search == 0 || !c->progressive_mode ||
      c->scan_script == nullptr || c->component_count != 3 ||
      enum_value(c->coded_color_space) != CS_YCBCR || c->restart_interval != 0 ||
      c->restart_rows != 0)
    return false;
  // The candidates send DC of all three components in one scan: its MCU
  // must hold their blocks.
  int blocks = 0;
  for (int ci = 0; ci < 3; ci++)
    blocks += c->components[ci].h_sampling * c->components[ci].v_sampling;
  return blocks <= MCU_BLOCK_LIMIT;
}

void search_scan_script(jpeg_compressor *c) {
  // A trial writes tables and headers; the real run must write them again.
  jbool quant_sent[QUANT_TABLE_SLOTS], dc_sent[HUFF_TABLE_SLOTS], ac_sent[HUFF_TABLE_SLOTS];
  for (int i = 0; i < QUANT_TABLE_SLOTS; i++)
    quant_sent[i] = c->quant_tables[i] != nullptr ? c->quant_tables[i]->sent : 0;
  for (int i = 0; i < HUFF_TABLE_SLOTS; i++) {
    dc_sent[i] = c->dc_huff_tables[i] != nullptr ? c->dc_huff_tables[i]->sent : 0;
    ac_sent[i] = c->ac_huff_tables[i] != nullptr ? c->ac_huff_tables[i]->sent : 0;
  }
  jpeg_destination *destination = c->destination;
  auto *counter = alloc_small<byte_counter>(c, POOL_IMAGE);
  counter->pub.open_output = counter_open;
  counter->pub.flush_full = counter_flush;
  counter->pub.close_output = counter_close;

  const jpeg_scan_entry *best = c->scan_script;
  int best_count = c->scan_count;
  uint64_t best_size = UINT64_MAX;
  const int candidates = 1 + static_cast<int>(sizeof CANDIDATES / sizeof CANDIDATES[0]);
  for (int k = 0; k < candidates; k++) {
    if (k > 0) {
      c->scan_script = build_script(c, CANDIDATES[k - 1]);
      c->scan_count = CANDIDATES[k - 1].count;
    }
    counter->flushed = 0;
    counter->pub.next_out = counter->buffer;
    counter->pub.space_left = COUNTER_BUFFER;
    c->destination = &counter->pub;
    restart_scan_passes(c);
    run_passes(c);
    const uint64_t size = counter->flushed + (COUNTER_BUFFER - counter->pub.space_left);
    if (size < best_size) {
      best_size = size;
      best = c->scan_script;
      best_count = c->scan_count;
    }
    for (int i = 0; i < QUANT_TABLE_SLOTS; i++)
      if (c->quant_tables[i] != nullptr) c->quant_tables[i]->sent = quant_sent[i];
    for (int i = 0; i < HUFF_TABLE_SLOTS; i++) {
      if (c->dc_huff_tables[i] != nullptr) c->dc_huff_tables[i]->sent = dc_sent[i];
      if (c->ac_huff_tables[i] != nullptr) c->ac_huff_tables[i]->sent = ac_sent[i];
    }
  }
  c->destination = destination;
  c->scan_script = best;
  c->scan_count = best_count;
  restart_scan_passes(c);
}

}  // namespace tessera

extern "C" {

TESSERA_API void jpeg_set_scan_search(jpeg_compressor *c, jbool on) {
  check_state(c, C_IDLE);
  extras_of(common_of(c))->scan_search = on ? 1 : 0;
}

}  // extern "C"
