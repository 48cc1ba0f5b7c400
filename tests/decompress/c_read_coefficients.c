/* A C99 program against the shared library alone: reads a tiny hand-made
 * datastream through the standard-file source, saves its comment, and reads
 * its one block of coefficients. */
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include "tessera/jpeg.h"

struct trap {
  jpeg_error_handler handler;
  jmp_buf back;
};

static void trap_fatal(jpeg_common *common) {
  struct trap *t = (struct trap *)common->error_handler;
  longjmp(t->back, 1);
}

/* Gray 8x8, one block: DC difference 3 (category 2, bits 11), then EOB.
 * Both Huffman tables hold one code of one bit. */
static const uint8_t datastream[] = {
    0xFF, 0xD8,                                     /* SOI */
    0xFF, 0xFE, 0x00, 0x05, 'h', 'e', 'y',          /* COM */
    0xFF, 0xDB, 0x00, 0x43, 0x00,                   /* DQT, table 0 */
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0xFF, 0xC0, 0x00, 0x0B, 8, 0, 8, 0, 8, 1, 1, 0x11, 0, /* SOF0 */
    0xFF, 0xC4, 0x00, 0x14, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,
    0xFF, 0xC4, 0x00, 0x14, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,
    0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 63, 0,  /* SOS */
    0x6F,                                           /* 0 11 0, then one bits */
    0xFF, 0xD9                                      /* EOI */
};

int main(void) {
  struct trap t;
  jpeg_decompressor d;
  FILE *f = tmpfile();
  int failures = 0;
  if (f == NULL) return 1;
  fwrite(datastream, 1, sizeof datastream, f);
  rewind(f);

  memset(&d, 0, sizeof d);
  d.error_handler = jpeg_std_error(&t.handler);
  t.handler.fatal_error = trap_fatal;
  if (setjmp(t.back)) {
    fprintf(stderr, "fatal error %d\n", t.handler.message_code);
    jpeg_destroy_decompress(&d);
    fclose(f);
    return 1;
  }
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_save_markers(&d, 0xFE, 100);
  if (jpeg_read_header(&d, 1) != READ_HEADER_OK) failures++;
  if (d.image_width != 8 || d.image_height != 8 || d.component_count != 1) failures++;
  if (d.coded_color_space != CS_GRAYSCALE) failures++;
  if (d.saved_markers == NULL || d.saved_markers->data_length != 3 ||
      memcmp(d.saved_markers->data, "hey", 3) != 0)
    failures++;
  {
    virt_block_array *arrays = jpeg_read_coefficients(&d);
    block_array rows;
    if (arrays == NULL) return 1;
    rows = d.memory->access_virtual_block_array((jpeg_common *)&d, arrays[0], 0, 1, 0);
    if (rows[0][0][0] != 3 || rows[0][0][1] != 0) failures++;
  }
  if (!jpeg_input_complete(&d)) failures++;
  if (!jpeg_finish_decompress(&d)) failures++;
  if (t.handler.warning_count != 0) failures++;
  jpeg_destroy_decompress(&d);
  fclose(f);
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures != 0;
}
