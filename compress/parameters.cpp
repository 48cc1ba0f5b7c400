// Compression parameters: defaults, colour spaces, quality-scaled
// quantization tables and the simple progressive scan script.
#include <cstring>

#include "frame/internal.h"

using namespace tessera;

namespace {

// ISO/IEC 10918-1 Table K.1, luminance quantization, natural order.
constexpr uint32_t STD_LUMINANCE_QUANT[BLOCK_COEFS] = {
    16, 11, 10, 16, 24,  40,  51,  61,   //
    12, 12, 14, 19, 26,  58,  60,  55,   //
    14, 13, 16, 24, 40,  57,  69,  56,   //
    14, 17, 22, 29, 51,  87,  80,  62,   //
    18, 22, 37, 56, 68,  109, 103, 77,   //
    24, 35, 55, 64, 81,  104, 113, 92,   //
    49, 64, 78, 87, 103, 121, 120, 101,  //
    72, 92, 95, 98, 112, 100, 103, 99};

// ISO/IEC 10918-1 Table K.2, chrominance quantization, natural order.
constexpr uint32_t STD_CHROMINANCE_QUANT[BLOCK_COEFS] = {
    17, 18, 24, 47, 99, 99, 99, 99,  //
    18, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99,  //
    47, 66, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99};

// Counts are indexed by code length; entry 0 is unused.
// ISO/IEC 10918-1 Table K.3, luminance DC differences.
constexpr uint8_t DC_LUMINANCE_COUNTS[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
// Twelve symbols, matching the code count of the counts above; install_huff_table copies exactly
// as many symbols as the counts add up to.
constexpr uint8_t DC_LUMINANCE_SYMBOLS[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// ISO/IEC 10918-1 Table K.4, chrominance DC differences.
constexpr uint8_t DC_CHROMINANCE_COUNTS[17] = {0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t DC_CHROMINANCE_SYMBOLS[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// ISO/IEC 10918-1 Table K.5, luminance AC coefficients, in code order.
constexpr uint8_t AC_LUMINANCE_COUNTS[17] = {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
// Listed in the order codes are handed out, shortest first. The counts add to 162:
// 2+1+3+3+2+4+3+5+5+4+4+1 = 37 shorter codes, plus 0x7d (125) of length 16.
constexpr uint8_t AC_LUMINANCE_SYMBOLS[] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51,
    0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1,
    0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18,
    0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
    0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57,
    0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92,
    0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8,
    0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2,
    0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// ISO/IEC 10918-1 Table K.6, chrominance AC coefficients, in code order.
constexpr uint8_t AC_CHROMINANCE_COUNTS[17] = {0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
// Also 162 symbols: 43 codes of length 15 or less, plus 0x77 (119) of length 16.
constexpr uint8_t AC_CHROMINANCE_SYMBOLS[] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07,
    0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09,
    0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25,
    0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38,
    0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56,
    0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74,
    0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6,
    0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2,
    0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// A list of the wrong length stops the build instead of installing a short table.
static_assert(sizeof(DC_LUMINANCE_SYMBOLS) == 12 && sizeof(DC_CHROMINANCE_SYMBOLS) == 12,
              "the DC tables code 12 categories");
static_assert(sizeof(AC_LUMINANCE_SYMBOLS) == 162 && sizeof(AC_CHROMINANCE_SYMBOLS) == 162,
              "the AC tables code 162 run/size symbols");

// Adds the counts for code lengths 1 to 16 and skips index 0. Being constexpr, it lets the checks
// below compare the counts with the list sizes at compile time.
constexpr int sum_counts(const uint8_t (&counts)[17]) {
  int total = 0;
  for (int i = 1; i <= 16; i++) total += counts[i];
  return total;
}
static_assert(sum_counts(DC_LUMINANCE_COUNTS) == 12 && sum_counts(DC_CHROMINANCE_COUNTS) == 12,
              "DC counts match their symbol lists");
static_assert(sum_counts(AC_LUMINANCE_COUNTS) == 162 && sum_counts(AC_CHROMINANCE_COUNTS) == 162,
              "AC counts match their symbol lists");

// Allocates the slot's table on first use and reuses it afterwards. Copies the 17 counts and
// exactly `total` symbols, and zeroes the rest so nothing is left over from an earlier table.
// Clears `sent` so the table is written out again. Fails when the counts add to 0, to more than
// 256, or to more than the N symbols supplied.
template <size_t N>
void install_huff_table(jpeg_compressor *c, jpeg_huff_table **slot, const uint8_t (&counts)[17],
                        const uint8_t (&symbols)[N]) {
  if (*slot == nullptr) *slot = jpeg_alloc_huff_table(common_of(c));
  jpeg_huff_table *table = *slot;
  std::memcpy(table->counts, counts, sizeof(table->counts));
  int total = 0;
  for (int i = 1; i <= 16; i++) total += counts[i];
  if (total < 1 || total > 256 || static_cast<size_t>(total) > N) fail(c, MSG_BAD_HUFF_TABLE);
  std::memset(table->symbols, 0, sizeof(table->symbols));
  std::memcpy(table->symbols, symbols, static_cast<size_t>(total));
  table->sent = 0;
}

// Arguments after the id: horizontal and vertical sampling, then the quantization, DC and AC table
// slots.
void set_component(jpeg_component *comp, int id, int h, int v, int quant, int dc, int ac) {
  comp->component_id = id;
  comp->h_sampling = h;
  comp->v_sampling = v;
  comp->quant_table_index = quant;
  comp->dc_table_index = dc;
  comp->ac_table_index = ac;
}

// Allocates the COMPONENT_LIMIT entries once, zeroed, from the permanent pool. Later calls keep
// the array and everything already set in it.
void ensure_components(jpeg_compressor *c) {
  if (c->components == nullptr) {
    c->components = alloc_small<jpeg_component>(c, POOL_PERMANENT, COMPONENT_LIMIT);
    std::memset(static_cast<void *>(c->components), 0, sizeof(jpeg_component) * COMPONENT_LIMIT);
  }
}

// Writes one scan entry and returns the next slot, so calls chain. Unused component slots are
// zeroed. `count` must not exceed SCAN_COMPONENT_LIMIT, and the script must have room for every
// entry the chain writes.
jpeg_scan_entry *fill_scan(jpeg_scan_entry *scan, int count, const int *indexes, int ss, int se,
                           int ah, int al) {
  scan->component_count = count;
  for (int i = 0; i < SCAN_COMPONENT_LIMIT; i++) scan->component_indexes[i] = 0;
  for (int i = 0; i < count; i++) scan->component_indexes[i] = indexes[i];
  scan->spectral_start = ss;
  scan->spectral_end = se;
  scan->approx_high = ah;
  scan->approx_low = al;
  return scan + 1;
}

jpeg_scan_entry *fill_single(jpeg_scan_entry *scan, int index, int ss, int se, int ah, int al) {
  return fill_scan(scan, 1, &index, ss, se, ah, al);
}

// Writes one single-component scan for each of components 0..n-1, all with the same band and
// precision.
jpeg_scan_entry *fill_each(jpeg_scan_entry *scan, int n, int ss, int se, int ah, int al) {
  for (int i = 0; i < n; i++) scan = fill_single(scan, i, ss, se, ah, al);
  return scan;
}

// DC scans interleave all components when an MCU can hold them (n <= 4).
jpeg_scan_entry *fill_dc(jpeg_scan_entry *scan, int n, int ah, int al) {
  if (n > SCAN_COMPONENT_LIMIT) return fill_each(scan, n, 0, 0, ah, al);
  // fill_scan reads only the first n of these.
  int all[SCAN_COMPONENT_LIMIT] = {0, 1, 2, 3};
  return fill_scan(scan, n, all, 0, 0, ah, al);
}

}  // namespace

extern "C" {

// Allowed only while idle. The input colour space, and for an unknown space the input component
// count, must be set first, because the last step derives the coded space from them.
TESSERA_API void jpeg_set_defaults(jpeg_compressor *c) {
  check_state(c, C_IDLE);
  ensure_components(c);
  c->data_precision = 8;

  // Quality 75 scales to 50 percent, so the luminance entry 16 becomes (16*50+50)/100 = 8.
  jpeg_set_quality(c, 75, 1);

  // Slot 0 gets the luminance tables and slot 1 the chrominance tables. jpeg_set_colorspace points
  // components at these two slots.
  install_huff_table(c, &c->dc_huff_tables[0], DC_LUMINANCE_COUNTS, DC_LUMINANCE_SYMBOLS);
  install_huff_table(c, &c->ac_huff_tables[0], AC_LUMINANCE_COUNTS, AC_LUMINANCE_SYMBOLS);
  install_huff_table(c, &c->dc_huff_tables[1], DC_CHROMINANCE_COUNTS, DC_CHROMINANCE_SYMBOLS);
  install_huff_table(c, &c->ac_huff_tables[1], AC_CHROMINANCE_COUNTS, AC_CHROMINANCE_SYMBOLS);

  // Arithmetic-coding conditioning is reset for every slot even though arith_coding is turned off
  // below.
  for (int i = 0; i < ARITH_TABLE_SLOTS; i++) {
    c->arith_dc_lower[i] = 0;
    c->arith_dc_upper[i] = 1;
    c->arith_ac_kx[i] = 5;
  }

  // No script and zero scans. jpeg_simple_progression fills in both.
  c->scan_script = nullptr;
  c->scan_count = 0;
  c->raw_input = 0;
  c->arith_coding = 0;
  c->optimize_huffman = 0;
  c->ccir601_sampling = 0;
  c->smoothing_factor = 0;
  c->dct_method = DCT_ISLOW;
  c->restart_interval = 0;
  c->restart_rows = 0;

  c->jfif_major_version = 1;
  c->jfif_minor_version = 1;
  // Density unit 0 with densities 1 and 1 states only a square pixel aspect.
  c->density_unit = 0;
  c->x_density = 1;
  c->y_density = 1;

  // Runs last because it rewrites component ids, sampling and table slots for the chosen space.
  jpeg_default_colorspace(c);
}

// RGB and every packed RGB or BGR order, with or without a fourth channel, is coded as YCbCr.
// Grayscale, YCbCr, CMYK, YCCK and unknown keep their own space. Any other value fails.
TESSERA_API void jpeg_default_colorspace(jpeg_compressor *c) {
  check_state(c, C_IDLE);
  switch (enum_value(c->input_color_space)) {
    case CS_UNKNOWN: jpeg_set_colorspace(c, CS_UNKNOWN); break;
    case CS_GRAYSCALE: jpeg_set_colorspace(c, CS_GRAYSCALE); break;
    case CS_RGB: jpeg_set_colorspace(c, CS_YCBCR); break;
    case CS_YCBCR: jpeg_set_colorspace(c, CS_YCBCR); break;
    case CS_CMYK: jpeg_set_colorspace(c, CS_CMYK); break;
    case CS_YCCK: jpeg_set_colorspace(c, CS_YCCK); break;
    case CS_BGR:
    case CS_RGBX:
    case CS_BGRX:
    case CS_XRGB:
    case CS_XBGR:
    case CS_RGBA:
    case CS_BGRA:
    case CS_ARGB:
    case CS_ABGR: jpeg_set_colorspace(c, CS_YCBCR); break;
    default: fail(c, MSG_BAD_IN_COLORSPACE);
  }
}

TESSERA_API void jpeg_set_colorspace(jpeg_compressor *c, color_space space) {
  check_state(c, C_IDLE);
  // The component array normally comes from jpeg_set_defaults; a caller that
  // chooses the colour space first still gets one rather than a null write.
  ensure_components(c);
  jpeg_component *comp = c->components;

  // Copied as an integer: a C caller may pass a value outside the enumeration.
  std::memcpy(&c->coded_color_space, &space, sizeof space);
  // Both marker flags are cleared first, so only the flag of the chosen space ends up set. Unknown
  // spaces write neither marker.
  c->write_jfif_marker = 0;
  c->write_adobe_marker = 0;

  switch (enum_value(space)) {
    case CS_GRAYSCALE:
      c->write_jfif_marker = 1;
      c->component_count = 1;
      set_component(&comp[0], 1, 1, 1, 0, 0, 0);
      break;
    case CS_RGB:
      c->write_adobe_marker = 1;
      c->component_count = 3;
      set_component(&comp[0], 'R', 1, 1, 0, 0, 0);
      set_component(&comp[1], 'G', 1, 1, 0, 0, 0);
      set_component(&comp[2], 'B', 1, 1, 0, 0, 0);
      break;
    case CS_YCBCR:
      c->write_jfif_marker = 1;
      c->component_count = 3;
      // Luminance is sampled 2x2 against chroma 1x1 and uses the slot 0 tables. The chroma
      // components use slot 1.
      set_component(&comp[0], 1, 2, 2, 0, 0, 0);
      set_component(&comp[1], 2, 1, 1, 1, 1, 1);
      set_component(&comp[2], 3, 1, 1, 1, 1, 1);
      break;
    case CS_CMYK:
      c->write_adobe_marker = 1;
      c->component_count = 4;
      set_component(&comp[0], 'C', 1, 1, 0, 0, 0);
      set_component(&comp[1], 'M', 1, 1, 0, 0, 0);
      set_component(&comp[2], 'Y', 1, 1, 0, 0, 0);
      set_component(&comp[3], 'K', 1, 1, 0, 0, 0);
      break;
    case CS_YCCK:
      c->write_adobe_marker = 1;
      c->component_count = 4;
      set_component(&comp[0], 1, 2, 2, 0, 0, 0);
      set_component(&comp[1], 2, 1, 1, 1, 1, 1);
      set_component(&comp[2], 3, 1, 1, 1, 1, 1);
      // K is sampled like Y and shares the slot 0 tables.
      set_component(&comp[3], 4, 2, 2, 0, 0, 0);
      break;
    case CS_UNKNOWN: {
      // The component count comes from the input count, and ids start at 0 here. component_count
      // is assigned before the range check.
      int n = c->input_component_count;
      c->component_count = n;
      if (n < 1 || n > COMPONENT_LIMIT) fail(c, MSG_COMPONENT_COUNT, n, COMPONENT_LIMIT);
      for (int i = 0; i < n; i++) set_component(&comp[i], i, 1, 1, 0, 0, 0);
      break;
    }
    default:
      fail(c, MSG_BAD_J_COLORSPACE);
  }
}

// Scales a 64-entry basic table by scale_factor percent, rounding to nearest, into the slot, which
// is allocated on first use. Example: entry 99 at factor 50 gives (4950+50)/100 = 50. Clearing
// `sent` makes the table be written again.
TESSERA_API void jpeg_add_quant_table(jpeg_compressor *c, int slot, const uint32_t *basic_table,
                                      int scale_factor, jbool force_baseline) {
  check_state(c, C_IDLE);
  if (slot < 0 || slot >= QUANT_TABLE_SLOTS) fail(c, MSG_DQT_INDEX, slot);
  if (c->quant_tables[slot] == nullptr) c->quant_tables[slot] = jpeg_alloc_quant_table(common_of(c));
  jpeg_quant_table *table = c->quant_tables[slot];
  for (int i = 0; i < BLOCK_COEFS; i++) {
    // 64-bit product: any 32-bit entry times any scale factor fits, so a
    // large factor clamps instead of wrapping around to a small value.
    int64_t value = (static_cast<int64_t>(basic_table[i]) * scale_factor + 50) / 100;
    // A factor of 0 or below, or a tiny product, ends at 1. Example: entry 10 at factor 1 gives
    // (10+50)/100 = 0, raised to 1.
    if (value <= 0) value = 1;
    if (value > 32767) value = 32767;
    // Baseline frames carry 8-bit quantizer entries.
    if (force_baseline && value > 255) value = 255;
    table->values[i] = static_cast<uint16_t>(value);
  }
  table->sent = 0;
}

TESSERA_API void jpeg_set_linear_quality(jpeg_compressor *c, int scale_factor,
                                         jbool force_baseline) {
  const uint32_t *luma = quant_target_table(common_of(c), 0);
  const uint32_t *chroma = quant_target_table(common_of(c), 1);
  jpeg_add_quant_table(c, 0, luma != nullptr ? luma : STD_LUMINANCE_QUANT, scale_factor,
                       force_baseline);
  jpeg_add_quant_table(c, 1, chroma != nullptr ? chroma : STD_CHROMINANCE_QUANT, scale_factor,
                       force_baseline);
}

// Clamps quality to 1..100, then maps it to a percentage. Below 50 the result is 5000/q, so q=10
// gives 500. From 50 on it is 200-2q, so 50 gives 100, 90 gives 20, and 100 gives 0, which
// jpeg_add_quant_table raises to 1 per entry.
TESSERA_API int jpeg_quality_scaling(int quality) {
  if (quality <= 0) quality = 1;
  if (quality > 100) quality = 100;
  return quality < 50 ? 5000 / quality : 200 - quality * 2;
}

TESSERA_API void jpeg_set_quality(jpeg_compressor *c, int quality, jbool force_baseline) {
  jpeg_set_linear_quality(c, jpeg_quality_scaling(quality), force_baseline);
}

// Needs component_count and the coded space set, so it runs after jpeg_set_colorspace.
// Three-component YCbCr takes 10 scans. Otherwise it takes 4n+2, or 6n when n exceeds
// SCAN_COMPONENT_LIMIT and each DC pass becomes n single scans; for example CMYK, with n = 4,
// takes 18.
TESSERA_API void jpeg_simple_progression(jpeg_compressor *c) {
  check_state(c, C_IDLE);
  int n = c->component_count;
  bool ycc3 = n == 3 && enum_value(c->coded_color_space) == CS_YCBCR;
  int scans = ycc3 ? 10 : (n > SCAN_COMPONENT_LIMIT ? 6 * n : 4 * n + 2);

  // The script persists in the permanent pool and is replaced only when too small. It has at least
  // 10 entries, so a later 10-scan YCbCr script fits without reallocating.
  if (c->default_script == nullptr || c->default_script_capacity < scans) {
    int capacity = scans > 10 ? scans : 10;
    c->default_script = alloc_small<jpeg_scan_entry>(c, POOL_PERMANENT, capacity);
    c->default_script_capacity = capacity;
  }
  jpeg_scan_entry *scan = c->default_script;
  c->scan_script = scan;
  c->scan_count = scans;

  if (ycc3) {
    // Luminance DC and low AC first, chrominance at reduced precision, then
    // the refinements.
    const int all[3] = {0, 1, 2};
    // DC of all three components, interleaved, one bit short of full precision. Arguments run ss,
    // se, ah, al. Each refinement's ah equals the al of the scan it refines.
    scan = fill_scan(scan, 3, all, 0, 0, 0, 1);
    // Luminance AC 1..5 with two low bits dropped, then all chroma AC with one bit dropped.
    scan = fill_single(scan, 0, 1, 5, 0, 2);
    scan = fill_single(scan, 2, 1, 63, 0, 1);
    scan = fill_single(scan, 1, 1, 63, 0, 1);
    // The rest of the luminance AC at the same precision, then the whole band refined from 2 to 1.
    scan = fill_single(scan, 0, 6, 63, 0, 2);
    scan = fill_single(scan, 0, 1, 63, 2, 1);
    // The last DC bit, then the last AC bit of each component.
    scan = fill_scan(scan, 3, all, 0, 0, 1, 0);
    scan = fill_single(scan, 2, 1, 63, 1, 0);
    scan = fill_single(scan, 1, 1, 63, 1, 0);
    // The tenth entry; the returned pointer is not needed because scan_count was already set.
    fill_single(scan, 0, 1, 63, 1, 0);
  } else {
    // The same plan for each component: DC at al=1, AC 1..5 and 6..63 at al=2, AC refined from 2
    // to 1, then the final DC bit and the final AC bit.
    scan = fill_dc(scan, n, 0, 1);
    scan = fill_each(scan, n, 1, 5, 0, 2);
    scan = fill_each(scan, n, 6, 63, 0, 2);
    scan = fill_each(scan, n, 1, 63, 2, 1);
    scan = fill_dc(scan, n, 1, 0);
    fill_each(scan, n, 1, 63, 1, 0);
  }
}

}  // extern "C"
