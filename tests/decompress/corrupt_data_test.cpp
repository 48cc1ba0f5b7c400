// Corrupt and truncated datastreams, each made from a valid file by one
// mutation: every one must end in its warning or fatal error, the same
// whether the bytes arrive at once, one per suspension or from a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/jpeg_builder.h"

using namespace testing_support;

namespace {

using bytes = std::vector<uint8_t>;

size_t at(const bytes &b, int code, int nth = 0) {
  // find_marker signals a missing marker with a negative value. The throw stops a case from using
  // that as an offset.
  long p = find_marker(b, code, nth);
  if (p < 0) throw std::logic_error("marker not found");
  return static_cast<size_t>(p);
}

size_t segment_end(const bytes &b, size_t marker) {
  // The segment ends at the marker's offset plus 2 marker bytes plus the big-endian length, which
  // counts its own two bytes. A marker at 100 with length 0x0011 ends at 119.
  return marker + 2 + ((size_t{b[marker + 2]} << 8) | b[marker + 3]);
}

// These helpers take the stream by value, so every case mutates its own copy and the base streams
// stay intact.
bytes cut_at(bytes b, size_t n) {
  b.resize(n);
  return b;
}

bytes insert_at(bytes b, size_t pos, const bytes &what) {
  b.insert(b.begin() + static_cast<long>(pos), what.begin(), what.end());
  return b;
}

bytes set_byte(bytes b, size_t pos, uint8_t v) {
  b[pos] = v;
  return b;
}

bytes replace_first(bytes b, int code, const bytes &with, int nth = 0) {
  if (!replace_segment(b, code, with, nth)) throw std::logic_error("no segment");
  return b;
}

bytes remove_all(bytes b, int code) {
  // Segments are removed one at a time until replace_segment finds no more.
  while (replace_segment(b, code, {})) {
  }
  return b;
}

struct corrupt_case {
  const char *name;
  std::function<bytes()> make;
  int error;                   // expected fatal error, 0 for none
  std::vector<int> warnings;   // warnings that must appear
  bool truncated = false;      // a file source adds warning 120
  const coef_image *intact = nullptr;  // coefficients that must survive
};

TEST(CorruptData, EveryMutationEndsInItsMessage) {
  // This is static, so the intact pointers in the cases stay valid for the whole test.
  static const coef_image img = make_ycc420(50, 35, 21);
  build_options restarts;
  // The restart interval gives seq the RST markers that the restart cases damage.
  restarts.restart_interval = 2;
  build_options optimized;
  optimized.optimize = true;
  const bytes seq = build_sequential(img, restarts);
  const bytes prog = build_progressive(img, standard_progression(3), optimized);
  // seq_plain has no restarts. The "restart marker where none is due" and "extra scan" cases need
  // that.
  const bytes seq_plain = build_sequential(img);

  // These offsets are taken in seq only; cases that mutate prog or seq_plain look up their own
  // offsets.
  const size_t sos = at(seq, 0xDA);
  const size_t data = segment_end(seq, sos);
  const std::vector<size_t> rst = find_restart_markers(seq);
  const size_t sof = at(seq, 0xC0);
  const size_t dqt = at(seq, 0xDB);
  const size_t dht = at(seq, 0xC4);

  std::vector<component_spec> eleven;
  for (int i = 1; i <= 11; i++) eleven.push_back({i, 1, 1, 0, 0, 0});
  byte_writer huge_dht;
  {
    // Byte 0x10 selects the table, then sixteen counts of 17 declare 272 codes, more than 256.
    // Exactly 272 values follow, so the segment length matches the counts.
    bytes p = {0x10};
    for (int l = 0; l < 16; l++) p.push_back(17);
    for (int i = 0; i < 272; i++) p.push_back(static_cast<uint8_t>(i));
    huge_dht.segment(0xC4, p);
  }

  const std::vector<corrupt_case> cases = {
      // Truncation.
      {"cut after the APP0", [&] { return cut_at(seq, dqt); }, 51, {}, true},
      {"cut inside a DQT", [&] { return cut_at(seq, dqt + 30); }, 51, {}, true},
      {"cut inside the SOF", [&] { return cut_at(seq, sof + 9); }, 11, {}, true},
      {"cut inside a DHT", [&] { return cut_at(seq, dht + 12); }, 8, {}, true},
      {"cut inside the SOS", [&] { return cut_at(seq, sos + 7); }, 5, {}, true},
      {"cut in sequential data", [&] { return cut_at(seq, (data + seq.size()) / 2); }, 0, {117},
       true},
      {"cut in progressive data", [&] { return cut_at(prog, prog.size() * 2 / 3); }, 0, {117},
       true},
      {"cut before the EOI", [&] { return cut_at(seq, seq.size() - 2); }, 0, {}, true, &img},
      // Garbage.
      {"garbage between markers", [&] { return insert_at(seq, dqt, {0x00, 0x45, 0x99}); }, 0,
       {116}, false, &img},
      {"garbage between scans",
       [&] { return insert_at(prog, at(prog, 0xDA, 3), {1, 2, 3, 4}); }, 0, {116}, false, &img},
      {"bad Huffman codes",
       [&] {
         bytes b = seq;
         bytes ones = {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
         // Six bytes of entropy data are overwritten with the stuffed pair FF 00, which decodes as
         // a run of one bits.
         std::copy(ones.begin(), ones.end(), b.begin() + static_cast<long>(data));
         return b;
       },
       0, {118}},
      // Restarts.
      {"restart marker missing",
       [&] {
         bytes b = seq;
         // The two bytes of the fourth restart marker are erased.
         b.erase(b.begin() + static_cast<long>(rst[3]), b.begin() + static_cast<long>(rst[3] + 2));
         return b;
       },
       0, {116, 121, 117}},
      {"restart marker misnumbered", [&] { return set_byte(seq, rst[2] + 1, 0xD6); }, 0, {121},
       false, &img},
      {"restart marker where none is due",
       [&] { return insert_at(seq_plain, segment_end(seq_plain, at(seq_plain, 0xDA)) + 5, {0xFF, 0xD0}); },
       0, {117}},
      // Progression.
      {"Ah 2 with Al 0",
       [&] {
         size_t s = at(prog, 0xDA, 4);  // the second luma band
         // In a single-component SOS header the Ah/Al byte is at offset 9. Writing 0x20 sets Ah 2
         // and Al 0.
         return set_byte(prog, s + 9, 0x20);
       },
       16, {}},
      {"first band sent as a refinement",
       [&] { return set_byte(prog, at(prog, 0xDA, 1) + 9, 0x10); }, 0, {115}},
      // Structure.
      {"SOS before SOF",
       [&] {
         bytes b = seq;
         // The SOF segment is cut out and put back after the first SOS header, so the scan header
         // arrives before any frame.
         bytes frame(b.begin() + static_cast<long>(sof), b.begin() + static_cast<long>(segment_end(b, sof)));
         b.erase(b.begin() + static_cast<long>(sof), b.begin() + static_cast<long>(segment_end(b, sof)));
         size_t s = at(b, 0xDA);
         return insert_at(b, segment_end(b, s), frame);
       },
       62, {}},
      {"two SOI markers", [&] { return insert_at(seq, 2, {0xFF, 0xD8}); }, 61, {}},
      {"two SOF markers",
       [&] { return insert_at(seq, sof, bytes(seq.begin() + static_cast<long>(sof), seq.begin() + static_cast<long>(segment_end(seq, sof)))); },
       58, {}},
      {"lossless SOF", [&] { return set_byte(seq, sof + 1, 0xC3); }, 60, {}},
      {"hierarchical SOF", [&] { return set_byte(seq, sof + 1, 0xC5); }, 60, {}},
      {"arithmetic SOF", [&] { return set_byte(seq, sof + 1, 0xC9); }, 1, {}},
      {"reserved marker", [&] { return insert_at(seq, dqt, {0xFF, 0xF0, 0x00, 0x02}); }, 68, {}},
      {"zero height", [&] { return set_byte(set_byte(seq, sof + 5, 0), sof + 6, 0); }, 32, {}},
      {"zero width", [&] { return set_byte(set_byte(seq, sof + 7, 0), sof + 8, 0); }, 32, {}},
      {"no components",
       [&] { return replace_first(seq, 0xC0, byte_writer().segment(0xC0, {8, 0, 8, 0, 8, 0}).bytes); },
       32, {}},
      {"65501 pixels high", [&] { return set_byte(set_byte(seq, sof + 5, 0xFF), sof + 6, 0xDD); },
       41, {}},
      {"11 components",
       [&] { return replace_first(seq, 0xC0, byte_writer().sof(0xC0, 50, 35, eleven).bytes); }, 26,
       {}},
      {"12-bit precision", [&] { return set_byte(seq, sof + 4, 12); }, 15, {}},
      {"sampling factor 0", [&] { return set_byte(seq, sof + 11, 0x20); }, 18, {}},
      {"SOF length wrong", [&] { return set_byte(seq, sof + 3, 18); }, 11, {}},
      {"SOS names an unknown component", [&] { return set_byte(seq, sos + 5, 9); }, 5, {}},
      {"SOS names a component twice", [&] { return set_byte(seq, sos + 7, 1); }, 5, {}},
      {"SOS with five components", [&] { return set_byte(seq, sos + 4, 5); }, 11, {}},
      {"missing SOS", [&] { return cut_at(seq, sos); }, 59, {}, true},
      {"extra scan in a single-scan image",
       [&] {
         size_t s = at(seq_plain, 0xDA);
         // Everything from the SOS up to the EOI is copied and inserted again before the EOI, so
         // the scan appears twice.
         bytes scan(seq_plain.begin() + static_cast<long>(s), seq_plain.end() - 2);
         return insert_at(seq_plain, seq_plain.size() - 2, scan);
       },
       35, {}},
      // Tables.
      {"DHT counts over 256", [&] { return replace_first(seq, 0xC4, huge_dht.bytes); }, 8, {}},
      {"DHT counts beyond the segment", [&] { return set_byte(seq, dht + 20, 0xF0); }, 8, {}},
      {"DHT index 4", [&] { return set_byte(seq, dht + 4, 0x04); }, 30, {}},
      {"DQT index 5", [&] { return set_byte(seq, dqt + 4, 0x05); }, 31, {}},
      {"DQT length wrong", [&] { return set_byte(seq, dqt + 3, 66); }, 11, {}},
      {"DRI length wrong", [&] { return set_byte(seq, at(seq, 0xDD) + 3, 5); }, 11, {}},
      {"no Huffman tables", [&] { return remove_all(seq, 0xC4); }, 50, {}},
      {"no quantization tables", [&] { return remove_all(seq, 0xDB); }, 52, {}},
      {"APP1 of length 1", [&] { return insert_at(seq, dqt, {0xFF, 0xE1, 0x00, 0x01}); }, 11, {}},
      {"not a JPEG file", [&] { return set_byte(seq, 1, 0xD9); }, 53, {}},
  };

  for (const corrupt_case &c : cases) {
    // Each stream is built once and fed in all three ways, and every feed must give the same
    // outcome.
    bytes jpeg = c.make();
    for (feed how : {feed::whole, feed::one_byte_suspending, feed::stdio_file}) {
      SCOPED_TRACE(std::string(c.name) + ", feed " + std::to_string(static_cast<int>(how)));
      read_result r = read_coefficients(jpeg, how);
      EXPECT_EQ(r.error, c.error) << r.error_text;
      for (int w : c.warnings)
        EXPECT_NE(std::find(r.warnings.begin(), r.warnings.end(), w), r.warnings.end()) << w;
      // Warning 120 must appear exactly when a truncated stream is read from a file source.
      bool eof_warning = std::find(r.warnings.begin(), r.warnings.end(), 120) != r.warnings.end();
      EXPECT_EQ(eof_warning, c.truncated && how == feed::stdio_file);
      // Coefficients are compared only for cases that name an image and only when no fatal error
      // occurred.
      if (c.intact != nullptr && r.error == 0) {
        std::string where;
        EXPECT_TRUE(same_coefficients(r.planes, *c.intact, true, &where)) << where;
      }
    }
  }
}

}  // namespace
