// Reading and patching the Exif fields the tool cares about. The TIFF
// structure: a byte-order mark ("II" little-endian, "MM" big-endian), 42,
// the offset of the first image directory (IFD0); each directory is a count
// of 12-byte entries (tag, type, count, value or offset of the value) and
// the offset of the next directory (IFD1, the thumbnail's). Offsets count
// from the byte-order mark. Only IFD0, the Exif directory it points to and
// the link to IFD1 are visited, so no chain of offsets can loop.
#include "exif.h"

#include <cstring>

#include "tessera/jpeg.h"

namespace tool {
namespace {

constexpr uint8_t IDENTIFIER[6] = {'E', 'x', 'i', 'f', 0, 0};

constexpr uint16_t TAG_MAKE = 0x010F;
constexpr uint16_t TAG_MODEL = 0x0110;
constexpr uint16_t TAG_ORIENTATION = 0x0112;
constexpr uint16_t TAG_DATE_TIME = 0x0132;
constexpr uint16_t TAG_EXIF_IFD = 0x8769;
constexpr uint16_t TAG_DATE_TIME_ORIGINAL = 0x9003;
constexpr uint16_t TAG_PIXEL_X = 0xA002;
constexpr uint16_t TAG_PIXEL_Y = 0xA003;
constexpr uint16_t TAG_THUMBNAIL_START = 0x0201;
constexpr uint16_t TAG_THUMBNAIL_LENGTH = 0x0202;

constexpr uint16_t TYPE_ASCII = 2;
constexpr uint16_t TYPE_SHORT = 3;
constexpr uint16_t TYPE_LONG = 4;

// The TIFF structure: bytes after the identifier, with checked access.
class tiff {
 public:
  tiff(uint8_t *data, size_t size) : data_(data), size_(size) {
    if (size_ < 8) return;
    if (data_[0] == 'I' && data_[1] == 'I') little_ = true;
    else if (data_[0] == 'M' && data_[1] == 'M') little_ = false;
    else return;
    valid_ = get16(2) == 42;
  }
  bool valid() const { return valid_; }
  bool fits(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  uint32_t get16(size_t at) const {
    if (!fits(at, 2)) return 0;
    return little_ ? data_[at] | data_[at + 1] << 8 : data_[at] << 8 | data_[at + 1];
  }
  uint32_t get32(size_t at) const {
    if (!fits(at, 4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t{data_[at + (little_ ? i : 3 - i)]} << (8 * i);
    return v;
  }
  void put16(size_t at, uint32_t v) {
    if (!fits(at, 2)) return;
    data_[at + (little_ ? 0 : 1)] = static_cast<uint8_t>(v);
    data_[at + (little_ ? 1 : 0)] = static_cast<uint8_t>(v >> 8);
  }
  void put32(size_t at, uint32_t v) {
    if (!fits(at, 4)) return;
    for (int i = 0; i < 4; i++) data_[at + (little_ ? i : 3 - i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  const uint8_t *bytes(size_t at) const { return data_ + at; }

  // The entries of the directory at `offset`: calls fn(entry offset, tag)
  // for each entry that lies inside the data; returns the offset of the
  // next-directory link, or 0 when the directory does not fit.
  template <typename Fn>
  size_t directory(uint32_t offset, Fn fn) const {
    if (offset < 8 || !fits(offset, 2)) return 0;
    uint32_t count = get16(offset);
    if (!fits(offset + 2, uint64_t{count} * 12 + 4)) return 0;
    for (uint32_t i = 0; i < count; i++) {
      size_t entry = offset + 2 + size_t{i} * 12;
      fn(entry, static_cast<uint16_t>(get16(entry)));
    }
    return offset + 2 + size_t{count} * 12;
  }

  // A SHORT or LONG entry's single value; false for other shapes.
  bool number(size_t entry, uint32_t *value) const {
    uint32_t type = get16(entry + 2), count = get32(entry + 4);
    if (count != 1) return false;
    if (type == TYPE_SHORT) *value = get16(entry + 8);
    else if (type == TYPE_LONG) *value = get32(entry + 8);
    else return false;
    return true;
  }
  void set_number(size_t entry, uint32_t value) {
    uint32_t type = get16(entry + 2);
    if (get32(entry + 4) != 1) return;
    if (type == TYPE_SHORT && value <= 0xFFFF) put16(entry + 8, value);
    else if (type == TYPE_LONG) put32(entry + 8, value);
  }

  // An ASCII entry's text: printable characters up to the first NUL,
  // trailing spaces dropped.
  std::string text(size_t entry) const {
    if (get16(entry + 2) != TYPE_ASCII) return "";
    uint32_t count = get32(entry + 4);
    size_t at = count <= 4 ? entry + 8 : get32(entry + 8);
    if (!fits(at, count)) return "";
    std::string out;
    for (uint32_t i = 0; i < count && i < 200; i++) {
      uint8_t c = data_[at + i];
      if (c == 0) break;
      out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

 private:
  uint8_t *data_;
  size_t size_;
  bool little_ = true;
  bool valid_ = false;
};

}  // namespace

bool is_exif(const uint8_t *data, size_t size) {
  return size >= sizeof IDENTIFIER && std::memcmp(data, IDENTIFIER, sizeof IDENTIFIER) == 0;
}

exif_fields read_exif(const uint8_t *data, size_t size) {
  exif_fields f;
  if (!is_exif(data, size)) return f;
  // Read only: the class writes nowhere unless asked to.
  tiff t(const_cast<uint8_t *>(data) + sizeof IDENTIFIER, size - sizeof IDENTIFIER);
  if (!t.valid()) return f;
  uint32_t ifd0 = t.get32(4);
  uint32_t exif_ifd = 0;
  size_t link = t.directory(ifd0, [&](size_t entry, uint16_t tag) {
    uint32_t v = 0;
    if (tag == TAG_ORIENTATION && t.number(entry, &v) && v >= 1 && v <= 8)
      f.orientation = static_cast<int>(v);
    else if (tag == TAG_MAKE) f.make = t.text(entry);
    else if (tag == TAG_MODEL) f.model = t.text(entry);
    else if (tag == TAG_DATE_TIME && f.date.empty()) f.date = t.text(entry);
    else if (tag == TAG_EXIF_IFD && t.number(entry, &v)) exif_ifd = v;
  });
  if (link == 0) return f;
  f.valid = true;
  f.thumbnail = t.get32(link) != 0;
  if (exif_ifd != 0 && exif_ifd != ifd0) {
    t.directory(exif_ifd, [&](size_t entry, uint16_t tag) {
      uint32_t v = 0;
      if (tag == TAG_DATE_TIME_ORIGINAL) {
        std::string original = t.text(entry);
        if (!original.empty()) f.date = original;
      } else if (tag == TAG_PIXEL_X && t.number(entry, &v)) {
        f.pixel_width = v;
      } else if (tag == TAG_PIXEL_Y && t.number(entry, &v)) {
        f.pixel_height = v;
      }
    });
  }
  return f;
}

void reset_exif_orientation(uint8_t *data, size_t size, uint32_t width, uint32_t height,
                            bool thumbnail_turned) {
  if (!is_exif(data, size)) return;
  tiff t(data + sizeof IDENTIFIER, size - sizeof IDENTIFIER);
  if (!t.valid()) return;
  uint32_t ifd0 = t.get32(4);
  uint32_t exif_ifd = 0;
  size_t link = t.directory(ifd0, [&](size_t entry, uint16_t tag) {
    uint32_t v = 0;
    if (tag == TAG_ORIENTATION) t.set_number(entry, 1);
    else if (tag == TAG_EXIF_IFD && t.number(entry, &v)) exif_ifd = v;
  });
  if (link == 0) return;
  if (!thumbnail_turned) t.put32(link, 0);
  if (exif_ifd == 0 || exif_ifd == ifd0) return;
  t.directory(exif_ifd, [&](size_t entry, uint16_t tag) {
    if (tag == TAG_PIXEL_X) t.set_number(entry, width);
    else if (tag == TAG_PIXEL_Y) t.set_number(entry, height);
  });
}

namespace {

// The thumbnail's start and length entries in the thumbnail directory, and
// their values; false when either is missing.
bool thumbnail_entries(const tiff &t, size_t *length_entry, uint32_t *start, uint32_t *length) {
  uint32_t ifd0 = t.get32(4);
  size_t link = t.directory(ifd0, [](size_t, uint16_t) {});
  if (link == 0) return false;
  uint32_t ifd1 = t.get32(link);
  if (ifd1 == 0 || ifd1 == ifd0) return false;
  bool has_start = false;
  *length_entry = 0;
  t.directory(ifd1, [&](size_t entry, uint16_t tag) {
    if (tag == TAG_THUMBNAIL_START && t.number(entry, start)) has_start = true;
    if (tag == TAG_THUMBNAIL_LENGTH && t.number(entry, length)) *length_entry = entry;
  });
  return has_start && *length_entry != 0;
}

}  // namespace

bool exif_thumbnail(const uint8_t *data, size_t size, size_t *start, size_t *length) {
  if (!is_exif(data, size)) return false;
  tiff t(const_cast<uint8_t *>(data) + sizeof IDENTIFIER, size - sizeof IDENTIFIER);
  size_t length_entry = 0;
  uint32_t at = 0, bytes = 0;
  if (!t.valid() || !thumbnail_entries(t, &length_entry, &at, &bytes) || bytes == 0 ||
      !t.fits(at, bytes))
    return false;
  *start = sizeof IDENTIFIER + at;
  *length = bytes;
  return true;
}

std::vector<uint8_t> replace_exif_thumbnail(const uint8_t *data, size_t size,
                                            const std::vector<uint8_t> &thumbnail) {
  size_t start = 0, length = 0;
  if (!exif_thumbnail(data, size, &start, &length) || start + length != size) return {};
  std::vector<uint8_t> out(data, data + start);
  out.insert(out.end(), thumbnail.begin(), thumbnail.end());
  tiff t(out.data() + sizeof IDENTIFIER, out.size() - sizeof IDENTIFIER);
  size_t length_entry = 0;
  uint32_t at = 0, bytes = 0;
  // The directories lie before the thumbnail, so they are whole in the new data.
  if (!thumbnail_entries(t, &length_entry, &at, &bytes)) return {};
  t.set_number(length_entry, static_cast<uint32_t>(thumbnail.size()));
  uint32_t written = 0;
  if (!t.number(length_entry, &written) || written != thumbnail.size()) return {};
  return out;
}

const char *orientation_name(int orientation) {
  switch (orientation) {
    case 1: return "upright";
    case 2: return "flip horizontal to view";
    case 3: return "rotate 180 to view";
    case 4: return "flip vertical to view";
    case 5: return "transpose to view";
    case 6: return "rotate 90 to view";
    case 7: return "transverse to view";
    case 8: return "rotate 270 to view";
    default: return "unknown";
  }
}

int orientation_transform(int orientation) {
  static const int codes[] = {TRANSFORM_NONE,       TRANSFORM_NONE,      TRANSFORM_FLIP_H,
                              TRANSFORM_ROT_180,    TRANSFORM_FLIP_V,    TRANSFORM_TRANSPOSE,
                              TRANSFORM_ROT_90,     TRANSFORM_TRANSVERSE, TRANSFORM_ROT_270};
  return orientation >= 1 && orientation <= 8 ? codes[orientation] : TRANSFORM_NONE;
}

}  // namespace tool
