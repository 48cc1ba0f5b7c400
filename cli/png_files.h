// PNG input and output through the distribution's libpng. A tool built
// without it (libpng missing at configure time) still recognises PNG files
// and says that it cannot read or write them.
#ifndef TESSERA_CLI_PNG_FILES_H
#define TESSERA_CLI_PNG_FILES_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tool {

// "libpng 1.6.39", or "" when the tool was built without PNG support.
std::string png_library();
bool looks_like_png(const std::vector<uint8_t> &head);
// Throws file_error for `name` when PNG support is not built in.
void require_png(const std::string &name, bool output);

struct rgb_color {
  uint8_t r = 255, g = 255, b = 255;
};
// "#RRGGBB", "RRGGBB", "#RGB", "white", "black" or "gray"; usage_error otherwise.
rgb_color parse_color(const std::string &option, const std::string &text);

// A PNG file read as 8-bit gray or RGB rows: palettes expanded, 16-bit
// samples scaled to 8 bits with rounding, alpha composited on a background
// or dropped (with a warning when any pixel was not opaque). 8-bit RGBA
// rows whose alpha is dropped come as they are, for the library to read as
// RGBA (which ignores the alpha byte).
class png_input {
 public:
  // `background`: composite alpha on this colour; null: drop alpha.
  png_input(FILE *file, const std::string &name, const rgb_color *background);
  ~png_input();
  png_input(const png_input &) = delete;
  png_input &operator=(const png_input &) = delete;

  // Reads the header; nothing the size of the image is allocated yet.
  void start();
  uint32_t width() const;
  uint32_t height() const;
  int components() const;  // 1, 3, or 4 for RGBA rows
  bool rgba() const;       // rows hold RGBA pixels
  // The embedded ICC profile (iCCP), empty when there is none.
  const std::vector<uint8_t> &icc_profile() const;
  // Pixel density: unit 0 none, 1 per inch; 0 x 0 when the file has none.
  void density(int *unit, uint16_t *x, uint16_t *y) const;
  // The next row of width() x components() samples.
  const uint8_t *next_row();
  // Reads to the end of the file; returns the warnings to print (libpng's,
  // and the dropped alpha channel's when a pixel was not opaque).
  std::vector<std::string> finish();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// A PNG file written from 8-bit gray, RGB or palette-index rows.
class png_output {
 public:
  png_output(FILE *file, const std::string &name);
  ~png_output();
  png_output(const png_output &) = delete;
  png_output &operator=(const png_output &) = delete;

  // components 1 (gray) or 3 (RGB); with a palette (`colors` entries of
  // `palette[0..2][i]`, or palette[0] only for gray), rows hold indexes.
  // density_unit: 1 per inch, 2 per centimetre, other values write none.
  void start(uint32_t width, uint32_t height, int components, const uint8_t *const *palette,
             int colors, const std::vector<uint8_t> &icc_profile, int density_unit,
             uint16_t x_density, uint16_t y_density);
  void write_row(const uint8_t *row);
  void finish();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// The colour space an ICC profile describes, from its header: "RGB ",
// "GRAY", "CMYK"..., or "" when the data is too short to be a profile.
std::string icc_color_space(const std::vector<uint8_t> &profile);

}  // namespace tool

#endif
