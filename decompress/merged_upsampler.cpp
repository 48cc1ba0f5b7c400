// The merged upsampler: 2:1 horizontal (and optionally 2:1 vertical) chroma
// replication and YCbCr-to-RGB conversion in one step, computing the chroma
// terms once per 2 or 4 pixels.
#include "decompress/output_internal.h"

using namespace tessera;

namespace {

using row_method = void (*)(jpeg_decompressor *, sample_image, uint32_t group, sample_array);

struct merged_impl {
  upsampler pub;
  row_method merged_row_method;
  ycc_tables tables;
  sample_row spare_output_row;
  jbool spare_row_full;
  uint32_t output_row_samples;
  uint32_t rows_remaining;
};

merged_impl *impl_of(jpeg_decompressor *d) { return reinterpret_cast<merged_impl *>(d->upsampler); }

void start_pass(jpeg_decompressor *d) {
  merged_impl *up = impl_of(d);
  up->spare_row_full = 0;
  up->rows_remaining = d->output_height - d->output_scanline;  // a skip may resume mid-image
}

struct chroma_terms {
  int red, green, blue;
};

inline chroma_terms terms_of(const ycc_tables &t, int cb, int cr) {
  return {t.cr_to_r[cr], (t.cb_to_g[cb] + t.cr_to_g[cr]) >> 16, t.cb_to_b[cb]};
}

inline void put_pixel(sample *out, const sample *limit, int y, const chroma_terms &c) {
  out[0] = limit[y + c.red];
  out[1] = limit[y + c.green];
  out[2] = limit[y + c.blue];
}

void merged_h2v1(jpeg_decompressor *d, sample_image input, uint32_t group, sample_array output) {
  const ycc_tables &t = impl_of(d)->tables;
  const sample *limit = d->range_limit;
  const sample *y_row = input[0][group];
  const sample *cb_row = input[1][group];
  const sample *cr_row = input[2][group];
  sample *out = output[0];
  uint32_t pairs = d->output_width / 2;
  for (uint32_t p = 0; p < pairs; p++) {
    chroma_terms c = terms_of(t, cb_row[p], cr_row[p]);
    put_pixel(out, limit, y_row[2 * p], c);
    put_pixel(out + 3, limit, y_row[2 * p + 1], c);
    out += 6;
  }
  if (d->output_width & 1) {
    chroma_terms c = terms_of(t, cb_row[pairs], cr_row[pairs]);
    put_pixel(out, limit, y_row[2 * pairs], c);
  }
}

void merged_h2v2(jpeg_decompressor *d, sample_image input, uint32_t group, sample_array output) {
  const ycc_tables &t = impl_of(d)->tables;
  const sample *limit = d->range_limit;
  const sample *y0 = input[0][2 * group];
  const sample *y1 = input[0][2 * group + 1];
  const sample *cb_row = input[1][group];
  const sample *cr_row = input[2][group];
  sample *out0 = output[0];
  sample *out1 = output[1];
  uint32_t pairs = d->output_width / 2;
  for (uint32_t p = 0; p < pairs; p++) {
    chroma_terms c = terms_of(t, cb_row[p], cr_row[p]);
    put_pixel(out0, limit, y0[2 * p], c);
    put_pixel(out0 + 3, limit, y0[2 * p + 1], c);
    put_pixel(out1, limit, y1[2 * p], c);
    put_pixel(out1 + 3, limit, y1[2 * p + 1], c);
    out0 += 6;
    out1 += 6;
  }
  if (d->output_width & 1) {
    chroma_terms c = terms_of(t, cb_row[pairs], cr_row[pairs]);
    put_pixel(out0, limit, y0[2 * pairs], c);
    put_pixel(out1, limit, y1[2 * pairs], c);
  }
}

// One pixel row per row group; the caller stops at the image bottom.
void merged_upsample_1row(jpeg_decompressor *d, sample_image input, uint32_t *group_counter,
                          uint32_t, sample_array output, uint32_t *row_counter,
                          uint32_t rows_available) {
  if (*row_counter >= rows_available) return;  // no room (a call for 0 rows)
  impl_of(d)->merged_row_method(d, input, *group_counter, output + *row_counter);
  (*row_counter)++;
  (*group_counter)++;
}

// Two pixel rows per row group; the second goes to the spare row when the
// caller has room for only one (or the image ends after the first).
void merged_upsample_2rows(jpeg_decompressor *d, sample_image input, uint32_t *group_counter,
                           uint32_t, sample_array output, uint32_t *row_counter,
                           uint32_t rows_available) {
  merged_impl *up = impl_of(d);
  if (*row_counter >= rows_available) return;  // no room (a call for 0 rows)
  uint32_t n;
  if (up->spare_row_full) {
    std::memcpy(output[*row_counter], up->spare_output_row, up->output_row_samples);
    n = 1;
    up->spare_row_full = 0;
  } else {
    n = 2;
    if (n > up->rows_remaining) n = up->rows_remaining;
    uint32_t room = rows_available - *row_counter;
    if (n > room) n = room;
    sample_row targets[2];
    targets[0] = output[*row_counter];
    if (n > 1) {
      targets[1] = output[*row_counter + 1];
    } else {
      targets[1] = up->spare_output_row;
      up->spare_row_full = 1;
    }
    up->merged_row_method(d, input, *group_counter, targets);
  }
  *row_counter += n;
  up->rows_remaining -= n;
  if (!up->spare_row_full) (*group_counter)++;
}

}  // namespace

extern "C" TESSERA_API void jinit_merged_upsampler(jpeg_decompressor *d) {
  auto *up = alloc_small<merged_impl>(d, POOL_IMAGE);
  up->pub.start_pass = start_pass;
  up->pub.wants_context_rows = 0;
  up->output_row_samples = d->output_width * static_cast<uint32_t>(d->output_color_components);
  up->spare_row_full = 0;
  d->upsampler = &up->pub;
  if (d->max_v_sampling == 2) {
    up->pub.upsample = merged_upsample_2rows;
    up->merged_row_method = merged_h2v2;
    up->spare_output_row = alloc_large<sample>(d, POOL_IMAGE, up->output_row_samples);
  } else {
    up->pub.upsample = merged_upsample_1row;
    up->merged_row_method = merged_h2v1;
    up->spare_output_row = nullptr;
  }
  up->tables = build_ycc_tables(d);
}
