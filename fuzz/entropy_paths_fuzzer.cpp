// The entropy decoders' two paths on the same input: the fast one (eight
// bytes at a time from the source's buffer) and the byte-wise one a record
// can be held to. Each datastream is read four times, whole and through a
// suspending source, on each path; any difference in the fatal error, the
// warnings or the decoded data between the paths is a finding, and so is
// any difference in the fatal error or the data between the two feeds.
// (Feeding a byte per suspension may repeat an MCU's warnings, so the feeds
// are not compared on those.)
//
//   byte 0: source chunk of the suspending reads (4 bits, 0 means 1);
//           samples instead of coefficients; 1/8 scale for the samples
#include <cstdint>
#include <cstring>

#include "decompress/fast_entropy.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint64_t PIXEL_CAP = 1u << 19;
constexpr uint32_t CALL_CAP = 1u << 22;  // guards loops that a bug could make endless

struct outcome {
  int error;          // message code of the fatal error, 0 if none
  uint32_t warnings;  // hash of the warning codes in order
  uint32_t data;      // hash of the coefficients or samples
  bool capped;        // the call guard stopped the run
  bool operator==(const outcome &o) const {
    return error == o.error && warnings == o.warnings && data == o.data && capped == o.capped;
  }
};

struct session {
  fuzz::error_handler errors;  // must stay first
  uint32_t warnings;
  fuzz::suspending_source source;
  jpeg_decompressor d;
  sample *row;
  uint32_t calls;
};

session *session_of(jpeg_common *common) {
  return reinterpret_cast<session *>(common->error_handler);
}

void on_message(jpeg_common *common, int level) {
  if (level < 0) {
    session *s = session_of(common);
    s->warnings = s->warnings * 31u + static_cast<uint32_t>(common->error_handler->message_code);
  }
  fuzz::on_message(common, level);
}

bool guard(session *s) { return ++s->calls < CALL_CAP; }

uint32_t read_coefficient_data(session *s) {
  jpeg_decompressor *d = &s->d;
  virt_block_array *arrays;
  while ((arrays = jpeg_read_coefficients(d)) == nullptr && guard(s)) {
  }
  if (arrays == nullptr) return 0;
  uint32_t h = 2166136261u;
  for (int ci = 0; ci < d->component_count; ci++) {
    const jpeg_component *c = &d->components[ci];
    for (uint32_t row = 0; row < c->height_in_blocks; row++) {
      block_array blocks =
          d->memory->access_virtual_block_array(reinterpret_cast<jpeg_common *>(d), arrays[ci], row, 1, 0);
      h = fuzz::fold(h, reinterpret_cast<const uint8_t *>(blocks[0]),
                     sizeof(coef_block) * c->width_in_blocks);
    }
  }
  return h;
}

uint32_t read_sample_data(session *s, bool eighth) {
  jpeg_decompressor *d = &s->d;
  d->scale_denominator = eighth ? 8 : 1;
  while (!jpeg_start_decompress(d) && guard(s)) {
  }
  size_t stride = size_t{d->output_width} * static_cast<size_t>(d->output_components);
  s->row = static_cast<sample *>(std::malloc(stride == 0 ? 1 : stride));
  if (s->row == nullptr) return 0;
  uint32_t h = 2166136261u;
  while (d->output_scanline < d->output_height && guard(s)) {
    if (jpeg_read_scanlines(d, &s->row, 1) == 1) h = fuzz::fold(h, s->row, stride);
  }
  return h;
}

outcome decode(const uint8_t *data, size_t size, size_t chunk, bool byte_wise, uint8_t option) {
  static session s;  // large; reset for every run
  std::memset(&s, 0, sizeof(s));
  fuzz::install(&s.errors);
  s.errors.pub.report_message = on_message;
  s.d.error_handler = &s.errors.pub;
  outcome result{0, 0, 0, false};
  if (setjmp(s.errors.jump) == 0) {
    jpeg_create_decompress(&s.d);
    tessera::use_byte_wise_entropy(&s.d, byte_wise);
    fuzz::install_source(&s.d, &s.source, data, size, chunk);
    int header;
    while ((header = jpeg_read_header(&s.d, 1)) == READ_SUSPENDED && guard(&s)) {
    }
    if (header == READ_HEADER_OK && uint64_t{s.d.image_width} * s.d.image_height <= PIXEL_CAP) {
      result.data = (option & 0x10) ? read_sample_data(&s, (option & 0x20) != 0)
                                    : read_coefficient_data(&s);
      while (!jpeg_finish_decompress(&s.d) && guard(&s)) {
      }
    }
  } else {
    result.error = s.errors.pub.message_code;
  }
  result.warnings = s.warnings;
  result.capped = s.calls >= CALL_CAP;
  if (setjmp(s.errors.jump) == 0) jpeg_destroy_decompress(&s.d);
  std::free(s.row);
  s.row = nullptr;
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 + 2) return 0;
  uint8_t option = data[0];
  data++;
  size--;
  size_t chunk = (option & 0x0F) == 0 ? 1 : option & 0x0F;

  outcome fast_whole = decode(data, size, 0, false, option);
  outcome bytes_whole = decode(data, size, 0, true, option);
  if (!(fast_whole == bytes_whole)) __builtin_trap();
  outcome fast_fed = decode(data, size, chunk, false, option);
  outcome bytes_fed = decode(data, size, chunk, true, option);
  if (!(fast_fed == bytes_fed)) __builtin_trap();
  // A run cut short by the call guard proves nothing about the feeds.
  if (!fast_whole.capped && !fast_fed.capped &&
      (fast_whole.error != fast_fed.error || fast_whole.data != fast_fed.data))
    __builtin_trap();
  return 0;
}
