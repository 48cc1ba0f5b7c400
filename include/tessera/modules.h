/*
 * Tessera JPEG codec: the module interfaces.
 *
 * Each module of a compression or decompression cycle is a record of
 * operations hung off the codec record. Only the public part of each record
 * is declared here (operations first, then flags other modules read); every
 * implementation extends its record with private state in its own source
 * file. Modules call one another only through these records.
 *
 * Most applications never need this header: it serves programs that replace
 * a module, and the library's own tests.
 */
#ifndef TESSERA_MODULES_H
#define TESSERA_MODULES_H

#include "tessera/jpeg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The declarations name each module record before any is defined, so the records can hold pointers
   to one another and to the codec records in any order; code outside a module's own source file
   can use only the public fields declared below. */
typedef struct comp_master comp_master;
typedef struct c_main_controller c_main_controller;
typedef struct c_prep_controller c_prep_controller;
typedef struct c_coef_controller c_coef_controller;
typedef struct marker_writer marker_writer;
typedef struct color_converter color_converter;
typedef struct downsampler downsampler;
typedef struct forward_dct forward_dct;
typedef struct entropy_encoder entropy_encoder;
typedef struct huff_encode_table huff_encode_table;
typedef struct decomp_master decomp_master;
typedef struct d_main_controller d_main_controller;
typedef struct d_coef_controller d_coef_controller;
typedef struct d_post_controller d_post_controller;
typedef struct input_controller input_controller;
typedef struct marker_reader marker_reader;
typedef struct entropy_decoder entropy_decoder;
typedef struct huff_decode_table huff_decode_table;
typedef struct bit_reader_state bit_reader_state;
typedef struct inverse_dct inverse_dct;
typedef struct upsampler upsampler;
typedef struct color_deconverter color_deconverter;
typedef struct color_quantizer color_quantizer;

/* ===================== Compression modules ===================== */

/* Pass kinds of the compression master */
#define PASS_MAIN 0
/* The pass kinds are plain integers, distinct from one another and from PASS_MAIN; nothing in this
   header ties them to any one field. */
#define PASS_HUFF_OPT 1
#define PASS_OUTPUT 2

/* All three operations take only the compressor, so whatever pass state they act on reaches them
   through it; headers_pending and on_last_pass sit in the public part so that other modules can
   read them without knowing the master's private state. */
struct comp_master {
  void (*setup_pass)(jpeg_compressor *compressor);
  void (*emit_pass_headers)(jpeg_compressor *compressor);
  void (*finish_pass)(jpeg_compressor *compressor);
  jbool headers_pending;
  jbool on_last_pass;
};

/* The row counter is passed by pointer, so the controller can advance it and the caller sees how
   many of the input rows were used; rows_available bounds how far it may go in one call. */
struct c_main_controller {
  void (*start_pass)(jpeg_compressor *compressor, buffer_mode mode);
  void (*process_rows)(jpeg_compressor *compressor, sample_array input,
                       uint32_t *input_row_counter, uint32_t rows_available);
};

/* preprocess_rows has two counter and limit pairs, one for input rows and one for output row
   groups, so a single call can be bounded by whichever side runs out first; both counters are
   pointers so the callee can report progress on each. */
struct c_prep_controller {
  void (*start_pass)(jpeg_compressor *compressor, buffer_mode mode);
  void (*preprocess_rows)(jpeg_compressor *compressor, sample_array input,
                          uint32_t *input_row_counter,
                          uint32_t input_rows_available, sample_image output,
                          uint32_t *output_group_counter,
                          uint32_t output_groups_available);
};

/* convert_rows reads row_count rows from a single sample_array and writes them into a sample_image
   starting at output_row, so the input and output shapes differ. */
struct color_converter {
  void (*start_pass)(jpeg_compressor *compressor);
  void (*convert_rows)(jpeg_compressor *compressor, sample_array input,
                       sample_image output, uint32_t output_row,
                       int row_count);
};

/* downsample takes a position on both sides, input_row and output_group, so the caller chooses
   where in each buffer a call reads and writes. */
struct downsampler {
  void (*start_pass)(jpeg_compressor *compressor);
  void (*downsample)(jpeg_compressor *compressor, sample_image input,
                     uint32_t input_row, sample_image output,
                     uint32_t output_group);
  /* The flag is public so another module can read it without reaching into the downsampler's
     private state. */
  jbool wants_context_rows;
};

/* Forward DCT kernels: transform one block in place. */
typedef void (*int_dct_fn)(int32_t *work);
/* The integer and float kernels get separate pointer types because their work blocks differ in
   element type; jpeg_fdct_islow, jpeg_fdct_ifast and jpeg_fdct_float below match these two types. */
typedef void (*float_dct_fn)(float *work);

/* forward_dct handles block_count blocks of one component per call, starting at start_row and
   start_col of sample_rows and writing into output_blocks. */
struct forward_dct {
  void (*start_pass)(jpeg_compressor *compressor);
  void (*forward_dct)(jpeg_compressor *compressor, jpeg_component *component,
                      sample_array sample_rows, block_row output_blocks,
                      uint32_t start_row, uint32_t start_col,
                      uint32_t block_count);
};

/* start_pass takes the same buffer_mode as the main and prep controllers' start_pass, so each of
   the three can be started in a pass's mode. */
struct c_coef_controller {
  void (*start_pass)(jpeg_compressor *compressor, buffer_mode mode);
  jbool (*compress_imcu_row)(jpeg_compressor *compressor, sample_image input);
};

/* start_pass takes a flag, so the same encoder record can be started in two ways per pass;
   encode_mcu receives a pointer to the MCU's block rows and returns a jbool to its caller. */
struct entropy_encoder {
  void (*start_pass)(jpeg_compressor *compressor, jbool collect_statistics);
  jbool (*encode_mcu)(jpeg_compressor *compressor, block_row *mcu_blocks);
  void (*finish_pass)(jpeg_compressor *compressor);
};

/* Symbol-to-code lookup of one Huffman table. */
struct huff_encode_table {
  /* Both arrays are indexed by the symbol byte, 0..255; JPEG Huffman codes are at most 16 bits
     long, so each code fits its uint32_t and each length its int8_t. */
  uint32_t code[256];
  int8_t code_length[256];
};

/* begin_marker takes the marker code and a length before any payload, and put_marker_byte then
   writes single bytes, so a caller starts a marker before writing its bytes. */
struct marker_writer {
  void (*emit_stream_header)(jpeg_compressor *compressor);
  void (*emit_frame_header)(jpeg_compressor *compressor);
  void (*emit_scan_header)(jpeg_compressor *compressor);
  void (*emit_stream_end)(jpeg_compressor *compressor);
  void (*emit_tables_stream)(jpeg_compressor *compressor);
  void (*begin_marker)(jpeg_compressor *compressor, int marker,
                       uint32_t length);
  void (*put_marker_byte)(jpeg_compressor *compressor, int value);
};

/* ===================== Decompression modules ===================== */

struct decomp_master {
  /* The output-pass operations come as a begin and end pair taking only the decompressor;
     in_dummy_pass is public so other modules can test it. */
  void (*begin_output_pass)(jpeg_decompressor *decompressor);
  void (*end_output_pass)(jpeg_decompressor *decompressor);
  jbool in_dummy_pass;
};

/* process_rows mirrors the compression controller's, with the counter pointer and limit applying
   to output rows instead of input rows. */
struct d_main_controller {
  void (*start_pass)(jpeg_decompressor *decompressor, buffer_mode mode);
  void (*process_rows)(jpeg_decompressor *decompressor, sample_array output,
                       uint32_t *output_row_counter, uint32_t rows_available);
};

/* Input and output passes each have their own start operation, so coefficients can be absorbed and
   turned into samples in separate passes; full_image_arrays is public so other modules can reach
   whole-image coefficient storage. */
struct d_coef_controller {
  void (*start_input_pass)(jpeg_decompressor *decompressor);
  int (*absorb_scan_data)(jpeg_decompressor *decompressor);
  void (*start_output_pass)(jpeg_decompressor *decompressor);
  int (*decompress_imcu_row)(jpeg_decompressor *decompressor,
                             sample_image output);
  virt_block_array *full_image_arrays;
};

/* As in preprocess_rows, the two counter and limit pairs let either the input groups or the output
   rows bound one call, and both counters are pointers so the callee can report progress on each. */
struct d_post_controller {
  void (*start_pass)(jpeg_decompressor *decompressor, buffer_mode mode);
  void (*postprocess_rows)(jpeg_decompressor *decompressor, sample_image input,
                           uint32_t *input_group_counter,
                           uint32_t input_groups_available,
                           sample_array output, uint32_t *output_row_counter,
                           uint32_t output_rows_available);
};

/* has_multiple_scans and eoi_seen are kept public so modules other than the input controller can
   read them. */
struct input_controller {
  int (*consume_input)(jpeg_decompressor *decompressor);
  void (*reset_input)(jpeg_decompressor *decompressor);
  void (*start_input_pass)(jpeg_decompressor *decompressor);
  void (*finish_input_pass)(jpeg_decompressor *decompressor);
  jbool has_multiple_scans;
  jbool eoi_seen;
};

/* The flags record which markers have been met, and restart_index and skipped_bytes are public so
   other modules can read the reader's progress. */
struct marker_reader {
  void (*reset_reader)(jpeg_decompressor *decompressor);
  int (*read_until_scan)(jpeg_decompressor *decompressor);
  jbool (*take_restart_marker)(jpeg_decompressor *decompressor);
  jbool seen_soi;
  jbool seen_sof;
  int restart_index;
  uint32_t skipped_bytes;
};

/* data_exhausted is public so code outside the decoder can test it after decode_mcu returns. */
struct entropy_decoder {
  void (*start_pass)(jpeg_decompressor *decompressor);
  jbool (*decode_mcu)(jpeg_decompressor *decompressor, block_row *mcu_blocks);
  jbool data_exhausted;
};

/* Derived decoding table of one Huffman table. */
struct huff_decode_table {
  /* max_code holds one more entry than value_offset; look_length and look_symbol hold 256 entries
     each, one for every value of an 8-bit index. */
  int32_t max_code[18];
  int32_t value_offset[17];
  jpeg_huff_table *source_table;
  int look_length[256];
  uint8_t look_symbol[256];
};

/* Working state of the bit reader; lives on the caller's stack. */
struct bit_reader_state {
  /* next_byte and bytes_left form a cursor over input, bytes_left counting the bytes still
     readable from next_byte. */
  const uint8_t *next_byte;
  size_t bytes_left;
  /* The bit buffer is an int32_t, so it can hold at most 32 bits at once. */
  int32_t bit_buffer;
  int bit_count;
  /* The back-pointer lets functions that receive only this state, such as jpeg_fill_bit_buffer and
     jpeg_huff_decode, reach the decompressor. */
  jpeg_decompressor *decompressor;
};

/* An inverse DCT method: one block in, N x N samples out. */
typedef void (*inverse_dct_method)(jpeg_decompressor *decompressor,
                                   jpeg_component *component,
                                   const coef *coefs, sample_array output_rows,
                                   uint32_t output_col);

/* There is one method slot per component, up to COMPONENT_LIMIT, so each component can have its
   own inverse DCT; every jpeg_idct_ function below has the inverse_dct_method signature and so can
   fill a slot. */
struct inverse_dct {
  void (*start_pass)(jpeg_decompressor *decompressor);
  inverse_dct_method inverse_dct_fn[COMPONENT_LIMIT];
};

struct upsampler {
  void (*start_pass)(jpeg_decompressor *decompressor);
  void (*upsample)(jpeg_decompressor *decompressor, sample_image input,
                   uint32_t *input_group_counter,
                   uint32_t input_groups_available, sample_array output,
                   uint32_t *output_row_counter,
                   uint32_t output_rows_available);
  /* As with the downsampler, the flag is public so other modules can read it. */
  jbool wants_context_rows;
};

struct color_deconverter {
  void (*start_pass)(jpeg_decompressor *decompressor);
  /* convert_rows is the reverse of the compression converter's: it reads a sample_image from
     input_row and writes row_count rows to one sample_array. */
  void (*convert_rows)(jpeg_decompressor *decompressor, sample_image input,
                       uint32_t input_row, sample_array output,
                       int row_count);
};

struct color_quantizer {
  /* start_pass takes is_pre_scan, so the same quantizer record can be started in two ways, and
     colormap_changed is a separate entry that can be called outside start_pass and finish_pass. */
  void (*start_pass)(jpeg_decompressor *decompressor, jbool is_pre_scan);
  void (*quantize_rows)(jpeg_decompressor *decompressor, sample_array input,
                        sample_array output, int row_count);
  void (*finish_pass)(jpeg_decompressor *decompressor);
  void (*colormap_changed)(jpeg_decompressor *decompressor);
};

/* ===================== Module creation ===================== */

TESSERA_API void jinit_memory_mgr(jpeg_common *common);

TESSERA_API void jinit_compress_master(jpeg_compressor *compressor);
/* transcode_only is handed to the master's setup, so one entry point serves both full compression
   and transcoding setups. */
TESSERA_API void jinit_c_master_control(jpeg_compressor *compressor,
                                        jbool transcode_only);
/* The main, prep and coefficient controllers each take full_buffer when created, so whether a
   whole-image buffer is set up is fixed at creation, separately for each. */
TESSERA_API void jinit_c_main_controller(jpeg_compressor *compressor,
                                         jbool full_buffer);
TESSERA_API void jinit_c_prep_controller(jpeg_compressor *compressor,
                                         jbool full_buffer);
TESSERA_API void jinit_color_converter(jpeg_compressor *compressor);
TESSERA_API void jinit_downsampler(jpeg_compressor *compressor);
TESSERA_API void jinit_forward_dct(jpeg_compressor *compressor);
TESSERA_API void jinit_c_coef_controller(jpeg_compressor *compressor,
                                         jbool full_buffer);
/* There are separate creation functions for the Huffman encoder and the phuff encoder; both fill
   compressor modules. */
TESSERA_API void jinit_huff_encoder(jpeg_compressor *compressor);
TESSERA_API void jinit_phuff_encoder(jpeg_compressor *compressor);
TESSERA_API void jinit_marker_writer(jpeg_compressor *compressor);

TESSERA_API void jinit_marker_reader(jpeg_decompressor *decompressor);
TESSERA_API void jinit_input_controller(jpeg_decompressor *decompressor);
/* The decoders likewise come in two creation functions for the two kinds. */
TESSERA_API void jinit_huff_decoder(jpeg_decompressor *decompressor);
TESSERA_API void jinit_phuff_decoder(jpeg_decompressor *decompressor);
TESSERA_API void jinit_d_coef_controller(jpeg_decompressor *decompressor,
                                         jbool full_buffer);
TESSERA_API void jinit_master_decompress(jpeg_decompressor *decompressor);
TESSERA_API void jinit_d_main_controller(jpeg_decompressor *decompressor,
                                         jbool full_buffer);
TESSERA_API void jinit_d_post_controller(jpeg_decompressor *decompressor,
                                         jbool full_buffer);
TESSERA_API void jinit_inverse_dct(jpeg_decompressor *decompressor);
TESSERA_API void jinit_upsampler(jpeg_decompressor *decompressor);
/* The merged upsampler has its own creation function beside jinit_upsampler; both take only the
   decompressor. */
TESSERA_API void jinit_merged_upsampler(jpeg_decompressor *decompressor);
TESSERA_API void jinit_color_deconverter(jpeg_decompressor *decompressor);
/* The 1-pass and 2-pass quantizers also have separate creation functions. */
TESSERA_API void jinit_1pass_quantizer(jpeg_decompressor *decompressor);
TESSERA_API void jinit_2pass_quantizer(jpeg_decompressor *decompressor);

/* ===================== Codec building blocks ===================== */

TESSERA_API void jpeg_fdct_islow(int32_t *work);
TESSERA_API void jpeg_fdct_ifast(int32_t *work);
TESSERA_API void jpeg_fdct_float(float *work);

/* is_dc and slot select the table to derive, and the result comes back through a pointer to the
   caller's table pointer, so the function can set that pointer. */
TESSERA_API void jpeg_make_c_derived_tbl(jpeg_compressor *compressor,
                                         jbool is_dc, int slot,
                                         huff_encode_table **table);
/* In C an array parameter is only a pointer, so counts[257] is not checked by the compiler;
   callers must pass at least 257 writable entries. */
TESSERA_API void jpeg_gen_optimal_table(jpeg_compressor *compressor,
                                        jpeg_huff_table *table,
                                        int32_t counts[257]);

TESSERA_API void jpeg_idct_islow(jpeg_decompressor *decompressor,
                                 jpeg_component *component, const coef *coefs,
                                 sample_array output_rows,
                                 uint32_t output_col);
TESSERA_API void jpeg_idct_ifast(jpeg_decompressor *decompressor,
                                 jpeg_component *component, const coef *coefs,
                                 sample_array output_rows,
                                 uint32_t output_col);
TESSERA_API void jpeg_idct_float(jpeg_decompressor *decompressor,
                                 jpeg_component *component, const coef *coefs,
                                 sample_array output_rows,
                                 uint32_t output_col);
TESSERA_API void jpeg_idct_4x4(jpeg_decompressor *decompressor,
                               jpeg_component *component, const coef *coefs,
                               sample_array output_rows, uint32_t output_col);
TESSERA_API void jpeg_idct_2x2(jpeg_decompressor *decompressor,
                               jpeg_component *component, const coef *coefs,
                               sample_array output_rows, uint32_t output_col);
TESSERA_API void jpeg_idct_1x1(jpeg_decompressor *decompressor,
                               jpeg_component *component, const coef *coefs,
                               sample_array output_rows, uint32_t output_col);

/* Like the encoder's version, the derived table is returned by setting the caller's pointer
   through the double pointer. */
TESSERA_API void jpeg_make_d_derived_tbl(jpeg_decompressor *decompressor,
                                         jbool is_dc, int slot,
                                         huff_decode_table **table);
/* bit_buffer and bit_count arrive by value, so the function cannot change the caller's copies; any
   bits it loads can reach the caller only through *state, and the jbool return tells the caller
   how it went. */
TESSERA_API jbool jpeg_fill_bit_buffer(bit_reader_state *state,
                                       int32_t bit_buffer, int bit_count,
                                       int bits_wanted);
/* The buffer and count come by value, as for jpeg_fill_bit_buffer, and min_length is the code
   length the search starts from; the decoded symbol is the int result. */
TESSERA_API int jpeg_huff_decode(bit_reader_state *state, int32_t bit_buffer,
                                 int bit_count, huff_decode_table *table,
                                 int min_length);

/* ===================== Memory system layer ===================== */

TESSERA_API void *jpeg_get_small(jpeg_common *common, size_t size);
/* Freeing takes the size back, so a caller must keep the size it asked jpeg_get_small for. */
TESSERA_API void jpeg_free_small(jpeg_common *common, void *object,
                                 size_t size);
/* The large pair works the same way, with the size passed again on free. */
TESSERA_API void *jpeg_get_large(jpeg_common *common, size_t size);
TESSERA_API void jpeg_free_large(jpeg_common *common, void *object,
                                 size_t size);
/* Figures are 64-bit so that budgets and totals above 2 GB stay exact. */
TESSERA_API int64_t jpeg_mem_available(jpeg_common *common,
                                       int64_t least_needed,
                                       int64_t most_needed,
                                       int64_t already_allocated);
/* total_bytes is 64-bit like the figures above, so a store's size can exceed 2 GB. */
TESSERA_API void jpeg_open_backing_store(jpeg_common *common,
                                         jpeg_backing_store *store,
                                         int64_t total_bytes);
/* jpeg_mem_init returns an int32_t to the caller, and jpeg_mem_term takes only the common record. */
TESSERA_API int32_t jpeg_mem_init(jpeg_common *common);
TESSERA_API void jpeg_mem_term(jpeg_common *common);

#ifdef __cplusplus
}
#endif

#endif /* TESSERA_MODULES_H */
