// Helpers shared by the decompression output modules (not exported).
#ifndef TESSERA_DECOMPRESS_OUTPUT_INTERNAL_H
#define TESSERA_DECOMPRESS_OUTPUT_INTERNAL_H

#include "frame/internal.h"

namespace tessera {

// Allocates the sample range-limit table from the image pool and points the
// record's range_limit 256 bytes into it.
void prepare_range_limit(jpeg_decompressor *decompressor);

// Whether the master would choose the merged upsampler for these settings.
bool merged_upsampler_applies(const jpeg_decompressor *decompressor);

// ---- Partial decoding ----
// Hooks into the built-in modules; each applies only when the record's
// module is the library's own (the first says whether the coefficient
// controller is).
bool coef_controller_is_builtin(jpeg_decompressor *decompressor);
// Passes over the next output iMCU row without producing samples; false
// when the source suspends (the same call resumes).
bool skip_coef_imcu_row(jpeg_decompressor *decompressor);
// Transforms only block columns [first_block[ci], end_block[ci]) of each
// component, placed from column 0 of the output rows.
void restrict_coef_columns(jpeg_decompressor *decompressor, const uint32_t *first_block,
                           const uint32_t *end_block);
// Upsampling and colour conversion run over `window_width` pixels and the
// caller gets output_width of them from pixel `lead` on. False when the post
// controller is not the library's own.
bool restrict_post_columns(jpeg_decompressor *decompressor, uint32_t lead, uint32_t window_width);
// Skips up to `count` output rows (already bounded by the rows left);
// returns how many were skipped.
uint32_t skip_output_rows(jpeg_decompressor *decompressor, uint32_t count);

}  // namespace tessera

#endif  // TESSERA_DECOMPRESS_OUTPUT_INTERNAL_H
