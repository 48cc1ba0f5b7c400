// The input family's arithmetic on 16-bit lanes, written once over a
// level's vector operations `V` (input_sse2.cpp, input_avx2.cpp). Every
// operation used stays within a 128-bit lane. Internal to the including
// file (its own flags).
#ifndef TESSERA_KERNELS_X86_INPUT_LANES_H
#define TESSERA_KERNELS_X86_INPUT_LANES_H

#include "kernels/input.h"
#include "kernels/x86/x86_kernels.h"

namespace tessera {
namespace x86 {
namespace {

// (rg . kr_kg + b1 . kb_k1) >> 16 per lane, where rg holds (r, g) pairs
// and b1 holds (b, 1) pairs (low and high halves), back to 16 bits.
template <class V>
TESSERA_LANES_INLINE typename V::reg weigh(const typename V::reg rg[2], const typename V::reg b1[2],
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
TESSERA_LANES_INLINE void rgb_pairs(typename V::reg r, typename V::reg g, typename V::reg b,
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
TESSERA_LANES_INLINE typename V::reg luma16(typename V::reg g, const typename V::reg rg[2],
                                            const typename V::reg b1[2]) {
  const typename V::reg k_rg = V::set_pair(19595, -27066), k_b1 = V::set_pair(7471, 32767);
  const typename V::reg one = V::set32(1);
  typename V::reg lo = V::add32(V::add32(V::madd(rg[0], k_rg), V::madd(b1[0], k_b1)), one);
  typename V::reg hi = V::add32(V::add32(V::madd(rg[1], k_rg), V::madd(b1[1], k_b1)), one);
  return V::add16(g, V::packs32(V::srai32(lo, 16), V::srai32(hi, 16)));
}

template <class V>
TESSERA_LANES_INLINE ycc16<V> rgb_to_ycc16(typename V::reg r, typename V::reg g,
                                           typename V::reg b) {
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
TESSERA_LANES_INLINE typename V::reg rgb_to_luma16(typename V::reg r, typename V::reg g,
                                                   typename V::reg b) {
  typename V::reg rg[2], b1[2];
  rgb_pairs<V>(r, g, b, rg, b1);
  return luma16<V>(g, rg, b1);
}

// Sums of byte pairs (16-bit lanes holding two samples) plus the bias that
// alternates along the row: 0, 1 (or 1, 0 from an odd output) across; 1, 2
// (2, 1) both ways. The scalar sums are at most 4 x 255 + 2: no lane
// overflows.
template <class V>
TESSERA_LANES_INLINE typename V::reg pair_sums(typename V::reg w) {
  return V::add16(V::and16(w, V::set16(0xFF)), V::srli16(w, 8));
}

template <class V>
TESSERA_LANES_INLINE typename V::reg h2v1_words(typename V::reg w, typename V::reg bias) {
  return V::srli16(V::add16(pair_sums<V>(w), bias), 1);
}

template <class V>
TESSERA_LANES_INLINE typename V::reg h2v2_words(typename V::reg a, typename V::reg b,
                                                typename V::reg bias) {
  return V::srli16(V::add16(V::add16(pair_sums<V>(a), pair_sums<V>(b)), bias), 2);
}

// Smoothing, for outputs x .. x + V::words - 1 away from the row's ends
// (their neighbours all inside the row). With V::load_words(p) the samples
// p[0 ..] on 16-bit lanes, V::load_pairs(p) the byte pairs from p.
//
// Full size: row x 65536 - 512 f row + 64 f neighbours + 2^15, shifted by
// 16, is row + ((64 f neighbours - 256 f (2 row) + 2^15) >> 16), one pair
// multiply-add with both weights within 16 bits (f <= 100); the sums stay
// within +-2^24.
template <class V>
TESSERA_LANES_INLINE typename V::reg smooth_words(const sample *above, const sample *row,
                                                  const sample *below, uint32_t x,
                                                  typename V::reg weights) {
  using reg = typename V::reg;
  reg centre = V::load_words(row + x);
  reg sides = V::add16(V::load_words(row + x - 1), V::load_words(row + x + 1));
  reg up = V::add16(V::add16(V::load_words(above + x - 1), V::load_words(above + x)),
                    V::load_words(above + x + 1));
  reg down = V::add16(V::add16(V::load_words(below + x - 1), V::load_words(below + x)),
                      V::load_words(below + x + 1));
  reg neighbours = V::add16(V::add16(up, down), sides);
  reg twice = V::add16(centre, centre);
  const reg round = V::set32(1 << 15);
  reg lo = V::add32(V::madd(V::unpacklo16(neighbours, twice), weights), round);
  reg hi = V::add32(V::madd(V::unpackhi16(neighbours, twice), weights), round);
  return V::add16(centre, V::packs32(V::srai32(lo, 16), V::srai32(hi, 16)));
}

// 2:1 both ways: members (weight 16384 - 80 f) and 2 edges + corners
// (weight 16 f) are at most 1020 and 5100; one pair multiply-add.
template <class V>
TESSERA_LANES_INLINE typename V::reg h2v2_smooth_words(const sample *u, const sample *a,
                                                       const sample *b, const sample *d, uint32_t x,
                                                       typename V::reg weights) {
  using reg = typename V::reg;
  const size_t at = size_t{x} * 2;
  // Columns 2x - 1 (odd bytes of the pairs one to the left) and 2x + 2
  // (even bytes of the pairs one to the right).
  auto outer = [at](const sample *p) {
    return V::add16(V::srli16(V::load_pairs(p + at - 2), 8),
                    V::and16(V::load_pairs(p + at + 2), V::set16(0xFF)));
  };
  reg members = V::add16(pair_sums<V>(V::load_pairs(a + at)), pair_sums<V>(V::load_pairs(b + at)));
  reg edges =
      V::add16(V::add16(pair_sums<V>(V::load_pairs(u + at)), pair_sums<V>(V::load_pairs(d + at))),
               V::add16(outer(a), outer(b)));
  reg corners = V::add16(outer(u), outer(d));
  reg others = V::add16(V::add16(edges, edges), corners);
  const reg round = V::set32(1 << 15);
  reg lo = V::add32(V::madd(V::unpacklo16(members, others), weights), round);
  reg hi = V::add32(V::madd(V::unpackhi16(members, others), weights), round);
  return V::packs32(V::srai32(lo, 16), V::srai32(hi, 16));
}

// The interior outputs 1 .. width - 2 in steps of V::words, the last step
// moved back; the ends (and rows too short for a step) by `edge`.
template <class V, typename Step, typename Edge>
TESSERA_LANES_INLINE void interior_steps(uint32_t width, Step step, Edge edge) {
  const uint32_t n = V::words;
  if (width < n + 2) {
    edge(0, width);
    return;
  }
  edge(0, 1);
  uint32_t x = 1;
  for (; x + n <= width - 1; x += n) step(x);
  if (x < width - 1) step(width - 1 - n);
  edge(width - 1, width);
}

}  // namespace
}  // namespace x86
}  // namespace tessera

#endif  // TESSERA_KERNELS_X86_INPUT_LANES_H
