/* A C99 program against the shared library alone: the usual command-line
 * flow of a lossless rotation between standard files, with the comment
 * copied, checked by decoding both files. */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tessera/jpeg.h"

/* A 32 x 16 grayscale source; after the quarter turn main expects the decoded size swapped to 16 x
   32. */
#define W 32
#define H 16

/* The handler must stay the first member: trap_fatal casts the handler pointer back to the whole
   struct to reach the jump buffer. */
struct trap {
  jpeg_error_handler handler;
  jmp_buf back;
};

/* Replaces the default fatal handler: it prints the message code and jumps back to main's setjmp,
   so no library call returns after a fatal error. */
static void trap_fatal(jpeg_common *common) {
  struct trap *t = (struct trap *)common->error_handler;
  fprintf(stderr, "fatal error %d\n", t->handler.message_code);
  longjmp(t->back, 1);
}

static void write_source(FILE *f, struct trap *t) {
  jpeg_compressor c;
  sample rows[H][W];
  int x, y;
  memset(&c, 0, sizeof c);
  c.error_handler = &t->handler;
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = W;
  c.image_height = H;
  c.input_component_count = 1;
  c.input_color_space = CS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, 1);
  jpeg_start_compress(&c, 1);
  /* The 9-byte comment is written after jpeg_start_compress and before the first scanline, so it
     goes into the header that rotate has to copy. */
  jpeg_write_marker(&c, 0xFE, (const uint8_t *)"rotate me", 9);
  /* A ramp steeper in x than in y, plus 60 on alternate 8 x 8 blocks; for example x = 8, y = 0
     gives 56 + 60 = 116. A mirrored or transposed result would not match the check in main. */
  for (y = 0; y < H; y++)
    for (x = 0; x < W; x++) rows[y][x] = (sample)(x * 7 + y * 3 + ((x / 8 + y / 8) % 2) * 60);
  while (c.next_scanline < H) {
    sample_row row = rows[c.next_scanline];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
}

static void rotate(FILE *in, FILE *out, struct trap *t) {
  jpeg_decompressor d;
  jpeg_compressor c;
  jpeg_transform_request request;
  virt_block_array *source_arrays, *arrays;
  memset(&d, 0, sizeof d);
  memset(&c, 0, sizeof c);
  memset(&request, 0, sizeof request);
  d.error_handler = &t->handler;
  c.error_handler = &t->handler;
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  jpeg_stdio_src(&d, in);
  /* Marker saving is set up before the header is read; otherwise the comment would not be kept for
     jcopy_markers_execute. */
  jcopy_markers_setup(&d, COPY_ALL);
  jpeg_read_header(&d, 1);
  request.transform = TRANSFORM_ROT_90;
  jtransform_request_workspace(&d, &request);
  source_arrays = jpeg_read_coefficients(&d);
  jpeg_copy_critical_parameters(&d, &c);
  /* Returns the arrays the writer takes (for this rotation, the workspace), while source_arrays
     keep the decoded source; the destination's width, height and sampling come out swapped. */
  arrays = jtransform_adjust_parameters(&d, &c, source_arrays, &request);
  jpeg_stdio_dest(&c, out);
  jpeg_write_coefficients(&c, arrays);
  jcopy_markers_execute(&d, &c);
  /* Fills the destination arrays from the source arrays. The coefficient data is written later,
     inside jpeg_finish_compress, so the decompressor is finished and destroyed only after that
     call. */
  jtransform_execute_transformation(&d, &c, source_arrays, &request);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
}

/* Decodes a grayscale file into pixels; returns the saved comment length. */
static unsigned decode(FILE *f, struct trap *t, sample *pixels, uint32_t *w, uint32_t *h) {
  jpeg_decompressor d;
  unsigned comment = 0;
  memset(&d, 0, sizeof d);
  d.error_handler = &t->handler;
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  /* Keeps at most 100 bytes of each comment marker; decode returns the saved length only when the
     data starts with the 9 bytes written by write_source, so 9 means the comment survived. */
  jpeg_save_markers(&d, 0xFE, 100);
  jpeg_read_header(&d, 1);
  if (d.saved_markers != NULL && memcmp(d.saved_markers->data, "rotate me", 9) == 0)
    comment = d.saved_markers->data_length;
  jpeg_start_decompress(&d);
  *w = d.output_width;
  *h = d.output_height;
  while (d.output_scanline < d.output_height) {
    /* Each row lands at output_scanline * output_width, so pixels must hold W * H samples in
       either orientation. */
    sample_row row = pixels + d.output_scanline * d.output_width;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return comment;
}

int main(void) {
  struct trap t;
  FILE *source = tmpfile(), *rotated = tmpfile();
  static sample before[W * H], after[W * H];
  uint32_t w0, h0, w1, h1, x, y;
  int failures = 0;
  if (source == NULL || rotated == NULL) return 1;
  jpeg_std_error(&t.handler);
  t.handler.fatal_error = trap_fatal;
  /* Reached a second time through trap_fatal's longjmp, and the program then exits with 1. */
  if (setjmp(t.back)) return 1;

  write_source(source, &t);
  rewind(source);
  rotate(source, rotated, &t);
  rewind(source);
  rewind(rotated);
  if (decode(source, &t, before, &w0, &h0) != 9) failures++;
  if (decode(rotated, &t, after, &w1, &h1) != 9) failures++;
  if (w0 != W || h0 != H || w1 != H || h1 != W) {
    fprintf(stderr, "sizes %ux%u and %ux%u\n", (unsigned)w0, (unsigned)h0, (unsigned)w1,
            (unsigned)h1);
    return 1;
  }
  /* Clockwise: the source's bottom-left corner becomes the top-left. */
  for (y = 0; y < h1; y++) {
    for (x = 0; x < w1; x++) {
      /* Traced: after at x = 0, y = 0 is compared with before at row 15, column 0; after at x =
         15, y = 31 is compared with before at row 0, column 31. A difference of 1 per pixel is
         tolerated. */
      int a = after[y * w1 + x], b = before[(H - 1 - x) * W + y];
      if (abs(a - b) > 1) failures++;
    }
  }
  fclose(source);
  fclose(rotated);
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures != 0;
}
