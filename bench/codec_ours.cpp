// The library's side of the benchmark: whole-image calls over memory.
#include <algorithm>
#include <cstring>

#include "bench.h"
#include "tessera/jpeg.h"

// The transcoding calls land on their own schedule: weak references let the
// benchmark build either way and skip those rows when they are absent.
#pragma weak jpeg_write_coefficients
#pragma weak jpeg_copy_critical_parameters
#pragma weak jtransform_request_workspace
#pragma weak jtransform_adjust_parameters
#pragma weak jtransform_execute_transformation

namespace bench {
namespace {

// Source over a buffer already in memory; past its end it supplies an EOI.
struct buffer_source {
  // Only the pointer to `pub` is handed to the decompressor; `data` records which buffer the
  // source was built over.
  jpeg_source pub;
  const bytes *data;
};

// The bytes a refill hands out once the real data is used up, so a decoder that reads past the
// buffer's end always meets an end-of-image marker.
constexpr uint8_t eoi[2] = {0xFF, 0xD9};

void src_open(jpeg_decompressor *) {}
// Runs only when the in-memory bytes are used up. It always returns 1 and points at the same two
// EOI bytes, so every refill after the data ends supplies them again.
jbool src_refill(jpeg_decompressor *d) {
  d->source->next_byte = eoi;
  d->source->bytes_left = 2;
  return 1;
}
// Steps over whole refills until the remainder fits. For example, with 5 bytes left and a count of
// 9, the first pass takes the 5 and leaves 4. The second pass takes the fresh pair of 2 and leaves
// 2. The final step then moves over both bytes of the last pair, leaving bytes_left at 0.
void src_skip(jpeg_decompressor *d, int64_t count) {
  while (count > int64_t(d->source->bytes_left)) {
    count -= int64_t(d->source->bytes_left);
    src_refill(d);
  }
  // A count of zero or less leaves the position unchanged.
  if (count > 0) {
    d->source->next_byte += count;
    d->source->bytes_left -= size_t(count);
  }
}
void src_close(jpeg_decompressor *) {}

// Only pointers are stored, so `s` and `data` must outlive every read made through `d`. Restart
// resynchronisation is left to the library's own routine.
void install_source(jpeg_decompressor *d, buffer_source *s, const bytes *data) {
  s->data = data;
  s->pub.next_byte = data->data();
  s->pub.bytes_left = data->size();
  s->pub.open_input = src_open;
  s->pub.refill = src_refill;
  s->pub.skip_bytes = src_skip;
  s->pub.resync_to_restart = jpeg_resync_to_restart;
  s->pub.close_input = src_close;
  d->source = &s->pub;
}

// Destination growing a vector, which a caller may reuse from run to run.
struct vector_destination {
  // The callbacks convert c->destination back into a vector_destination with reinterpret_cast.
  // That only works because `pub` is the first member, so its address is the struct's address.
  jpeg_destination pub;
  bytes *out;
  // The count of leading bytes of *out that hold output. It is set at open, after each flush and
  // at close, and finish_output reads it.
  size_t used;
};

// Writing starts at the front of the vector, which is first grown to at least 65536 bytes. A
// reused vector that is already larger keeps its size, so repeat runs whose file fits need no
// growth.
void dst_open(jpeg_compressor *c) {
  auto *d = reinterpret_cast<vector_destination *>(c->destination);
  if (d->out->size() < 65536) d->out->resize(65536);
  d->used = 0;
  d->pub.next_out = d->out->data();
  d->pub.space_left = d->out->size();
}
// Called when space_left reaches zero. It doubles the vector and continues right after the old
// end. For example, a full 65536-byte buffer grows to 131072 bytes, and writing resumes at offset
// 65536 with 65536 bytes free.
jbool dst_flush(jpeg_compressor *c) {
  auto *d = reinterpret_cast<vector_destination *>(c->destination);
  size_t used = d->out->size();  // a full flush means the whole buffer is written
  // Resizing may move the storage, so next_out is rebuilt from data() after the resize rather than
  // kept.
  d->out->resize(d->out->size() * 2);
  d->used = used;
  d->pub.next_out = d->out->data() + used;
  d->pub.space_left = d->out->size() - used;
  return 1;
}
// The written length is the vector size minus the unused tail. For example, a size of 131072 with
// 1000 bytes left gives 130072.
void dst_close(jpeg_compressor *c) {
  auto *d = reinterpret_cast<vector_destination *>(c->destination);
  d->used = d->out->size() - d->pub.space_left;
}

// The write position is set up later by open_output, so only the owner and the callbacks are set
// here. Both `d` and `out` must outlive the compressor's use of them.
void install_destination(jpeg_compressor *c, vector_destination *d, bytes *out) {
  d->out = out;
  d->used = 0;
  d->pub.open_output = dst_open;
  d->pub.flush_full = dst_flush;
  d->pub.close_output = dst_close;
  c->destination = &d->pub;
}

// Shrinks a reused output vector to the bytes written, keeping its capacity.
bytes finish_output(vector_destination *d, bytes *reuse) {
  d->out->resize(d->used);
  // With `reuse` given, the file stays in the caller's vector, trimmed to its length, and an empty
  // vector is returned. Otherwise the local vector is moved out.
  if (reuse != nullptr) return bytes();
  return std::move(*d->out);
}

}  // namespace

ours_decoder::ours_decoder(const bytes *jpeg, ours_decode_options options)
    : jpeg_(jpeg), options_(options) {}

// Reads the header, sets the output options, starts the decompressor, optionally narrows it to a
// crop, then reads the rows into the cached row table. It ends with abort for a crop and finish
// otherwise.
void ours_decoder::decode() {
  jpeg_error_handler errors;
  jpeg_decompressor d;
  buffer_source src;
  d.error_handler = jpeg_std_error(&errors);
  jpeg_create_decompress(&d);
  // A budget of zero or less keeps the default that the decompressor was created with.
  if (options_.memory_budget > 0) d.memory->memory_budget = options_.memory_budget;
  install_source(&d, &src, jpeg_);
  jpeg_read_header(&d, 1);
  // Only three-component files get an RGB or RGBA output space; any other file keeps the space the
  // header read chose.
  if (d.component_count == 3) d.output_color_space = options_.rgba ? CS_RGBA : CS_RGB;
  d.scale_numerator = 1;
  // Output is scaled by 1/scale_denominator. Like the other settings here, it is set before
  // jpeg_start_decompress, which is where output_width and output_height are fixed.
  d.scale_denominator = uint32_t(options_.scale_denominator);
  if (options_.fast) {
    d.dct_method = DCT_IFAST;
    d.fancy_upsampling = 0;
  }
  jpeg_start_decompress(&d);
  // A crop width of zero means the whole image, and in that case crop_y and crop_height are
  // ignored.
  const bool region = options_.crop_width != 0;
  uint32_t first_row = 0, end_row = d.output_height;
  if (region) {
    uint32_t x = options_.crop_x, width = options_.crop_width;
    // Columns are cropped before any row is skipped. The row stride below is computed from
    // output_width after this call.
    jpeg_crop_scanline(&d, &x, &width);
    first_row = options_.crop_y;
    end_row = first_row + options_.crop_height;
    // Skips the rows above the crop, so the first scanline read is row crop_y.
    jpeg_skip_scanlines(&d, first_row);
  }
  // For example, crop_y 100 with crop_height 50 gives end_row 150 and a 50-row output.
  const uint32_t height = end_row - first_row;
  const size_t stride = size_t(d.output_width) * size_t(d.output_components);
  // The pixel buffer and row table are rebuilt only when the output shape changes, so repeated
  // decodes of one image reuse them.
  if (out_.width != d.output_width || out_.height != height ||
      out_.components != d.output_components) {
    out_.width = d.output_width;
    out_.height = height;
    out_.components = d.output_components;
    out_.pixels.resize(stride * height);
    rows_.resize(height);
    for (uint32_t y = 0; y < height; y++) rows_[y] = out_.pixels.data() + stride * y;
  }
  // A read may return fewer rows than asked for. Each call therefore indexes rows_ by
  // output_scanline minus first_row and asks only for the rows still missing.
  while (d.output_scanline < end_row)
    jpeg_read_scanlines(&d, rows_.data() + (d.output_scanline - first_row),
                        end_row - d.output_scanline);
  // A cropped read may stop before the image's last row, so it is ended with abort rather than
  // finish.
  if (region)
    jpeg_abort_decompress(&d);
  else
    jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
}

// Reports the budget that a freshly created decompressor starts with, without reading any image.
int32_t ours_default_memory_budget() {
  jpeg_error_handler errors;
  jpeg_decompressor d;
  d.error_handler = jpeg_std_error(&errors);
  jpeg_create_decompress(&d);
  const int32_t budget = d.memory->memory_budget;
  jpeg_destroy_decompress(&d);
  return budget;
}

// Decodes with default-constructed options and copies the raster out. The result is always true.
bool ours_decode_to(const bytes &jpeg, raster *out) {
  ours_decoder dec(&jpeg, {});
  dec.decode();
  *out = dec.output();
  return true;
}

// The input space is chosen from the component count: 1 gives grayscale, 4 gives RGBA, and any
// other count is taken as RGB. The output goes to `reuse` when it is given, otherwise to a local
// vector that is returned.
bytes ours_encode(const raster &img, const ours_encode_options &o, bytes *reuse) {
  jpeg_error_handler errors;
  jpeg_compressor c;
  vector_destination dst;
  bytes local;
  c.error_handler = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  install_destination(&c, &dst, reuse != nullptr ? reuse : &local);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_component_count = img.components;
  c.input_color_space = img.components == 1   ? CS_GRAYSCALE
                        : img.components == 4 ? CS_RGBA
                                              : CS_RGB;
  // Size and input space are set before jpeg_set_defaults. Quality, sampling, entropy options and
  // the configure hook come after it, so the hook sees everything set here and can override it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, 1);
  // Sampling is set only for three-component output: luma takes its factors from the options and
  // both chroma components use 1. For example, luma 2x2 gives 4:2:0.
  if (c.component_count == 3) {
    c.components[0].h_sampling = o.luma_h;
    c.components[0].v_sampling = o.luma_v;
    c.components[1].h_sampling = c.components[1].v_sampling = 1;
    c.components[2].h_sampling = c.components[2].v_sampling = 1;
  }
  // Optimised entropy tables are used in the optimized mode or when `optimize` is set. The
  // progressive mode alone leaves them off.
  c.optimize_huffman = o.mode == ours_encode_mode::optimized || o.optimize;
  if (o.mode == ours_encode_mode::progressive) jpeg_simple_progression(&c);
  // The hook runs as the last step before jpeg_start_compress.
  if (o.configure) o.configure(&c);
  jpeg_start_compress(&c, 1);
  const size_t stride = size_t(img.width) * size_t(img.components);
  // These are row pointers into the caller's raster; const is cast away to fit the sample_row
  // type.
  std::vector<sample_row> rows(img.height);
  for (uint32_t y = 0; y < img.height; y++)
    rows[y] = const_cast<sample_row>(img.pixels.data() + stride * y);
  // Like the decode loop, this resumes at next_scanline until every row has been accepted.
  while (c.next_scanline < c.image_height)
    jpeg_write_scanlines(&c, rows.data() + c.next_scanline, c.image_height - c.next_scanline);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return finish_output(&dst, reuse);
}

// Takes ready-made Y, Cb and Cr planes as raw input with luma sampled 2x2 and chroma 1x1, so the
// planes are expected in 4:2:0 layout. Each plane may be any size, since its edges are repeated
// out to the padded size.
bytes ours_encode_planes(const planes &p, uint32_t width, uint32_t height,
                         const ours_encode_options &o) {
  jpeg_error_handler errors;
  jpeg_compressor c;
  vector_destination dst;
  bytes local;
  c.error_handler = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  install_destination(&c, &dst, &local);
  c.image_width = width;
  c.image_height = height;
  c.input_component_count = 3;
  c.input_color_space = CS_YCBCR;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, 1);
  // Raw input makes the compressor take the downsampled planes through jpeg_write_raw_data instead
  // of scanlines. Here it is set after defaults and quality.
  c.raw_input = 1;
  c.components[0].h_sampling = c.components[0].v_sampling = 2;
  c.components[1].h_sampling = c.components[1].v_sampling = 1;
  c.components[2].h_sampling = c.components[2].v_sampling = 1;
  c.optimize_huffman = o.mode == ours_encode_mode::optimized || o.optimize;
  if (o.mode == ours_encode_mode::progressive) jpeg_simple_progression(&c);
  if (o.configure) o.configure(&c);
  jpeg_start_compress(&c, 1);
  // Whole iMCU rows of 16 luma and 8 chroma rows, the planes' last row
  // and column repeated out to the padded size.
  const uint32_t padded_w[3] = {(width + 15) / 16 * 16, (width + 15) / 16 * 8,
                                (width + 15) / 16 * 8};
  // The buffers hold one iMCU row per component at the padded width. For example, a width of 100
  // gives 112 luma and 56 chroma columns.
  std::vector<uint8_t> strip[3];
  std::vector<sample_row> rows[3];
  for (int k = 0; k < 3; k++) {
    const uint32_t n = k == 0 ? 16 : 8;
    strip[k].resize(size_t(padded_w[k]) * n);
    rows[k].resize(n);
    for (uint32_t r = 0; r < n; r++) rows[k][r] = strip[k].data() + size_t(padded_w[k]) * r;
  }
  // Each pass writes one iMCU row. For example, a height of 100 gives seven passes at y0 = 0, 16,
  // …, 96, and the last pass fills luma rows 100 to 111 with copies of row 99.
  for (uint32_t y0 = 0; y0 < c.image_height; y0 += 16) {
    for (int k = 0; k < 3; k++) {
      // A chroma strip starts at half the luma row, because chroma has half the rows.
      const uint32_t n = k == 0 ? 16 : 8, first = k == 0 ? y0 : y0 / 2;
      for (uint32_t r = 0; r < n; r++) {
        // Rows past the plane's end repeat its last row.
        const uint32_t sy = std::min(first + r, p.height[k] - 1);
        const uint8_t *src = p.data[k].data() + size_t(sy) * p.width[k];
        for (uint32_t x = 0; x < padded_w[k]; x++)
          rows[k][r][x] = src[std::min(x, p.width[k] - 1)];
      }
    }
    sample_array arrays[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
    // Every call passes exactly 16 luma rows, so the image height never has to be a multiple of
    // 16.
    jpeg_write_raw_data(&c, arrays, 16);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return finish_output(&dst, nullptr);
}

// An absent weak symbol has a null address, so these tests tell at run time whether the
// transcoding calls were linked in.
bool ours_transcoding_available() {
  return &jpeg_write_coefficients != nullptr && &jpeg_copy_critical_parameters != nullptr;
}

// A transform needs the transcoding calls as well as the three transform calls.
bool ours_transform_available() {
  return ours_transcoding_available() && &jtransform_request_workspace != nullptr &&
         &jtransform_adjust_parameters != nullptr &&
         &jtransform_execute_transformation != nullptr;
}

namespace {

// Reads the coefficients of `jpeg` and writes them again, progressive, or
// turned when `transform` is not TRANSFORM_NONE.
bytes rewrite(const bytes &jpeg, int transform, bytes *reuse) {
  // The decompressor and the compressor each get their own error handler.
  jpeg_error_handler derr, cerr;
  jpeg_decompressor d;
  jpeg_compressor c;
  buffer_source src;
  vector_destination dst;
  bytes local;
  d.error_handler = jpeg_std_error(&derr);
  c.error_handler = jpeg_std_error(&cerr);
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  install_source(&d, &src, &jpeg);
  jpeg_read_header(&d, 1);
  jpeg_transform_request request;
  // Zeroing the request leaves every field other than the transform at zero.
  std::memset(&request, 0, sizeof request);
  request.transform = transform;
  // The workspace is requested after the header is read and before the coefficients are read.
  if (transform != TRANSFORM_NONE) jtransform_request_workspace(&d, &request);
  virt_block_array *coefs = jpeg_read_coefficients(&d);
  jpeg_copy_critical_parameters(&d, &c);
  virt_block_array *written = coefs;
  // With a transform, the array to write comes from jtransform_adjust_parameters and may differ
  // from `coefs`. Without one, the same coefficients are written again under the simple
  // progressive script.
  if (transform != TRANSFORM_NONE)
    written = jtransform_adjust_parameters(&d, &c, coefs, &request);
  else
    jpeg_simple_progression(&c);
  // The destination is installed only once all parameters are settled.
  install_destination(&c, &dst, reuse != nullptr ? reuse : &local);
  jpeg_write_coefficients(&c, written);
  // The transform runs between jpeg_write_coefficients and jpeg_finish_compress.
  if (transform != TRANSFORM_NONE) jtransform_execute_transformation(&d, &c, coefs, &request);
  // The compressor is finished and destroyed before the decompressor whose jpeg_read_coefficients
  // supplied the arrays it wrote.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return finish_output(&dst, reuse);
}

}  // namespace

// Keeps the file's coefficients and critical parameters and changes only the entropy coding, which
// is set to optimised tables. The result always comes back in a fresh vector.
bytes ours_reoptimize(const bytes &jpeg) {
  jpeg_error_handler derr, cerr;
  jpeg_decompressor d;
  jpeg_compressor c;
  buffer_source src;
  vector_destination dst;
  bytes local;
  d.error_handler = jpeg_std_error(&derr);
  c.error_handler = jpeg_std_error(&cerr);
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  install_source(&d, &src, &jpeg);
  jpeg_read_header(&d, 1);
  virt_block_array *coefs = jpeg_read_coefficients(&d);
  jpeg_copy_critical_parameters(&d, &c);
  c.optimize_huffman = 1;
  install_destination(&c, &dst, &local);
  jpeg_write_coefficients(&c, coefs);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return finish_output(&dst, nullptr);
}

bytes ours_to_progressive(const bytes &jpeg, bytes *reuse) {
  return rewrite(jpeg, TRANSFORM_NONE, reuse);
}

bytes ours_rotate_90(const bytes &jpeg, bytes *reuse) {
  return rewrite(jpeg, TRANSFORM_ROT_90, reuse);
}

}  // namespace bench
