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
  // Whether the component's integer multipliers all fit 16 bits, which the
  // vector kernels need.
  bool narrow_fits[COMPONENT_LIMIT];
};

// Returns whether every integer multiplier fits the 16-bit copy.
bool build_table(jpeg_component *component, int kind) {
  const uint16_t *q = component->quant_table->values;
  auto *table = static_cast<idct_multipliers *>(component->dct_table);
  if (kind == KIND_FLOAT) {
    float *entry = reinterpret_cast<float *>(table->wide);
    for (int r = 0; r < 8; r++)
      for (int c = 0; c < 8; c++)
        entry[8 * r + c] =
            static_cast<float>(static_cast<double>(q[8 * r + c]) * FLOAT_SCALES[r] * FLOAT_SCALES[c]);
    return true;
  }
  bool fits = true;
  for (int i = 0; i < BLOCK_COEFS; i++) {
    int32_t m = q[i];
    if (kind == KIND_IFAST)  // q < 2^16 and scale < 2^15: the product fits in 31 bits
      m = (m * IFAST_SCALES[i] + 2048) >> 12;
    table->wide[i] = m;
    fits = fits && m <= INT16_MAX;
    table->narrow[i] = static_cast<int16_t>(fits ? m : 0);
  }
  return fits;
}

void start_pass(jpeg_decompressor *decompressor) {
  auto *idct = reinterpret_cast<idct_impl *>(decompressor->inverse_dct);
  for (int ci = 0; ci < decompressor->component_count; ci++) {
    jpeg_component *component = &decompressor->components[ci];
    int kind = KIND_ISLOW;  // the reduced sizes use the accurate method's table
    if (component->dct_scaled_size == 8) {
      switch (enum_value(decompressor->dct_method)) {
        case DCT_ISLOW: kind = KIND_ISLOW; break;
        case DCT_IFAST: kind = KIND_IFAST; break;
        case DCT_FLOAT: kind = KIND_FLOAT; break;
        default: fail(decompressor, MSG_NOT_COMPILED);
      }
    }
    if (component->component_needed && idct->built_method[ci] != kind &&
        component->quant_table != nullptr) {
      idct->built_method[ci] = kind;
      idct->narrow_fits[ci] = build_table(component, kind);
    }
    // Multipliers beyond 16 bits (16-bit quantizers) take the scalar kernels.
    const kernel_table *table =
        idct->narrow_fits[ci] ? kernels_of(decompressor) : kernel_table_for(SIMD_NONE);
    const idct_kernels &kernels = table->idct;
    inverse_dct_method method = nullptr;
    switch (component->dct_scaled_size) {
      case 1: method = kernels.reduced1; break;
      case 2: method = kernels.reduced2; break;
      case 4: method = kernels.reduced4; break;
      case 8:
        method = kind == KIND_ISLOW ? kernels.islow : kind == KIND_IFAST ? kernels.ifast : kernels.flt;
        break;
      default: fail(decompressor, MSG_BAD_DCT_SIZE, component->dct_scaled_size);
    }
    idct->pub.inverse_dct_fn[ci] = method;
  }
}

}  // namespace

extern "C" TESSERA_API void jinit_inverse_dct(jpeg_decompressor *decompressor) {
  auto *idct = alloc_small<idct_impl>(decompressor, POOL_IMAGE);
  idct->pub.start_pass = start_pass;
  for (int i = 0; i < COMPONENT_LIMIT; i++) idct->pub.inverse_dct_fn[i] = nullptr;
  decompressor->inverse_dct = &idct->pub;
  for (int ci = 0; ci < decompressor->component_count; ci++) {
    // One table of 32-bit values (and their 16-bit copy) serves every kind.
    auto *table = alloc_small<idct_multipliers>(decompressor, POOL_IMAGE);
    std::memset(table, 0, sizeof(idct_multipliers));
    decompressor->components[ci].dct_table = table;
    idct->built_method[ci] = -1;
    idct->narrow_fits[ci] = true;
  }
}
