/*
 * Tessera JPEG codec: image-file adapters (readers and writers of
 * uncompressed image files, colour-map files, table and option parsers).
 *
 * Readers turn PPM/PGM, BMP and Targa files into rows for a compressor;
 * writers turn a decompressor's rows into PPM/PGM, BMP, Targa and GIF files.
 * Their errors carry the codes below (1001 to 1039), whose texts live in an
 * add-on message table that a program installs in its error handler with
 * adapter_install_messages (or by hand, from adapter_message_table).
 */
#ifndef TESSERA_ADAPTERS_H
#define TESSERA_ADAPTERS_H

#include "tessera/jpeg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Readers: one image file into rows for jpeg_write_scanlines ---- */
typedef struct image_reader image_reader;
struct image_reader {
  /* Reads the file header and describes the image to the compressor. */
  void (*begin_read)(jpeg_compressor *compressor, image_reader *reader);
  /* Delivers the next rows, top row first, into buffer; returns how many. */
  uint32_t (*read_rows)(jpeg_compressor *compressor, image_reader *reader);
  void (*end_read)(jpeg_compressor *compressor, image_reader *reader);
  FILE *image_file; /* set by the caller, opened in binary mode; never closed here */
  sample_array buffer;
  uint32_t buffer_rows;
};

/* ---- Writers: a decompressor's rows into one image file ---- */
typedef struct image_writer image_writer;
struct image_writer {
  /* Called after jpeg_start_decompress, once any colormap is final. */
  void (*begin_write)(jpeg_decompressor *decompressor, image_writer *writer);
  /* Consumes the rows just read into buffer. */
  void (*write_rows)(jpeg_decompressor *decompressor, image_writer *writer,
                     uint32_t rows_supplied);
  /* Completes the file and checks the stream for write errors. */
  void (*end_write)(jpeg_decompressor *decompressor, image_writer *writer);
  FILE *image_file; /* set by the caller, opened in binary mode; never closed here */
  sample_array buffer;
  uint32_t buffer_rows;
};

/* A program that installs a progress monitor while using the adapters must
   supply this longer record: the readers and writers that make a pass of
   their own over the file count it in the two extra fields. */
typedef struct adapter_progress_monitor {
  jpeg_progress_monitor pub;
  int32_t extra_passes_done;
  int32_t extra_passes_total;
} adapter_progress_monitor;

/* ---- Message codes of the adapters ---- */
enum adapter_message_code {
  ADAPTER_MSG_FIRST = 1001,
  ADAPTER_MSG_BMP_PALETTE_COUNT = 1001, /* more than 256 palette entries */
  ADAPTER_MSG_BMP_BIT_DEPTH = 1002,     /* neither 8 nor 24 bits per pixel */
  ADAPTER_MSG_BMP_BAD_HEADER = 1003,    /* header size, dimensions or data offset */
  ADAPTER_MSG_BMP_PLANES = 1004,        /* plane count not 1 */
  ADAPTER_MSG_BMP_OUT_COLORSPACE = 1005,
  ADAPTER_MSG_BMP_COMPRESSED = 1006,
  ADAPTER_MSG_BMP_SIGNATURE = 1007,
  ADAPTER_MSG_BMP_TRACE_WIN24 = 1008,
  ADAPTER_MSG_BMP_TRACE_WIN8 = 1009,
  ADAPTER_MSG_BMP_TRACE_OS2_24 = 1010,
  ADAPTER_MSG_BMP_TRACE_OS2_8 = 1011,
  ADAPTER_MSG_GIF_COMPONENTS = 1012,   /* output not one component */
  ADAPTER_MSG_BMP_OUT_TOO_BIG = 1013,  /* file size beyond the 32-bit field */
  ADAPTER_MSG_GIF_OUT_COLORSPACE = 1014,
  ADAPTER_MSG_PPM_SAMPLE_RANGE = 1015, /* a sample above the file's maxval */
  ADAPTER_MSG_PPM_OUT_COLORSPACE = 1025,
  ADAPTER_MSG_PPM_NOT_NUMBER = 1026,
  ADAPTER_MSG_PPM_BAD_HEADER = 1027,
  ADAPTER_MSG_PPM_TRACE_RAW_GRAY = 1028,
  ADAPTER_MSG_PPM_TRACE_TEXT_GRAY = 1029,
  ADAPTER_MSG_PPM_TRACE_RAW_RGB = 1030,
  ADAPTER_MSG_PPM_TRACE_TEXT_RGB = 1031,
  ADAPTER_MSG_TGA_COLORMAP = 1032,
  ADAPTER_MSG_TGA_UNSUPPORTED = 1033, /* type, pixel size, interlace, dimensions */
  ADAPTER_MSG_TGA_OUT_COLORSPACE = 1034,
  ADAPTER_MSG_TGA_TRACE_RGB = 1035,
  ADAPTER_MSG_TGA_TRACE_GRAY = 1036,
  ADAPTER_MSG_TGA_TRACE_MAPPED = 1037,
  ADAPTER_MSG_BAD_COLORMAP_FILE = 1038,
  ADAPTER_MSG_TOO_MANY_COLORS = 1039, /* parameter: the colour count */
  ADAPTER_MSG_LAST = 1039
};

/* The adapters' message texts: entry i holds code first + i (unused codes
   hold null); *first_code and *last_code receive the range when not null. */
TESSERA_API const char *const *adapter_message_table(int *first_code,
                                                     int *last_code);
/* Points the handler's add-on table at the adapters' texts. */
TESSERA_API void adapter_install_messages(jpeg_error_handler *handler);

/* ---- Readers ---- */
TESSERA_API image_reader *jinit_read_ppm(jpeg_compressor *compressor);
/* GIF input is refused: prints a line on stderr and ends the process. */
TESSERA_API image_reader *jinit_read_gif(jpeg_compressor *compressor);
TESSERA_API image_reader *jinit_read_bmp(jpeg_compressor *compressor);
TESSERA_API image_reader *jinit_read_targa(jpeg_compressor *compressor);

/* ---- Writers (call in state D_HEADER_READY, after choosing the output
   parameters; they compute the output dimensions) ---- */
TESSERA_API image_writer *jinit_write_ppm(jpeg_decompressor *decompressor);
TESSERA_API image_writer *jinit_write_bmp(jpeg_decompressor *decompressor,
                                          jbool is_os2);
TESSERA_API image_writer *jinit_write_targa(jpeg_decompressor *decompressor);
TESSERA_API image_writer *jinit_write_gif(jpeg_decompressor *decompressor);

/* ---- Colour-map file (GIF or PPM) into the decompressor's colormap ---- */
TESSERA_API void read_color_map(jpeg_decompressor *decompressor, FILE *file);

/* ---- Table files and option strings; each prints one line on stderr and
   returns false on bad input ---- */
TESSERA_API jbool read_quant_tables(jpeg_compressor *compressor,
                                    const char *file_name, int scale_factor,
                                    jbool force_baseline);
TESSERA_API jbool read_scan_script(jpeg_compressor *compressor,
                                   const char *file_name);
TESSERA_API jbool set_quant_slots(jpeg_compressor *compressor,
                                  const char *text);
TESSERA_API jbool set_sample_factors(jpeg_compressor *compressor,
                                     const char *text);

#ifdef __cplusplus
}
#endif

#endif /* TESSERA_ADAPTERS_H */
