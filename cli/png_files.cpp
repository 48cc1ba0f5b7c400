// PNG input and output. libpng reports failures through a callback that
// must not return: it jumps back to the guarded call that reached libpng,
// and the failure is thrown from there as a file_error. Only plain data
// lives on the frames a jump crosses.
#include "png_files.h"

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstring>

#include "tool.h"

#if defined(TESSERA_HAVE_PNG)
#include <png.h>
#endif

namespace tool {

// True when the first eight bytes match the PNG signature; fewer than eight bytes never match.
bool looks_like_png(const std::vector<uint8_t> &head) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return head.size() >= 8 && std::memcmp(head.data(), signature, 8) == 0;
}

// Case-insensitive: the three names, then #RRGGBB or #RGB with or without '#'; "white" returns c
// as default-constructed.
rgb_color parse_color(const std::string &option, const std::string &text) {
  rgb_color c;
  std::string t = text;
  for (char &ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (t == "white") return c;
  if (t == "black") return {0, 0, 0};
  if (t == "gray" || t == "grey") return {128, 128, 128};
  if (!t.empty() && t[0] == '#') t.erase(0, 1);
  // Only lowercase hex digits are needed in the check because t was lowered above.
  bool hex = (t.size() == 6 || t.size() == 3) &&
             t.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex)
    throw usage_error("invalid value '" + text + "' for " + option +
                      " (expected #RRGGBB, #RGB, white, black or gray)");
  auto digit = [&](size_t i) { return std::stoi(t.substr(i, 1), nullptr, 16); };
  if (t.size() == 3) {
    // A #RGB digit is doubled by multiplying by 17: 0xf gives 255 and 0x8 gives 136 (0x88).
    c.r = static_cast<uint8_t>(digit(0) * 17);
    c.g = static_cast<uint8_t>(digit(1) * 17);
    c.b = static_cast<uint8_t>(digit(2) * 17);
  } else {
    // "1a" becomes 1 * 16 + 10 = 26.
    c.r = static_cast<uint8_t>(digit(0) * 16 + digit(1));
    c.g = static_cast<uint8_t>(digit(2) * 16 + digit(3));
    c.b = static_cast<uint8_t>(digit(4) * 16 + digit(5));
  }
  return c;
}

// Bytes 16 to 19 of an ICC profile header hold its data colour space signature as four characters;
// anything shorter than the 128-byte header gives "".
std::string icc_color_space(const std::vector<uint8_t> &profile) {
  if (profile.size() < 128) return "";
  return std::string(profile.begin() + 16, profile.begin() + 20);
}

#if defined(TESSERA_HAVE_PNG)

namespace {

// Where libpng's error callback jumps, and what it said.
struct png_failure {
  // Armed by guarded before each libpng call; on_png_error jumps here.
  std::jmp_buf jump;
  // Filled with snprintf, so a longer message is cut to 255 characters.
  char message[256];
  std::string *warnings;  // libpng's warnings, one per line
};

// Registered as libpng's error callback; the longjmp back into guarded is how it never returns to
// libpng.
extern "C" void on_png_error(png_structp png, png_const_charp message) {
  auto *failure = static_cast<png_failure *>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  std::longjmp(failure->jump, 1);
}

// The output side registers no warning callback, so only input collects warnings this way.
extern "C" void on_png_warning(png_structp png, png_const_charp message) {
  auto *failure = static_cast<png_failure *>(png_get_error_ptr(png));
  if (failure->warnings != nullptr) *failure->warnings += std::string(message) + "\n";
}

// Runs fn, which calls libpng; false when libpng failed (the message is in
// the failure record).
template <typename Fn>
bool guarded(png_failure &failure, Fn fn) {
  // setjmp gives 0 when armed and 1 after on_png_error's longjmp; the jump abandons fn's frame, so
  // no destructor inside it runs.
  if (setjmp(failure.jump) != 0) return false;
  fn();
  return true;
}

}  // namespace

std::string png_library() { return std::string("libpng ") + png_get_libpng_ver(nullptr); }

void require_png(const std::string &, bool) {}

// ---- Input ----

struct png_input::state {
  FILE *file;
  std::string name;
  bool has_background;
  rgb_color background;
  // Its address is libpng's error pointer, which is why state sits behind s_ and does not move.
  png_failure failure{};
  std::string warnings;
  png_structp png = nullptr;
  png_infop info = nullptr;
  uint32_t width = 0, height = 0;
  int channels = 0;  // after expansion: 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA
  int depth = 8;     // 8 or 16
  int components = 0;
  bool interlaced = false;
  bool transparent = false;  // a pixel with alpha below full was seen
  bool rgba = false;         // rows handed on as libpng gives them
  std::vector<uint8_t> icc;
  int density_unit = 0;
  uint16_t x_density = 0, y_density = 0;
  std::vector<uint8_t> raw;       // one row as libpng gives it, or the whole interlaced image
  std::vector<uint8_t> out;       // one row of 8-bit samples
  uint32_t next = 0;

  [[noreturn]] void fail() {
    std::string message = failure.message;
    // A truncated file reaches the error path either with the stream at end of file or as "Read
    // Error"; both are reported as the same cause.
    if (std::feof(file) || message == "Read Error") message = "the PNG file ends early";
    throw file_error(name, "PNG: " + message);
  }
  // Bytes per row after expansion: 100 pixels of 16-bit RGBA give 100 * 4 * 2 = 800.
  size_t raw_row_bytes() const { return size_t{width} * static_cast<size_t>(channels) * (depth / 8); }
  const uint8_t *convert(const uint8_t *row);
};

png_input::png_input(FILE *file, const std::string &name, const rgb_color *background)
    : s_(new state) {
  s_->file = file;
  s_->name = name;
  s_->has_background = background != nullptr;
  if (background != nullptr) s_->background = *background;
  s_->failure.warnings = &s_->warnings;
}

png_input::~png_input() {
  if (s_->png != nullptr) png_destroy_read_struct(&s_->png, &s_->info, nullptr);
}

void png_input::start() {
  state &s = *s_;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.failure, on_png_error, on_png_warning);
  if (s.png == nullptr) throw file_error(s.name, "out of memory");
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) throw file_error(s.name, "out of memory");
  // Written inside the guarded lambda and read after it, so they live on start's own frame, which
  // the jump does not cross.
  png_uint_32 width = 0, height = 0;
  int depth = 0, color_type = 0, interlace = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_length = 0;
  png_uint_32 x_ppm = 0, y_ppm = 0;
  int unit = 0;
  png_charp profile_name = nullptr;
  int compression = 0;
  bool ok = guarded(s.failure, [&] {
    png_init_io(s.png, s.file);
    png_read_info(s.png, s.info);
    png_get_IHDR(s.png, s.info, &width, &height, &depth, &color_type, &interlace, nullptr,
                 nullptr);
    if (png_get_iCCP(s.png, s.info, &profile_name, &compression, &profile, &profile_length) == 0)
      profile_length = 0;
    if (png_get_pHYs(s.png, s.info, &x_ppm, &y_ppm, &unit) == 0) unit = -1;
    // Palettes to RGB, gray below 8 bits to 8, a transparent colour to alpha.
    png_set_expand(s.png);
    // libpng reports the number of passes, more than one only for an interlaced image.
    s.interlaced = png_set_interlace_handling(s.png) > 1;
    png_read_update_info(s.png, s.info);
    s.channels = png_get_channels(s.png, s.info);
    s.depth = png_get_bit_depth(s.png, s.info);
  });
  if (!ok) s.fail();
  s.width = width;
  s.height = height;
  if (profile_length > 0) s.icc.assign(profile, profile + profile_length);
  // 2835 pixels per metre gives (2835 * 254 + 5000) / 10000 = 72 dpi; anything above 65535 is
  // clamped to fit the 16-bit density.
  if (unit == PNG_RESOLUTION_METER && x_ppm > 0 && y_ppm > 0) {
    // Pixels per metre to pixels per inch, rounded.
    auto per_inch = [](png_uint_32 v) {
      uint64_t dpi = (uint64_t{v} * 254 + 5000) / 10000;
      return static_cast<uint16_t>(dpi > 65535 ? 65535 : dpi);
    };
    s.density_unit = 1;
    s.x_density = per_inch(x_ppm);
    s.y_density = per_inch(y_ppm);
  }
  bool color = s.channels >= 3;
  bool alpha = s.channels == 2 || s.channels == 4;
  bool gray_background = s.background.r == s.background.g && s.background.g == s.background.b;
  // Gray with alpha stays one component under a gray background, since compositing keeps the
  // channels equal; a coloured background turns it into RGB so the colour shows.
  s.components = color || (alpha && s.has_background && !gray_background) ? 3 : 1;
  // Dropping the alpha of 8-bit RGBA is the library's work: no conversion.
  s.rgba = s.channels == 4 && s.depth == 8 && !s.has_background;
  // In this case convert passes rows through untouched, four bytes per pixel.
  if (s.rgba) s.components = 4;
}

uint32_t png_input::width() const { return s_->width; }
uint32_t png_input::height() const { return s_->height; }
int png_input::components() const { return s_->components; }
bool png_input::rgba() const { return s_->rgba; }
const std::vector<uint8_t> &png_input::icc_profile() const { return s_->icc; }

void png_input::density(int *unit, uint16_t *x, uint16_t *y) const {
  *unit = s_->density_unit;
  *x = s_->x_density;
  *y = s_->y_density;
}

// One row of libpng's samples (8 or 16 bits, big-endian) to 8-bit gray or
// RGB: alpha composited on the background or dropped, 16-bit values scaled
// by 255/65535 with rounding.
const uint8_t *png_input::state::convert(const uint8_t *row) {
  if (rgba) {
    // Only the warning needs the alpha bytes.
    for (uint32_t x = 0; x < width && !transparent; x++) transparent = row[size_t{x} * 4 + 3] != 255;
    return row;
  }
  const uint64_t max = depth == 16 ? 65535 : 255;
  const int color_channels = channels >= 3 ? 3 : 1;
  const bool alpha = channels == 2 || channels == 4;
  // max / 255 maps an 8-bit background to 16 bits: 255 * 257 = 65535.
  const uint64_t back[3] = {background.r * (max / 255), background.g * (max / 255),
                            background.b * (max / 255)};
  out.resize(size_t{width} * static_cast<size_t>(components));
  uint8_t *o = out.data();
  for (uint32_t x = 0; x < width; x++) {
    uint64_t v[4];
    for (int c = 0; c < channels; c++) {
      const uint8_t *p = row + (size_t{x} * static_cast<size_t>(channels) + static_cast<size_t>(c)) * (depth / 8);
      // 16-bit samples are big-endian.
      v[c] = depth == 16 ? uint64_t{p[0]} << 8 | p[1] : p[0];
    }
    // Without alpha, a counts as fully opaque, so neither compositing nor the transparent flag is
    // triggered.
    uint64_t a = alpha ? v[channels - 1] : max;
    if (a != max) transparent = true;
    // 8-bit value 200 at alpha 128 over background 255 gives (200 * 128 + 255 * 127 + 127) / 255 =
    // 227; at 16 bits the result is then scaled, 65535 giving (65535 * 255 + 32767) / 65535 = 255.
    for (int c = 0; c < components; c++) {
      // Gray under a colour background reads v[0] for all three outputs and composites it against
      // each background channel.
      uint64_t value = v[color_channels == 3 ? c : 0];
      if (alpha && has_background)
        value = (value * a + back[c] * (max - a) + max / 2) / max;
      *o++ = static_cast<uint8_t>(depth == 16 ? (value * 255 + 32767) / 65535 : value);
    }
  }
  return out.data();
}

// Rows come top to bottom and null after the last; the pointer refers to storage in state that a
// later call may overwrite.
const uint8_t *png_input::next_row() {
  state &s = *s_;
  if (s.next >= s.height) return nullptr;
  if (s.interlaced) {
    // Interlaced rows arrive in passes: the image is read whole first.
    if (s.next == 0) {
      // Allocated and filled once, on the first call, for the whole image.
      s.raw.resize(s.raw_row_bytes() * s.height);
      std::vector<png_bytep> rows(s.height);
      for (uint32_t y = 0; y < s.height; y++) rows[y] = s.raw.data() + s.raw_row_bytes() * y;
      png_bytepp row_pointers = rows.data();
      if (!guarded(s.failure, [&] { png_read_image(s.png, row_pointers); })) s.fail();
    }
    const uint8_t *row = s.convert(s.raw.data() + s.raw_row_bytes() * s.next);
    s.next++;
    return row;
  } else {
    s.raw.resize(s.raw_row_bytes());
    png_bytep row = s.raw.data();
    if (!guarded(s.failure, [&] { png_read_row(s.png, row, nullptr); })) s.fail();
    const uint8_t *converted = s.convert(row);
    s.next++;
    return converted;
  }
}

// Reads what follows the image data, then returns the collected warnings one per line prefixed
// "PNG: ", plus a notice when a non-opaque pixel lost its alpha because no background was given.
std::vector<std::string> png_input::finish() {
  state &s = *s_;
  if (!guarded(s.failure, [&] { png_read_end(s.png, nullptr); })) s.fail();
  std::vector<std::string> said;
  for (size_t start = 0, end; (end = s.warnings.find('\n', start)) != std::string::npos;
       start = end + 1)
    said.push_back("PNG: " + s.warnings.substr(start, end - start));
  if (s.transparent && !s.has_background)
    said.push_back("the alpha channel was dropped and transparent pixels show their hidden "
                   "colour (composite them with --background COLOR)");
  return said;
}

// ---- Output ----

struct png_output::state {
  FILE *file;
  std::string name;
  png_failure failure{};
  png_structp png = nullptr;
  png_infop info = nullptr;

  [[noreturn]] void fail() { throw file_error(name, std::string("PNG: ") + failure.message); }
};

png_output::png_output(FILE *file, const std::string &name) : s_(new state) {
  s_->file = file;
  s_->name = name;
}

png_output::~png_output() {
  if (s_->png != nullptr) png_destroy_write_struct(&s_->png, &s_->info);
}

void png_output::start(uint32_t width, uint32_t height, int components,
                       const uint8_t *const *palette, int colors,
                       const std::vector<uint8_t> &icc_profile, int density_unit,
                       uint16_t x_density, uint16_t y_density) {
  state &s = *s_;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.failure, on_png_error, nullptr);
  if (s.png == nullptr) throw file_error(s.name, "out of memory");
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) throw file_error(s.name, "out of memory");
  png_color entries[256];
  // At most 256 entries are used; palette holds one array per channel, and with components other
  // than 3 the single array fills all three.
  int entry_count = palette != nullptr ? std::min(colors, 256) : 0;
  for (int i = 0; i < entry_count; i++) {
    entries[i].red = palette[0][i];
    entries[i].green = components == 3 ? palette[1][i] : palette[0][i];
    entries[i].blue = components == 3 ? palette[2][i] : palette[0][i];
  }
  // A palette decides the colour type over components.
  int color_type = palette != nullptr ? PNG_COLOR_TYPE_PALETTE
                   : components == 3  ? PNG_COLOR_TYPE_RGB
                                      : PNG_COLOR_TYPE_GRAY;
  png_uint_32 x_ppm = 0, y_ppm = 0;
  // Unit 1 is per inch, 2 per centimetre: 72 dpi gives (72 * 10000 + 127) / 254 = 2835 pixels per
  // metre, and 28 per cm gives 2800.
  if (density_unit == 1) {
    x_ppm = static_cast<png_uint_32>((uint64_t{x_density} * 10000 + 127) / 254);
    y_ppm = static_cast<png_uint_32>((uint64_t{y_density} * 10000 + 127) / 254);
  } else if (density_unit == 2) {
    x_ppm = png_uint_32{x_density} * 100;
    y_ppm = png_uint_32{y_density} * 100;
  }
  // Taken before the guarded call so only plain pointers and counts are used on the far side of a
  // jump.
  const uint8_t *profile = icc_profile.data();
  png_uint_32 profile_length = static_cast<png_uint_32>(icc_profile.size());
  bool ok = guarded(s.failure, [&] {
    png_init_io(s.png, s.file);
    // A profile libpng finds questionable is left out with a warning.
    png_set_benign_errors(s.png, 1);
    // Always 8 bits per sample and not interlaced, so each write_row gets one row of width *
    // components bytes, or width palette indices.
    png_set_IHDR(s.png, s.info, width, height, 8, color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (entry_count > 0) png_set_PLTE(s.png, s.info, entries, entry_count);
    if (profile_length > 0)
      png_set_iCCP(s.png, s.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, profile,
                   profile_length);
    if (x_ppm > 0 && y_ppm > 0) png_set_pHYs(s.png, s.info, x_ppm, y_ppm, PNG_RESOLUTION_METER);
    png_write_info(s.png, s.info);
  });
  if (!ok) s.fail();
}

void png_output::write_row(const uint8_t *row) {
  state &s = *s_;
  // libpng's row parameter is not const, so the cast only matches the call's type.
  png_bytep bytes = const_cast<png_bytep>(row);
  if (!guarded(s.failure, [&] { png_write_row(s.png, bytes); })) s.fail();
}

void png_output::finish() {
  state &s = *s_;
  if (!guarded(s.failure, [&] { png_write_end(s.png, nullptr); })) s.fail();
}

#else  // without libpng

std::string png_library() { return ""; }

// Both stub constructors call this, so without libpng no png_input or png_output is ever
// constructed and the other stubs are not reached through one.
void require_png(const std::string &name, bool output) {
  throw file_error(name, std::string("PNG ") + (output ? "output" : "input") +
                             " is not built into this tessera (libpng was missing when it was "
                             "built)");
}

struct png_input::state {};
png_input::png_input(FILE *, const std::string &name, const rgb_color *) { require_png(name, false); }
png_input::~png_input() = default;
void png_input::start() {}
uint32_t png_input::width() const { return 0; }
uint32_t png_input::height() const { return 0; }
int png_input::components() const { return 0; }
bool png_input::rgba() const { return false; }
const std::vector<uint8_t> &png_input::icc_profile() const {
  static const std::vector<uint8_t> none;
  return none;
}
void png_input::density(int *unit, uint16_t *x, uint16_t *y) const { *unit = *x = *y = 0; }
const uint8_t *png_input::next_row() { return nullptr; }
std::vector<std::string> png_input::finish() { return {}; }

struct png_output::state {};
png_output::png_output(FILE *, const std::string &name) { require_png(name, true); }
png_output::~png_output() = default;
void png_output::start(uint32_t, uint32_t, int, const uint8_t *const *, int,
                       const std::vector<uint8_t> &, int, uint16_t, uint16_t) {}
void png_output::write_row(const uint8_t *) {}
void png_output::finish() {}

#endif

}  // namespace tool
