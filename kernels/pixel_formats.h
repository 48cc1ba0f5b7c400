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

}  // namespace tessera

#endif  // TESSERA_KERNELS_PIXEL_FORMATS_H
