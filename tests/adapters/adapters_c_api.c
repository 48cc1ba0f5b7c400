/* The adapters' header serves a C99 caller: read a small PPM through the
   reader and format an adapter message with the installed table. */
#include <stdio.h>
#include <string.h>

#include "tessera/adapters.h"

/* Each failed step returns its own status (1 to 5); success prints "ok" and returns 0. */
int main(void) {
  jpeg_error_handler handler;
  jpeg_compressor compressor;
  image_reader *reader;
  FILE *file;
  char text[MESSAGE_BUFFER_LENGTH];
  int first = 0, last = 0;
  /* The string literal adds a trailing NUL, which the write below leaves out with sizeof(ppm) - 1. */
  static const unsigned char ppm[] = "P6\n2 1\n255\n\x01\x02\x03\x04\x05\x06";

  memset(&compressor, 0, sizeof(compressor));
  compressor.error_handler = jpeg_std_error(&handler);
  /* The adapter table is installed on the handler before the compressor is created. */
  adapter_install_messages(&handler);
  jpeg_create_compress(&compressor);

  file = tmpfile();
  if (file == NULL) return 1;
  fwrite(ppm, 1, sizeof(ppm) - 1, file);
  rewind(file);
  reader = jinit_read_ppm(&compressor);
  reader->image_file = file;
  reader->begin_read(&compressor, reader);
  if (compressor.image_width != 2 || compressor.image_height != 1 ||
      compressor.input_color_space != CS_RGB || reader->buffer_rows != 1)
    return 2;
  /* One row of two RGB pixels is six samples, so index 5 is the last byte of the file, 6. */
  if (reader->read_rows(&compressor, reader) != 1 || reader->buffer[0][5] != 6) return 3;
  reader->end_read(&compressor, reader);
  fclose(file);

  handler.message_code = ADAPTER_MSG_PPM_TRACE_RAW_RGB;
  handler.message_params.i[0] = 2;
  handler.message_params.i[1] = 1;
  handler.format_message((jpeg_common *)&compressor, text);
  if (strcmp(text, "2x1 PPM image (binary)") != 0) return 4;
  /* The table's reported range must match the header's ADAPTER_MSG_FIRST and ADAPTER_MSG_LAST. */
  if (adapter_message_table(&first, &last) == NULL || first != ADAPTER_MSG_FIRST ||
      last != ADAPTER_MSG_LAST)
    return 5;

  jpeg_destroy_compress(&compressor);
  puts("ok");
  return 0;
}
