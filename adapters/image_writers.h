// Internal creation of the image writers. Each takes the step that computes
// the output dimensions as a parameter: the exported creation calls pass the
// decompressor's own, tests may pass one that fills the fields by hand.
#ifndef TESSERA_ADAPTERS_IMAGE_WRITERS_H
#define TESSERA_ADAPTERS_IMAGE_WRITERS_H

#include "tessera/adapters.h"

namespace tessera {

using output_dimension_step = void (*)(jpeg_decompressor *decompressor);

image_writer *make_ppm_writer(jpeg_decompressor *decompressor, output_dimension_step dimensions);
image_writer *make_bmp_writer(jpeg_decompressor *decompressor, jbool is_os2,
                              output_dimension_step dimensions);
image_writer *make_targa_writer(jpeg_decompressor *decompressor,
                                output_dimension_step dimensions);
image_writer *make_gif_writer(jpeg_decompressor *decompressor, output_dimension_step dimensions);

}  // namespace tessera

#endif  // TESSERA_ADAPTERS_IMAGE_WRITERS_H
