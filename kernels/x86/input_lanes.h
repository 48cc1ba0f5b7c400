// The input family's arithmetic on 16-bit lanes, written once over a
// level's vector operations `V` (input_sse2.cpp, input_avx2.cpp). Every
// operation used stays within a 128-bit lane. Internal to the including
// file (its own flags).
#ifndef TESSERA_KERNELS_X86_INPUT_LANES_H
#define TESSERA_KERNELS_X86_INPUT_LANES_H

#include "kernels/input.h"

namespace tessera {
namespace x86 {
namespace {

// (rg . kr_kg + b1 . kb_k1) >> 16 per lane, where rg holds (r, g) pairs
// and b1 holds (b, 1) pairs (low and high halves), back to 16 bits.
template <class V>
inline typename V::reg weigh(const typename V::reg rg[2], const typename V::reg b1[2],
                             typename V::reg k_rg, typename V::reg k_b1) {
  typename V::reg lo = V::add32(V::madd(rg[0], k_rg), V::madd(b1[0], k_b1));
  typename V::reg hi = V::add32(V::madd(rg[1], k_rg), V::madd(b1[1], k_b1));
  return V::packs32(V::srai32(lo, 16), V::srai32(hi, 16));
}

// The scalar sums with one weight of 2^16 taken out of each, so that every
// weight fits a signed 16-bit multiply:
//   Y  = (19595 r + 38470 g + 7471 b + 2^15) >> 16
//      = g + ((19595 r - 27066 g + 7471 b + 32768) >> 16),
//   Cb = (-11059 r - 21709 g + 32768 b + 128 * 2^16 + 32767) >> 16
//      = b + 128 + ((-11059 r - 21709 g - 32768 b + 32767) >> 16),
//   Cr = (32768 r - 27439 g - 5329 b + 128 * 2^16 + 32767) >> 16
//      = r + 128 + ((-32768 r - 27439 g - 5329 b + 32767) >> 16),
// adding a multiple of 2^16 before the shift being adding its quotient
// after. Samples are 0..255, so every sum stays within +-2^24 and every
// shifted part within +-256 (16 bits).
template <class V>
struct ycc16 {
  typename V::reg y, cb, cr;
};

template <class V>
inline void rgb_pairs(typename V::reg r, typename V::reg g, typename V::reg b,
                      typename V::reg rg[2], typename V::reg b1[2]) {
  const typename V::reg one = V::set16(1);
  rg[0] = V::unpacklo16(r, g);
  rg[1] = V::unpackhi16(r, g);
  b1[0] = V::unpacklo16(b, one);
  b1[1] = V::unpackhi16(b, one);
}

// Y's 2^15 does not fit the (b, 1) pair's weight: 32767 there and one more
// added to the sums.
template <class V>
inline typename V::reg luma16(typename V::reg g, const typename V::reg rg[2],
                              const typename V::reg b1[2]) {
  const typename V::reg k_rg = V::set_pair(19595, -27066), k_b1 = V::set_pair(7471, 32767);
  const typename V::reg one = V::set32(1);
  typename V::reg lo = V::add32(V::add32(V::madd(rg[0], k_rg), V::madd(b1[0], k_b1)), one);
  typename V::reg hi = V::add32(V::add32(V::madd(rg[1], k_rg), V::madd(b1[1], k_b1)), one);
  return V::add16(g, V::packs32(V::srai32(lo, 16), V::srai32(hi, 16)));
}

template <class V>
inline ycc16<V> rgb_to_ycc16(typename V::reg r, typename V::reg g, typename V::reg b) {
  typename V::reg rg[2], b1[2];
  rgb_pairs<V>(r, g, b, rg, b1);
  const typename V::reg center = V::set16(SAMPLE_CENTER);
  ycc16<V> out;
  out.y = luma16<V>(g, rg, b1);
  out.cb = V::add16(V::add16(b, center),
                    weigh<V>(rg, b1, V::set_pair(-11059, -21709), V::set_pair(-32768, 32767)));
  out.cr = V::add16(V::add16(r, center),
                    weigh<V>(rg, b1, V::set_pair(-32768, -27439), V::set_pair(-5329, 32767)));
  return out;
}

template <class V>
inline typename V::reg rgb_to_luma16(typename V::reg r, typename V::reg g, typename V::reg b) {
  typename V::reg rg[2], b1[2];
  rgb_pairs<V>(r, g, b, rg, b1);
  return luma16<V>(g, rg, b1);
}

// Sums of byte pairs (16-bit lanes holding two samples) plus the bias that
// alternates along the row: 0, 1 (or 1, 0 from an odd output) across; 1, 2
// (2, 1) both ways. The scalar sums are at most 4 x 255 + 2: no lane
// overflows.
template <class V>
inline typename V::reg pair_sums(typename V::reg w) {
  return V::add16(V::and16(w, V::set16(0xFF)), V::srli16(w, 8));
}

template <class V>
inline typename V::reg h2v1_words(typename V::reg w, typename V::reg bias) {
  return V::srli16(V::add16(pair_sums<V>(w), bias), 1);
}

template <class V>
inline typename V::reg h2v2_words(typename V::reg a, typename V::reg b, typename V::reg bias) {
  return V::srli16(V::add16(V::add16(pair_sums<V>(a), pair_sums<V>(b)), bias), 2);
}

}  // namespace
}  // namespace x86
}  // namespace tessera

#endif  // TESSERA_KERNELS_X86_INPUT_LANES_H
