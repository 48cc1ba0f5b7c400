// Exif metadata: the few fields the tool shows or keeps consistent, read
// from and patched in an APP1 segment's data ("Exif\0\0" and a TIFF
// structure). Every offset and count taken from the data is checked against
// its size; anything out of bounds reads as absent and is never written.
#ifndef TESSERA_CLI_EXIF_H
#define TESSERA_CLI_EXIF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
// 1 and the pixel dimensions (where present) become width x height. Unless
// the thumbnail was turned as well, it is unlinked (its bytes stay,
// unreferenced). The size of the data does not change.
void reset_exif_orientation(uint8_t *data, size_t size, uint32_t width, uint32_t height,
                            bool thumbnail_turned);

// The thumbnail (a JPEG file inside the data, named by the thumbnail
// directory): where it starts in the data and how long it is; false when
// there is none or it does not lie inside the data.
bool exif_thumbnail(const uint8_t *data, size_t size, size_t *start, size_t *length);
// The data with its thumbnail replaced, which is possible when the
// thumbnail is the last thing in the data (as cameras write it); empty when
// it is not.
std::vector<uint8_t> replace_exif_thumbnail(const uint8_t *data, size_t size,
                                            const std::vector<uint8_t> &thumbnail);

// What the orientation asks of a viewer, in the tool's words ("rotate 90
// to view").
const char *orientation_name(int orientation);
// The transform (a transform_code) that turns the stored picture upright.
int orientation_transform(int orientation);

}  // namespace tool

#endif
