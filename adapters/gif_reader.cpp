// GIF input is refused outright: no GIF decoder is part of this library.
#include <cstdio>
#include <cstdlib>

#include "tessera/adapters.h"

extern "C" TESSERA_API image_reader *jinit_read_gif(jpeg_compressor *) {
  std::fprintf(stderr, "GIF input is unsupported for legal reasons.  Sorry.\n");
  std::exit(1);
}
