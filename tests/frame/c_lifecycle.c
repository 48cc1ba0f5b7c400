/* A C99 caller of the public header alone: lifecycle calls, and a fatal
   error caught by longjmp from the caller's own fatal_error. */
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include "tessera/jpeg.h"

struct jump_handler {
  jpeg_error_handler pub; /* must be first */
  jmp_buf escape;
  int last_code;
};

static void jump_out(jpeg_common *common) {
  struct jump_handler *h = (struct jump_handler *)common->error_handler;
  h->last_code = h->pub.message_code;
  longjmp(h->escape, 1);
}

static int failures = 0;
#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                         \
    }                                                                     \
  } while (0)

int main(void) {
  struct jump_handler handler;
  jpeg_compressor c;
  jpeg_decompressor d;

  jpeg_std_error(&handler.pub);
  handler.pub.fatal_error = jump_out;

  c.error_handler = &handler.pub;
  jpeg_create_compress(&c);
  CHECK(c.global_state == C_IDLE);
  jpeg_abort_compress(&c);
  jpeg_destroy_compress(&c);
  CHECK(c.memory == NULL);

  d.error_handler = &handler.pub;
  jpeg_create_decompress(&d);
  CHECK(d.global_state == D_IDLE);
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);

  /* Wrong version: caught, then destroying is safe. */
  if (setjmp(handler.escape) == 0) {
    jpeg_CreateCompress(&c, 61, sizeof(c));
    CHECK(!"no error raised");
  } else {
    CHECK(handler.last_code == 12);
    jpeg_destroy_compress(&c);
  }

  /* A fatal error in the middle of a cycle, with memory held in both pools. */
  jpeg_create_decompress(&d);
  if (setjmp(handler.escape) == 0) {
    d.memory->allocate_small((jpeg_common *)&d, POOL_IMAGE, 5000);
    d.memory->allocate_large((jpeg_common *)&d, POOL_PERMANENT, 100000);
    d.memory->alloc_sample_array((jpeg_common *)&d, POOL_IMAGE, 0, 1);
    CHECK(!"no error raised");
  } else {
    char text[MESSAGE_BUFFER_LENGTH];
    CHECK(handler.last_code == 32);
    handler.pub.format_message((jpeg_common *)&d, text);
    CHECK(strcmp(text, "Empty JPEG image (DNL not supported)") == 0);
    jpeg_abort_decompress(&d);
    CHECK(d.global_state == D_IDLE);
    jpeg_destroy_decompress(&d);
  }

  if (failures == 0) printf("c_lifecycle: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
