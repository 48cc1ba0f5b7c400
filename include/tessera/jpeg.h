/*
 * Tessera JPEG codec: the public interface.
 *
 * Compiles as C99 and as C++. Every record here is laid out with fixed-width
 * types so that a caller built by another compiler agrees with the library on
 * sizes: the create calls compare the caller's record size with ours.
 */
#ifndef TESSERA_JPEG_H
#define TESSERA_JPEG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(TESSERA_BUILDING)
#    define TESSERA_API __declspec(dllexport)
#  elif defined(TESSERA_STATIC)
#    define TESSERA_API
#  else
#    define TESSERA_API __declspec(dllimport)
#  endif
#else
#  define TESSERA_API __attribute__((visibility("default")))
#endif

/* Release of the library itself (not the interface version below). */
#define TESSERA_VERSION_MAJOR 0
#define TESSERA_VERSION_MINOR 1
#define TESSERA_VERSION_PATCH 0
#define TESSERA_VERSION_STRING "0.1.0"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Fixed limits ---- */
#define BLOCK_SIZE 8
#define BLOCK_COEFS 64
#define QUANT_TABLE_SLOTS 4
#define HUFF_TABLE_SLOTS 4
#define ARITH_TABLE_SLOTS 16
#define COMPONENT_LIMIT 10
#define SCAN_COMPONENT_LIMIT 4
#define SAMPLING_FACTOR_LIMIT 4
#define MCU_BLOCK_LIMIT 10
#define DIMENSION_LIMIT 65500
#define SAMPLE_MAX 255
#define SAMPLE_CENTER 128
#define LIBRARY_VERSION 62

#define MESSAGE_BUFFER_LENGTH 200
#define MESSAGE_STRING_LENGTH 80

/* Memory pools */
#define POOL_PERMANENT 0
#define POOL_IMAGE 1

/* Results of jpeg_read_header */
#define READ_SUSPENDED 0
#define READ_HEADER_OK 1
#define READ_TABLES_ONLY 2
/* Results of jpeg_consume_input (READ_SUSPENDED as above) */
#define REACHED_SOS 1
#define REACHED_EOI 2
#define ROW_COMPLETED 3
#define SCAN_COMPLETED 4

/* Global states of a codec record */
#define C_IDLE 100
#define C_SCANNING 101
#define C_RAW_OK 102
#define C_WRITING_COEFS 103
#define D_IDLE 200
#define D_IN_HEADER 201
#define D_HEADER_READY 202
#define D_PRELOAD 203
#define D_PRESCAN 204
#define D_SCANNING 205
#define D_RAW_OK 206
#define D_BUFFERED_IMAGE 207
#define D_BUFFERED_POST 208
#define D_READING_COEFS 209
#define D_STOPPING 210

/* ---- Basic types ---- */
typedef uint8_t jbool; /* a flag: 0 false, anything else true */

typedef uint8_t sample;
typedef sample *sample_row;
typedef sample_row *sample_array;
typedef sample_array *sample_image;

typedef int16_t coef;
typedef coef coef_block[BLOCK_COEFS];
typedef coef_block *block_row;
typedef block_row *block_array;

typedef struct jpeg_virt_sample_array *virt_sample_array;
typedef struct jpeg_virt_block_array *virt_block_array;

typedef enum color_space {
  CS_UNKNOWN = 0,
  CS_GRAYSCALE = 1,
  CS_RGB = 2,
  CS_YCBCR = 3,
  CS_CMYK = 4,
  CS_YCCK = 5,
  /* RGB in other byte orders, for decompression output and compression
     input. X bytes are written as 0xFF and ignored on input; so are A
     bytes (alpha), since JPEG holds no transparency. */
  CS_BGR = 6,
  CS_RGBX = 7,
  CS_BGRX = 8,
  CS_XRGB = 9,
  CS_XBGR = 10,
  CS_RGBA = 11,
  CS_BGRA = 12,
  CS_ARGB = 13,
  CS_ABGR = 14
} color_space;

typedef enum dct_method { DCT_ISLOW = 0, DCT_IFAST = 1, DCT_FLOAT = 2 } dct_method;

typedef enum dither_mode { DITHER_NONE = 0, DITHER_ORDERED = 1, DITHER_FS = 2 } dither_mode;

typedef enum buffer_mode {
  BUF_PASS_THRU = 0,
  BUF_SAVE_SOURCE = 1,
  BUF_CRANK_DEST = 2,
  BUF_SAVE_AND_PASS = 3
} buffer_mode;

typedef struct jpeg_common jpeg_common;
typedef struct jpeg_compressor jpeg_compressor;
typedef struct jpeg_decompressor jpeg_decompressor;
typedef struct jpeg_error_handler jpeg_error_handler;
typedef struct jpeg_memory_manager jpeg_memory_manager;
typedef struct jpeg_progress_monitor jpeg_progress_monitor;
typedef struct jpeg_destination jpeg_destination;
typedef struct jpeg_source jpeg_source;
typedef struct jpeg_component jpeg_component;
typedef struct jpeg_quant_table jpeg_quant_table;
typedef struct jpeg_huff_table jpeg_huff_table;
typedef struct jpeg_scan_entry jpeg_scan_entry;
typedef struct jpeg_saved_marker jpeg_saved_marker;
typedef struct jpeg_backing_store jpeg_backing_store;

/* ---- Error handler ---- */
struct jpeg_error_handler {
  void (*fatal_error)(jpeg_common *common);
  void (*report_message)(jpeg_common *common, int level);
  void (*show_message)(jpeg_common *common);
  void (*format_message)(jpeg_common *common, char *buffer);
  void (*reset_error_handler)(jpeg_common *common);
  int message_code;
  union {
    int i[8];
    char s[MESSAGE_STRING_LENGTH];
  } message_params;
  int trace_level;
  int32_t warning_count;
  const char *const *message_table;
  int last_message;
  const char *const *extra_message_table;
  int first_extra_code;
  int last_extra_code;
};

/* ---- Progress monitor ---- */
struct jpeg_progress_monitor {
  void (*on_progress)(jpeg_common *common);
  int32_t units_done;
  int32_t units_total;
  int passes_done;
  int passes_total;
};

/* ---- Memory manager ---- */
struct jpeg_memory_manager {
  void *(*allocate_small)(jpeg_common *common, int pool, size_t size);
  void *(*allocate_large)(jpeg_common *common, int pool, size_t size);
  sample_array (*alloc_sample_array)(jpeg_common *common, int pool,
                                     uint32_t samples_per_row, uint32_t rows);
  block_array (*alloc_block_array)(jpeg_common *common, int pool,
                                   uint32_t blocks_per_row, uint32_t rows);
  virt_sample_array (*request_virtual_sample_array)(
      jpeg_common *common, int pool, jbool pre_zero, uint32_t samples_per_row,
      uint32_t rows, uint32_t access_limit);
  virt_block_array (*request_virtual_block_array)(
      jpeg_common *common, int pool, jbool pre_zero, uint32_t blocks_per_row,
      uint32_t rows, uint32_t access_limit);
  void (*realize_virtual_arrays)(jpeg_common *common);
  sample_array (*access_virtual_sample_array)(jpeg_common *common,
                                              virt_sample_array array,
                                              uint32_t first_row,
                                              uint32_t row_count,
                                              jbool writable);
  block_array (*access_virtual_block_array)(jpeg_common *common,
                                            virt_block_array array,
                                            uint32_t first_row,
                                            uint32_t row_count, jbool writable);
  void (*release_pool)(jpeg_common *common, int pool);
  void (*destroy_all)(jpeg_common *common);
  int32_t memory_budget;
  int32_t max_alloc_chunk;
};

/* ---- Backing store for virtual arrays (offsets are 64-bit) ---- */
struct jpeg_backing_store {
  void (*read_data)(jpeg_common *common, jpeg_backing_store *store,
                    void *buffer, int64_t file_offset, int64_t byte_count);
  void (*write_data)(jpeg_common *common, jpeg_backing_store *store,
                     void *buffer, int64_t file_offset, int64_t byte_count);
  void (*close_store)(jpeg_common *common, jpeg_backing_store *store);
  FILE *file_handle;
  char file_name[64];
};

/* ---- Common head of both codec records ---- */
#define JPEG_COMMON_FIELDS                                                     \
  jpeg_error_handler *error_handler;                                           \
  jpeg_memory_manager *memory;                                                 \
  jpeg_progress_monitor *progress;                                             \
  void *client_data;                                                           \
  jbool is_decompressor;                                                       \
  int global_state

struct jpeg_common {
  JPEG_COMMON_FIELDS;
};

/* ---- Shared records ---- */
struct jpeg_component {
  int component_id;
  int component_index;
  int h_sampling;
  int v_sampling;
  int quant_table_index;
  int dc_table_index;
  int ac_table_index;
  uint32_t width_in_blocks;
  uint32_t height_in_blocks;
  int dct_scaled_size;
  uint32_t downsampled_width;
  uint32_t downsampled_height;
  jbool component_needed;
  int mcu_width;
  int mcu_height;
  int mcu_blocks;
  int mcu_sample_width;
  int last_col_width;
  int last_row_height;
  jpeg_quant_table *quant_table;
  void *dct_table;
};

struct jpeg_quant_table {
  uint16_t values[BLOCK_COEFS]; /* natural order */
  jbool sent;
};

struct jpeg_huff_table {
  uint8_t counts[17]; /* counts[k]: codes of length k, k = 1..16 */
  uint8_t symbols[256];
  jbool sent;
};

struct jpeg_scan_entry {
  int component_count;
  int component_indexes[SCAN_COMPONENT_LIMIT];
  int spectral_start;
  int spectral_end;
  int approx_high;
  int approx_low;
};

struct jpeg_saved_marker {
  jpeg_saved_marker *next;
  uint8_t marker;
  uint32_t total_length;
  uint32_t data_length;
  uint8_t *data;
};

/* ---- Compressed-data destination ---- */
struct jpeg_destination {
  uint8_t *next_out;
  size_t space_left;
  void (*open_output)(jpeg_compressor *compressor);
  jbool (*flush_full)(jpeg_compressor *compressor);
  void (*close_output)(jpeg_compressor *compressor);
};

/* ---- Compressed-data source ---- */
struct jpeg_source {
  const uint8_t *next_byte;
  size_t bytes_left;
  void (*open_input)(jpeg_decompressor *decompressor);
  jbool (*refill)(jpeg_decompressor *decompressor);
  void (*skip_bytes)(jpeg_decompressor *decompressor, int64_t count);
  jbool (*resync_to_restart)(jpeg_decompressor *decompressor, int desired);
  void (*close_input)(jpeg_decompressor *decompressor);
};

/* A handler for one APPn or COM marker; false asks to suspend. */
typedef jbool (*marker_handler)(jpeg_decompressor *decompressor);

/* Module records: defined in tessera/modules.h. */
struct comp_master;
struct c_main_controller;
struct c_prep_controller;
struct c_coef_controller;
struct marker_writer;
struct color_converter;
struct downsampler;
struct forward_dct;
struct entropy_encoder;
struct decomp_master;
struct d_main_controller;
struct d_coef_controller;
struct d_post_controller;
struct input_controller;
struct marker_reader;
struct entropy_decoder;
struct inverse_dct;
struct upsampler;
struct color_deconverter;
struct color_quantizer;

/* ---- Compression record ---- */
struct jpeg_compressor {
  JPEG_COMMON_FIELDS;
  jpeg_destination *destination;

  uint32_t image_width;
  uint32_t image_height;
  int input_component_count;
  color_space input_color_space;
  double input_gamma;

  int data_precision;
  int component_count;
  color_space coded_color_space;
  jpeg_component *components;
  jpeg_quant_table *quant_tables[QUANT_TABLE_SLOTS];
  jpeg_huff_table *dc_huff_tables[HUFF_TABLE_SLOTS];
  jpeg_huff_table *ac_huff_tables[HUFF_TABLE_SLOTS];
  uint8_t arith_dc_lower[ARITH_TABLE_SLOTS];
  uint8_t arith_dc_upper[ARITH_TABLE_SLOTS];
  uint8_t arith_ac_kx[ARITH_TABLE_SLOTS];
  int scan_count;
  const jpeg_scan_entry *scan_script;
  jbool raw_input;
  jbool arith_coding;
  jbool optimize_huffman;
  jbool ccir601_sampling;
  int smoothing_factor;
  enum dct_method dct_method;
  uint32_t restart_interval;
  int restart_rows;

  jbool write_jfif_marker;
  uint8_t jfif_major_version;
  uint8_t jfif_minor_version;
  uint8_t density_unit;
  uint16_t x_density;
  uint16_t y_density;
  jbool write_adobe_marker;

  uint32_t next_scanline;

  jbool progressive_mode;
  int max_h_sampling;
  int max_v_sampling;
  uint32_t total_imcu_rows;
  int scan_component_count;
  jpeg_component *scan_components[SCAN_COMPONENT_LIMIT];
  uint32_t mcus_per_row;
  uint32_t mcu_rows_in_scan;
  int blocks_in_mcu;
  int mcu_block_owner[MCU_BLOCK_LIMIT];
  int spectral_start;
  int spectral_end;
  int approx_high;
  int approx_low;

  struct comp_master *master;
  struct c_main_controller *main_buffer;
  struct c_prep_controller *prep_buffer;
  struct c_coef_controller *coef_buffer;
  struct marker_writer *marker_writer;
  struct color_converter *color_converter;
  struct downsampler *downsampler;
  struct forward_dct *forward_dct;
  struct entropy_encoder *entropy_encoder;

  jpeg_scan_entry *default_script;
  int default_script_capacity;
};

/* ---- Decompression record ---- */
struct jpeg_decompressor {
  JPEG_COMMON_FIELDS;
  jpeg_source *source;

  uint32_t image_width;
  uint32_t image_height;
  int component_count;
  color_space coded_color_space;

  color_space output_color_space;
  uint32_t scale_numerator;
  uint32_t scale_denominator;
  double output_gamma;
  jbool buffered_image;
  jbool raw_output;
  enum dct_method dct_method;
  jbool fancy_upsampling;
  jbool block_smoothing;
  jbool quantize_colors;
  enum dither_mode dither_mode;
  jbool two_pass_quantize;
  int desired_colors;
  jbool enable_one_pass_quant;
  jbool enable_external_quant;
  jbool enable_two_pass_quant;

  uint32_t output_width;
  uint32_t output_height;
  int output_color_components;
  int output_components;
  int recommended_rows;
  int colormap_size;
  sample_array colormap;

  uint32_t output_scanline;
  int input_scan_number;
  uint32_t input_imcu_row;
  int output_scan_number;
  uint32_t output_imcu_row;
  int (*coef_progress)[BLOCK_COEFS];

  jpeg_quant_table *quant_tables[QUANT_TABLE_SLOTS];
  jpeg_huff_table *dc_huff_tables[HUFF_TABLE_SLOTS];
  jpeg_huff_table *ac_huff_tables[HUFF_TABLE_SLOTS];
  int data_precision;
  jpeg_component *components;
  jbool progressive_mode;
  jbool arith_coding;
  uint8_t arith_dc_lower[ARITH_TABLE_SLOTS];
  uint8_t arith_dc_upper[ARITH_TABLE_SLOTS];
  uint8_t arith_ac_kx[ARITH_TABLE_SLOTS];
  uint32_t restart_interval;

  jbool seen_jfif_marker;
  uint8_t jfif_major_version;
  uint8_t jfif_minor_version;
  uint8_t density_unit;
  uint16_t x_density;
  uint16_t y_density;
  jbool seen_adobe_marker;
  uint8_t adobe_transform;
  jbool ccir601_sampling;
  jpeg_saved_marker *saved_markers;

  int max_h_sampling;
  int max_v_sampling;
  int min_dct_scaled_size;
  uint32_t total_imcu_rows;
  sample *range_limit;

  int scan_component_count;
  jpeg_component *scan_components[SCAN_COMPONENT_LIMIT];
  uint32_t mcus_per_row;
  uint32_t mcu_rows_in_scan;
  int blocks_in_mcu;
  int mcu_block_owner[MCU_BLOCK_LIMIT];
  int spectral_start;
  int spectral_end;
  int approx_high;
  int approx_low;
  int pending_marker;

  struct decomp_master *master;
  struct d_main_controller *main_buffer;
  struct d_coef_controller *coef_buffer;
  struct d_post_controller *post_processor;
  struct input_controller *input_controller;
  struct marker_reader *marker_reader;
  struct entropy_decoder *entropy_decoder;
  struct inverse_dct *inverse_dct;
  struct upsampler *upsampler;
  struct color_deconverter *color_deconverter;
  struct color_quantizer *color_quantizer;
};

/* ---- Lossless transformation ---- */
typedef enum transform_code {
  TRANSFORM_NONE = 0,
  TRANSFORM_FLIP_H = 1,
  TRANSFORM_FLIP_V = 2,
  TRANSFORM_TRANSPOSE = 3,
  TRANSFORM_TRANSVERSE = 4,
  TRANSFORM_ROT_90 = 5,
  TRANSFORM_ROT_180 = 6,
  TRANSFORM_ROT_270 = 7
} transform_code;

typedef struct jpeg_transform_request {
  int transform; /* a transform_code */
  jbool trim;
  jbool force_grayscale;
  int component_count;
  virt_block_array *workspace;
} jpeg_transform_request;

/* Which markers jcopy_markers_setup keeps. */
#define COPY_NONE 0u
#define COPY_COMMENTS 1u
#define COPY_ALL 2u

/* The table that maps zigzag position to natural order, with 16 guard
   entries (each 63) after the 64 real ones. */
TESSERA_API extern const int32_t zigzag_to_natural[BLOCK_COEFS + 16];

/* ---- Lifecycle and errors ---- */
TESSERA_API void jpeg_CreateCompress(jpeg_compressor *compressor, int version,
                                     size_t record_size);
TESSERA_API void jpeg_CreateDecompress(jpeg_decompressor *decompressor,
                                       int version, size_t record_size);
TESSERA_API void jpeg_destroy(jpeg_common *common);
TESSERA_API void jpeg_destroy_compress(jpeg_compressor *compressor);
TESSERA_API void jpeg_destroy_decompress(jpeg_decompressor *decompressor);
TESSERA_API void jpeg_abort(jpeg_common *common);
TESSERA_API void jpeg_abort_compress(jpeg_compressor *compressor);
TESSERA_API void jpeg_abort_decompress(jpeg_decompressor *decompressor);
TESSERA_API jpeg_quant_table *jpeg_alloc_quant_table(jpeg_common *common);
TESSERA_API jpeg_huff_table *jpeg_alloc_huff_table(jpeg_common *common);
TESSERA_API jpeg_error_handler *jpeg_std_error(jpeg_error_handler *handler);

/* The library's release as text, e.g. "0.1.0". */
TESSERA_API const char *tessera_version(void);
/* How this copy of the library was built, as one line of text: build type,
   compiler, target processor and compile options, e.g. "Release build, GNU
   12.2.0 for x86_64: -O3 -DNDEBUG ...". For reports and `tessera --version`;
   its wording may change between releases. */
TESSERA_API const char *tessera_build_info(void);
/* The instruction-set level of the kernels in use: "none", "sse2" or "avx2".
   The best the CPU runs, unless the environment variable TESSERA_SIMD names
   a lower one. */
TESSERA_API const char *tessera_simd_level(void);

#define jpeg_create_compress(rec)                                              \
  jpeg_CreateCompress((rec), LIBRARY_VERSION, sizeof(jpeg_compressor))
#define jpeg_create_decompress(rec)                                            \
  jpeg_CreateDecompress((rec), LIBRARY_VERSION, sizeof(jpeg_decompressor))

/* ---- Compression parameters ---- */
TESSERA_API void jpeg_set_defaults(jpeg_compressor *compressor);
TESSERA_API void jpeg_set_colorspace(jpeg_compressor *compressor,
                                     color_space space);
TESSERA_API void jpeg_default_colorspace(jpeg_compressor *compressor);
TESSERA_API void jpeg_set_quality(jpeg_compressor *compressor, int quality,
                                  jbool force_baseline);
TESSERA_API void jpeg_set_linear_quality(jpeg_compressor *compressor,
                                         int scale_factor,
                                         jbool force_baseline);
TESSERA_API void jpeg_add_quant_table(jpeg_compressor *compressor, int slot,
                                      const uint32_t *basic_table,
                                      int scale_factor, jbool force_baseline);
TESSERA_API int jpeg_quality_scaling(int quality);
TESSERA_API void jpeg_simple_progression(jpeg_compressor *compressor);
/* Rate-distortion optimized ("trellis") quantization, off by default. On
   (non-zero), each block's AC coefficients are chosen, each among its two
   nearest quantized values and zero, for the least squared error plus a
   price per bit that follows the quantization tables; the bits are those
   of the AC Huffman tables in place when compression starts (the standard
   ones unless replaced; with optimize_huffman they only steer the choice).
   Smaller files at nearly the same quality and the same decoders; encoding
   takes longer. DC coefficients are rounded as usual. Call it before
   jpeg_start_compress; it stays set for the record's life. */
TESSERA_API void jpeg_set_trellis_quantization(jpeg_compressor *compressor,
                                               int on);
/* The basic quantization tables jpeg_set_quality and jpeg_set_linear_quality
   scale, chosen for what the files are judged by. QUANT_TARGET_STANDARD (the
   default): the example tables of the standard, today's files exactly.
   QUANT_TARGET_PSNR: smaller files at equal PSNR of the decoded RGB image
   (flatter tables, chroma finer than luma). QUANT_TARGET_BALANCED: smaller
   files at equal PSNR and equal luma SSIM alike. The tuned tables are finer
   than the standard ones at the same quality above 50, so files are larger
   at the same quality number but smaller at the same measured quality.
   Any decoder reads the files. Call in state C_IDLE before jpeg_set_quality
   (jpeg_set_defaults uses the target already set); kept for the record's
   life. Another value fails with "Not implemented yet". */
typedef enum quant_target {
  QUANT_TARGET_STANDARD = 0,
  QUANT_TARGET_PSNR = 1,
  QUANT_TARGET_BALANCED = 2
} quant_target;
TESSERA_API void jpeg_set_quant_target(jpeg_compressor *compressor,
                                       int target);

/* ---- Compression calls ---- */
TESSERA_API void jpeg_start_compress(jpeg_compressor *compressor,
                                     jbool write_all_tables);
TESSERA_API uint32_t jpeg_write_scanlines(jpeg_compressor *compressor,
                                          sample_array rows,
                                          uint32_t row_count);
TESSERA_API uint32_t jpeg_write_raw_data(jpeg_compressor *compressor,
                                         sample_image data,
                                         uint32_t row_count);
TESSERA_API void jpeg_finish_compress(jpeg_compressor *compressor);
TESSERA_API void jpeg_suppress_tables(jpeg_compressor *compressor,
                                      jbool suppress);
TESSERA_API void jpeg_write_marker(jpeg_compressor *compressor, int marker,
                                   const uint8_t *data, uint32_t length);
TESSERA_API void jpeg_write_m_header(jpeg_compressor *compressor, int marker,
                                     uint32_t length);
TESSERA_API void jpeg_write_m_byte(jpeg_compressor *compressor, int value);
TESSERA_API void jpeg_write_tables(jpeg_compressor *compressor);
/* Writes an ICC colour profile of any size up to 16,707,345 bytes as the
   standard sequence of APP2 "ICC_PROFILE" segments (65,519 bytes of profile
   each). Call it like jpeg_write_marker: after jpeg_start_compress (or
   jpeg_write_coefficients), before the first row; the segments follow the
   JFIF and Adobe markers. A profile of 0 bytes writes nothing. */
TESSERA_API void jpeg_write_icc_profile(jpeg_compressor *compressor,
                                        const uint8_t *data, uint32_t length);
TESSERA_API void jpeg_write_coefficients(jpeg_compressor *compressor,
                                         virt_block_array *arrays);
TESSERA_API void jpeg_copy_critical_parameters(const jpeg_decompressor *source,
                                               jpeg_compressor *destination);
TESSERA_API void jpeg_stdio_dest(jpeg_compressor *compressor, FILE *stream);
/* Compress into a buffer the library allocates and grows. From the start of
   each datastream *buffer always holds the current allocation (or NULL) and
   *size the bytes written once the datastream is finished; the caller frees
   *buffer with jpeg_memory_free, also after an error. */
TESSERA_API void jpeg_memory_dest(jpeg_compressor *compressor,
                                  uint8_t **buffer, size_t *size);
TESSERA_API void jpeg_memory_free(void *buffer);

/* ---- Decompression calls ---- */
TESSERA_API int jpeg_read_header(jpeg_decompressor *decompressor,
                                 jbool require_image);
TESSERA_API int jpeg_consume_input(jpeg_decompressor *decompressor);
TESSERA_API jbool jpeg_input_complete(jpeg_decompressor *decompressor);
TESSERA_API jbool jpeg_has_multiple_scans(jpeg_decompressor *decompressor);
TESSERA_API jbool jpeg_start_decompress(jpeg_decompressor *decompressor);
TESSERA_API uint32_t jpeg_read_scanlines(jpeg_decompressor *decompressor,
                                         sample_array rows,
                                         uint32_t max_lines);
TESSERA_API uint32_t jpeg_read_raw_data(jpeg_decompressor *decompressor,
                                        sample_image data, uint32_t max_lines);
/* Skips up to row_count output rows without producing them and returns
   how many were skipped (fewer when the image ends first, or when a
   suspending source runs dry: call again for the rest). In state
   D_SCANNING. A sequential file's skipped rows are only entropy-decoded,
   a multi-scan file's not touched at all; the rows that follow are exactly
   those a full decode gives. With colour quantization the skipped rows are
   decoded and quantized as usual, so dithering stays the same. */
TESSERA_API uint32_t jpeg_skip_scanlines(jpeg_decompressor *decompressor,
                                         uint32_t row_count);
/* Restricts output to the columns *x_offset .. *x_offset + *width - 1 of
   the (scaled) output, before the first row is read: after
   jpeg_start_decompress in state D_SCANNING, or in buffered-image mode
   between output passes. The start moves left to the boundary of an iMCU
   column (a multiple of max_h_sampling times the scaled block size) and the
   width grows to match; both are written back, and output_width becomes
   *width. Every sample kept is the one a full decode gives. Offsets are
   always counted in the full output; not with colour quantization or raw
   output. */
TESSERA_API void jpeg_crop_scanline(jpeg_decompressor *decompressor,
                                    uint32_t *x_offset, uint32_t *width);
TESSERA_API jbool jpeg_start_output(jpeg_decompressor *decompressor,
                                    int scan_number);
TESSERA_API jbool jpeg_finish_output(jpeg_decompressor *decompressor);
TESSERA_API jbool jpeg_finish_decompress(jpeg_decompressor *decompressor);
TESSERA_API void jpeg_calc_output_dimensions(jpeg_decompressor *decompressor);
TESSERA_API void jpeg_new_colormap(jpeg_decompressor *decompressor);
TESSERA_API virt_block_array *jpeg_read_coefficients(
    jpeg_decompressor *decompressor);
TESSERA_API void jpeg_save_markers(jpeg_decompressor *decompressor,
                                   int marker, uint32_t length_limit);
TESSERA_API void jpeg_set_marker_processor(jpeg_decompressor *decompressor,
                                           int marker, marker_handler handler);
/* Reassembles the ICC profile from the APP2 segments saved so far (ask for
   them whole before jpeg_read_header: jpeg_save_markers(d, 0xE2, 0xFFFF)).
   Callable from jpeg_read_header until the datastream is finished. True:
   *data holds *length bytes allocated with malloc, which the caller frees
   with free() (or with jpeg_memory_free when the program may use another C
   runtime than the library, as a Windows DLL can). False: no profile, with
   *data NULL and *length 0; a set of segments with missing, repeated or
   out-of-range sequence numbers, disagreeing counts or cut short is
   ignored with a warning. */
TESSERA_API jbool jpeg_read_icc_profile(jpeg_decompressor *decompressor,
                                        uint8_t **data, uint32_t *length);
/* Limits the scans one image may hold: reading scan max_scans + 1 is a
   fatal error ("Scan limit reached"), raised when its header is read. Every
   scan of a multi-scan file may cost a pass over the whole image, however
   few bytes it holds, so set a limit when decoding untrusted files (common
   files hold fewer than 20 scans). 0 or less: no limit (the default). Kept
   for the record's life, across images; callable at any time after
   creation. */
TESSERA_API void jpeg_set_scan_limit(jpeg_decompressor *decompressor,
                                     int max_scans);
TESSERA_API jbool jpeg_resync_to_restart(jpeg_decompressor *decompressor,
                                         int desired);
TESSERA_API void jpeg_stdio_src(jpeg_decompressor *decompressor, FILE *stream);
/* Decompress from bytes in memory; they must stay unchanged until the
   datastream is finished or aborted. */
TESSERA_API void jpeg_memory_src(jpeg_decompressor *decompressor,
                                 const uint8_t *data, size_t size);

/* ---- Utilities ---- */
TESSERA_API int32_t jdiv_round_up(int32_t a, int32_t b);
TESSERA_API int32_t jround_up(int32_t a, int32_t b);
TESSERA_API void jcopy_sample_rows(sample_array input_rows, int input_row,
                                   sample_array output_rows, int output_row,
                                   int row_count, uint32_t width);
TESSERA_API void jcopy_block_row(block_row input_row, block_row output_row,
                                 uint32_t block_count);
TESSERA_API void jzero_far(void *target, size_t byte_count);

/* ---- Lossless transformation and marker copying ---- */
TESSERA_API void jtransform_request_workspace(jpeg_decompressor *source,
                                              jpeg_transform_request *request);
TESSERA_API virt_block_array *jtransform_adjust_parameters(
    jpeg_decompressor *source, jpeg_compressor *destination,
    virt_block_array *source_arrays, jpeg_transform_request *request);
TESSERA_API void jtransform_execute_transformation(
    jpeg_decompressor *source, jpeg_compressor *destination,
    virt_block_array *source_arrays, jpeg_transform_request *request);
TESSERA_API void jcopy_markers_setup(jpeg_decompressor *source,
                                     unsigned int option);
TESSERA_API void jcopy_markers_execute(jpeg_decompressor *source,
                                       jpeg_compressor *destination);

#ifdef __cplusplus
}
#endif

#endif /* TESSERA_JPEG_H */
