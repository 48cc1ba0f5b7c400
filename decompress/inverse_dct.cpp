// The inverse-DCT manager: chooses a method per component at each output
// pass and folds dequantization (and the scaled transforms' factors) into the
// component's multiplier table.
#include "decompress/output_internal.h"
#include "kernels/kernels.h"

using namespace tessera;

namespace {

// Table kinds, numbered as dct_method.
constexpr int KIND_ISLOW = DCT_ISLOW;
constexpr int KIND_IFAST = DCT_IFAST;
constexpr int KIND_FLOAT = DCT_FLOAT;

// 16384 * s(r) * s(c) rounded, s(0) = 1, s(k) = sqrt(2) cos(k pi / 16):
// the scale factors of the fast integer flow graph.
constexpr int16_t IFAST_SCALES[BLOCK_COEFS] = {
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,
    22725, 31521, 29692, 26722, 22725, 17855, 12299, 6270,
    21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906,
    19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315,
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,
    12873, 17855, 16819, 15137, 12873, 10114, 6967,  3552,
    8867,  12299, 11585, 10426, 8867,  6967,  4799,  2446,
    4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247};

// s(k) of the floating-point flow graph, as decimals.
constexpr double FLOAT_SCALES[8] = {1.0,         1.387039845, 1.306562965, 1.175875602,
                                    1.0,         0.785694958, 0.541196100, 0.275899379};

struct idct_impl {
  inverse_dct pub;
  int32_t built_method[COMPONENT_LIMIT];
};

void build_table(jpeg_component *component, int kind) {
  const uint16_t *q = component->quant_table->values;
  if (kind == KIND_FLOAT) {
    float *entry = static_cast<float *>(component->dct_table);
    for (int r = 0; r < 8; r++)
      for (int c = 0; c < 8; c++)
        entry[8 * r + c] =
            static_cast<float>(static_cast<double>(q[8 * r + c]) * FLOAT_SCALES[r] * FLOAT_SCALES[c]);
    return;
  }
  int32_t *entry = static_cast<int32_t *>(component->dct_table);
  for (int i = 0; i < BLOCK_COEFS; i++) {
    if (kind == KIND_ISLOW)
      entry[i] = q[i];
    else  // q < 2^16 and scale < 2^15: the product fits in 31 bits
      entry[i] = (static_cast<int32_t>(q[i]) * IFAST_SCALES[i] + 2048) >> 12;
  }
}

void start_pass(jpeg_decompressor *decompressor) {
  auto *idct = reinterpret_cast<idct_impl *>(decompressor->inverse_dct);
  const idct_kernels &kernels = kernels_of(decompressor)->idct;
  for (int ci = 0; ci < decompressor->component_count; ci++) {
    jpeg_component *component = &decompressor->components[ci];
    inverse_dct_method method = nullptr;
    int kind = KIND_ISLOW;
    switch (component->dct_scaled_size) {
      case 1: method = kernels.reduced1; break;
      case 2: method = kernels.reduced2; break;
      case 4: method = kernels.reduced4; break;
      case 8:
        switch (enum_value(decompressor->dct_method)) {
          case DCT_ISLOW: method = kernels.islow; kind = KIND_ISLOW; break;
          case DCT_IFAST: method = kernels.ifast; kind = KIND_IFAST; break;
          case DCT_FLOAT: method = kernels.flt; kind = KIND_FLOAT; break;
          default: fail(decompressor, MSG_NOT_COMPILED);
        }
        break;
      default: fail(decompressor, MSG_BAD_DCT_SIZE, component->dct_scaled_size);
    }
    idct->pub.inverse_dct_fn[ci] = method;
    if (!component->component_needed || idct->built_method[ci] == kind ||
        component->quant_table == nullptr)
      continue;
    idct->built_method[ci] = kind;
    build_table(component, kind);
  }
}

}  // namespace

extern "C" TESSERA_API void jinit_inverse_dct(jpeg_decompressor *decompressor) {
  auto *idct = alloc_small<idct_impl>(decompressor, POOL_IMAGE);
  idct->pub.start_pass = start_pass;
  for (int i = 0; i < COMPONENT_LIMIT; i++) idct->pub.inverse_dct_fn[i] = nullptr;
  decompressor->inverse_dct = &idct->pub;
  for (int ci = 0; ci < decompressor->component_count; ci++) {
    // One 64-entry table of 32-bit values serves every kind.
    int32_t *table = alloc_small<int32_t>(decompressor, POOL_IMAGE, BLOCK_COEFS);
    std::memset(table, 0, BLOCK_COEFS * sizeof(int32_t));
    decompressor->components[ci].dct_table = table;
    idct->built_method[ci] = -1;
  }
}
