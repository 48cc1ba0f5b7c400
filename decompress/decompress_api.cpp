// The application's calls that drive a decompression record through its
// header and input states.
#include "decompress/input_internal.h"

using namespace tessera;

namespace {

// Component identifiers that name the color space of a three-component
// image: 1, 2, 3 for YCbCr and the letters R, G, B.
constexpr int YCC_IDS[3] = {1, 2, 3};
// The letters are compared as character codes against component_id.
constexpr int RGB_IDS[3] = {'R', 'G', 'B'};

// The first three component identifiers are compared in order. It is only called when
// component_count is 3.
bool ids_are(const jpeg_decompressor *d, const int (&ids)[3]) {
  for (int i = 0; i < 3; i++)
    if (d->components[i].component_id != ids[i]) return false;
  return true;
}

// Guesses the coded color space from the header's clues and chooses the
// default output parameters.
void set_header_defaults(jpeg_decompressor *d) {
  // For three components, a JFIF marker takes precedence over an Adobe marker, the Adobe transform
  // over the identifiers, and the identifiers over the traced YCbCr fallback. For four components,
  // the Adobe transform decides (0 is CMYK, 2 is YCCK, anything else warns and gives YCCK), and
  // without that marker the space is CMYK.
  switch (d->component_count) {
    case 1:
      d->coded_color_space = CS_GRAYSCALE;
      d->output_color_space = CS_GRAYSCALE;
      break;
    case 3:
      if (d->seen_jfif_marker) {
        d->coded_color_space = CS_YCBCR;
      } else if (d->seen_adobe_marker) {
        switch (d->adobe_transform) {
          case 0:
            d->coded_color_space = CS_RGB;
            break;
          case 1:
            d->coded_color_space = CS_YCBCR;
            break;
          default:
            warn(d, MSG_WARN_ADOBE_XFORM, d->adobe_transform);
            d->coded_color_space = CS_YCBCR;
            break;
        }
      } else if (ids_are(d, YCC_IDS)) {
        d->coded_color_space = CS_YCBCR;
      } else if (ids_are(d, RGB_IDS)) {
        d->coded_color_space = CS_RGB;
      } else {
        trace(d, 1, MSG_TRACE_UNKNOWN_IDS, d->components[0].component_id,
              d->components[1].component_id, d->components[2].component_id);
        d->coded_color_space = CS_YCBCR;
      }
      d->output_color_space = CS_RGB;
      break;
    case 4:
      if (d->seen_adobe_marker) {
        switch (d->adobe_transform) {
          case 0:
            d->coded_color_space = CS_CMYK;
            break;
          case 2:
            d->coded_color_space = CS_YCCK;
            break;
          default:
            warn(d, MSG_WARN_ADOBE_XFORM, d->adobe_transform);
            d->coded_color_space = CS_YCCK;
            break;
        }
      } else {
        d->coded_color_space = CS_CMYK;
      }
      d->output_color_space = CS_CMYK;
      break;
    default:
      // Component counts of 2 or more than 4 get no guess at all.
      d->coded_color_space = CS_UNKNOWN;
      d->output_color_space = CS_UNKNOWN;
      break;
  }

  // These run every time a header reaches its SOS, so any output parameters set before
  // jpeg_read_header are overwritten.
  d->scale_numerator = 1;
  d->scale_denominator = 1;
  d->output_gamma = 1.0;
  d->buffered_image = 0;
  d->raw_output = 0;
  d->dct_method = DCT_ISLOW;
  d->fancy_upsampling = 1;
  d->block_smoothing = 1;
  d->quantize_colors = 0;
  d->dither_mode = DITHER_FS;
  d->two_pass_quantize = 1;
  d->desired_colors = 256;
  d->colormap = nullptr;
  d->enable_one_pass_quant = 0;
  d->enable_external_quant = 0;
  d->enable_two_pass_quant = 0;
}

}  // namespace

extern "C" {

// The record is set up, every table slot is nulled, and the marker reader and input controller are
// created. The record then waits in D_IDLE for jpeg_consume_input to open the source.
TESSERA_API void jpeg_CreateDecompress(jpeg_decompressor *decompressor, int version,
                                       size_t record_size) {
  create_record(common_of(decompressor), version, record_size, sizeof(jpeg_decompressor),
                true);
  decompressor->source = nullptr;
  for (int i = 0; i < QUANT_TABLE_SLOTS; i++) decompressor->quant_tables[i] = nullptr;
  for (int i = 0; i < HUFF_TABLE_SLOTS; i++) {
    decompressor->dc_huff_tables[i] = nullptr;
    decompressor->ac_huff_tables[i] = nullptr;
  }
  decompressor->saved_markers = nullptr;
  jinit_marker_reader(decompressor);
  jinit_input_controller(decompressor);
  decompressor->global_state = D_IDLE;
}

TESSERA_API void jpeg_set_scan_limit(jpeg_decompressor *decompressor, int max_scans) {
  jpeg_common *common = common_of(decompressor);
  if (!common->is_decompressor) fail(common, MSG_BAD_STATE, common->global_state);
  // A limit of zero or less is stored as 0. Records that are not decompressors fail before
  // anything is stored.
  extras_of(common)->max_scans = max_scans > 0 ? max_scans : 0;
}

TESSERA_API int jpeg_consume_input(jpeg_decompressor *decompressor) {
  jpeg_decompressor *d = decompressor;
  // D_IDLE resets the input controller and opens the source, then falls through to header reading.
  // The header defaults are applied once, at the first SOS. After that, D_HEADER_READY answers
  // REACHED_SOS without reading any input. Any unlisted state, D_READING_COEFS among them, fails.
  switch (d->global_state) {
    case D_IDLE:
      d->input_controller->reset_input(d);
      d->source->open_input(d);
      d->global_state = D_IN_HEADER;
      [[fallthrough]];
    case D_IN_HEADER: {
      int result = d->input_controller->consume_input(d);
      if (result == REACHED_SOS) {
        set_header_defaults(d);
        d->global_state = D_HEADER_READY;
      }
      return result;
    }
    case D_HEADER_READY:
      return REACHED_SOS;
    case D_PRELOAD:
    case D_PRESCAN:
    case D_SCANNING:
    case D_RAW_OK:
    case D_BUFFERED_IMAGE:
    case D_BUFFERED_POST:
    case D_STOPPING:
      return d->input_controller->consume_input(d);
    default:
      fail(d, MSG_BAD_STATE, d->global_state);
  }
}

TESSERA_API int jpeg_read_header(jpeg_decompressor *decompressor, jbool require_image) {
  jpeg_decompressor *d = decompressor;
  // A header can only be read from D_IDLE or D_IN_HEADER, so calling again after a complete header
  // fails.
  if (d->global_state != D_IDLE && d->global_state != D_IN_HEADER)
    fail(d, MSG_BAD_STATE, d->global_state);
  int result = jpeg_consume_input(d);
  switch (result) {
    case REACHED_SOS:
      return READ_HEADER_OK;
    case REACHED_EOI:
      if (require_image) fail(d, MSG_NO_IMAGE);
      // Tables only: they stay defined for the next datastream.
      jpeg_abort(common_of(d));
      return READ_TABLES_ONLY;
    // Any other result of jpeg_consume_input is reported as a suspension.
    default:
      return READ_SUSPENDED;
  }
}

TESSERA_API jbool jpeg_input_complete(jpeg_decompressor *decompressor) {
  // This range check relies on the state codes being ordered from D_IDLE to D_STOPPING.
  if (decompressor->global_state < D_IDLE || decompressor->global_state > D_STOPPING)
    fail(decompressor, MSG_BAD_STATE, decompressor->global_state);
  return decompressor->input_controller->eoi_seen;
}

TESSERA_API jbool jpeg_has_multiple_scans(jpeg_decompressor *decompressor) {
  // Scan information exists only once a header is ready, so earlier states fail.
  if (decompressor->global_state < D_HEADER_READY || decompressor->global_state > D_STOPPING)
    fail(decompressor, MSG_BAD_STATE, decompressor->global_state);
  return decompressor->input_controller->has_multiple_scans;
}

TESSERA_API jbool jpeg_finish_decompress(jpeg_decompressor *decompressor) {
  jpeg_decompressor *d = decompressor;
  // In normal output mode, every scanline must have been read before finishing. Buffered-image
  // mode finishes from D_BUFFERED_IMAGE, and D_STOPPING, as left by jpeg_read_coefficients, is
  // accepted as it stands.
  if ((d->global_state == D_SCANNING || d->global_state == D_RAW_OK) && !d->buffered_image) {
    if (d->output_scanline < d->output_height) fail(d, MSG_TOO_LITTLE_DATA);
    d->master->end_output_pass(d);
    d->global_state = D_STOPPING;
  } else if (d->global_state == D_BUFFERED_IMAGE) {
    d->global_state = D_STOPPING;
  } else if (d->global_state != D_STOPPING) {
    fail(d, MSG_BAD_STATE, d->global_state);
  }
  // Later scans nobody shows are consumed, not decoded into output.
  while (!d->input_controller->eoi_seen) {
    // The state is already D_STOPPING, so a call made after suspension skips straight to this loop
    // and resumes reading.
    if (d->input_controller->consume_input(d) == READ_SUSPENDED) return 0;
  }
  // The source is closed before the abort that returns the record to idle.
  d->source->close_input(d);
  jpeg_abort(common_of(d));
  return 1;
}

}  // extern "C"
