/* A program outside the project, built against the installed tree. */
#include <stdio.h>
#include "tessera/jpeg.h"

int main(void) {
  jpeg_error_handler errors;
  jpeg_compressor c;
  c.error_handler = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  jpeg_destroy_compress(&c);
  printf("outside program linked against Tessera %s\n", tessera_version());
  return 0;
}
