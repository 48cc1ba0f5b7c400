// The byte orders of RGB pixels in memory: where each channel sits, and
// where the filler byte (X or A, 0xFF on output) sits in 4-byte pixels.
#ifndef TESSERA_KERNELS_PIXEL_FORMATS_H
#define TESSERA_KERNELS_PIXEL_FORMATS_H

#include "tessera/jpeg.h"

namespace tessera {

// Alpha and padding orders share a layout: JPEG has no transparency.
enum rgb_layout_index : int {
  LAYOUT_RGB,
  LAYOUT_BGR,
  LAYOUT_RGBX,
  LAYOUT_BGRX,
  LAYOUT_XRGB,
  LAYOUT_XBGR,
  RGB_LAYOUT_COUNT
};

// The layout of an RGB-family colour space, or -1 for any other space.
constexpr int rgb_layout_of(int space) {
  switch (space) {
    case CS_RGB: return LAYOUT_RGB;
    case CS_BGR: return LAYOUT_BGR;
    case CS_RGBX:
    case CS_RGBA: return LAYOUT_RGBX;
    case CS_BGRX:
    case CS_BGRA: return LAYOUT_BGRX;
    case CS_XRGB:
    case CS_ARGB: return LAYOUT_XRGB;
    case CS_XBGR:
    case CS_ABGR: return LAYOUT_XBGR;
    default: return -1;
  }
}

constexpr int rgb_layout_size(int layout) { return layout <= LAYOUT_BGR ? 3 : 4; }

// Where each channel sits within a pixel, and the filler byte of a 4-byte
// pixel (-1: none). The colour kernels of both directions are written over
// a layout so that each pixel order costs one instantiation.
template <int Size, int Red, int Green, int Blue, int Filler = -1>
struct pixel_layout {
  static constexpr int size = Size;
  static constexpr int red = Red;
  static constexpr int green = Green;
  static constexpr int blue = Blue;
  static constexpr int filler = Filler;
};
using rgb_layout = pixel_layout<3, 0, 1, 2>;
using bgr_layout = pixel_layout<3, 2, 1, 0>;
using rgbx_layout = pixel_layout<4, 0, 1, 2, 3>;
using bgrx_layout = pixel_layout<4, 2, 1, 0, 3>;
using xrgb_layout = pixel_layout<4, 1, 2, 3, 0>;
using xbgr_layout = pixel_layout<4, 3, 2, 1, 0>;

// Calls `f.template apply<L>(index)` for each layout, in index order.
template <typename F>
inline void for_each_rgb_layout(F &&f) {
  f.template apply<rgb_layout>(LAYOUT_RGB);
  f.template apply<bgr_layout>(LAYOUT_BGR);
  f.template apply<rgbx_layout>(LAYOUT_RGBX);
  f.template apply<bgrx_layout>(LAYOUT_BGRX);
  f.template apply<xrgb_layout>(LAYOUT_XRGB);
  f.template apply<xbgr_layout>(LAYOUT_XBGR);
}

}  // namespace tessera

#endif  // TESSERA_KERNELS_PIXEL_FORMATS_H
