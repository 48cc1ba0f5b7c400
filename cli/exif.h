// Exif metadata: the few fields the tool shows or keeps consistent, read
// from and patched in an APP1 segment's data ("Exif\0\0" and a TIFF
// structure). Every offset and count taken from the data is checked against
// its size; anything out of bounds reads as absent and is never written.
#ifndef TESSERA_CLI_EXIF_H
#define TESSERA_CLI_EXIF_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tool {

struct exif_fields {
  bool valid = false;      // a readable TIFF structure after the identifier
  int orientation = 0;     // 1..8; 0: absent or out of range
  std::string make, model, date;  // printable ASCII only, trimmed
  uint32_t pixel_width = 0, pixel_height = 0;  // 0: absent
  bool thumbnail = false;  // a second image directory (the thumbnail) is present
};

// True when an APP1 segment's data starts with the Exif identifier.
bool is_exif(const uint8_t *data, size_t size);

exif_fields read_exif(const uint8_t *data, size_t size);

// After the pixels were turned: the Orientation tag (where present) becomes
// 1, the pixel dimensions (where present) become width x height, and the
// thumbnail, which still shows the old orientation, is unlinked (its bytes
// stay, unreferenced). The size of the data does not change.
void reset_exif_orientation(uint8_t *data, size_t size, uint32_t width, uint32_t height);

// What the orientation asks of a viewer, in the tool's words ("rotate 90
// to view").
const char *orientation_name(int orientation);
// The transform (a transform_code) that turns the stored picture upright.
int orientation_transform(int orientation);

}  // namespace tool

#endif
