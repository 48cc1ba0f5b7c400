// Parsers for the text a command-line compressor takes: quantization-table
// files, scan-script files, and the quantization-slot and sampling-factor
// option strings. Bad input is reported by one line on stderr and a false
// result; the caller decides what to do.
#include "adapters/table_parsers.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "adapters/adapter_io.h"
#include "frame/internal.h"

using namespace tessera;

namespace {

constexpr int MAX_SCANS = 100;

// Skips whitespace, then reads an unsigned decimal number. *terminator gets
// the character that ended it (consumed), or the first significant
// character when there is no number. Long digit runs saturate.
bool read_text_integer(FILE *file, uint32_t *result, int *terminator) {
  int c;
  do {
    c = text_getc(file);
    if (c == EOF) {
      *terminator = c;
      return false;
    }
  } while (std::isspace(c));
  if (!std::isdigit(c)) {
    *terminator = c;
    return false;
  }
  uint32_t value = static_cast<uint32_t>(c - '0');
  while ((c = text_getc(file)) != EOF && std::isdigit(c)) {
    uint32_t digit = static_cast<uint32_t>(c - '0');
    value = value > (UINT32_MAX - digit) / 10 ? UINT32_MAX : value * 10 + digit;
  }
  *result = value;
  *terminator = c;
  return true;
}

// A scan-script number: its terminator is the next significant character,
// classified as a separator (' '), ';', ':' or EOF.
bool read_scan_integer(FILE *file, int *result, int *terminator) {
  uint32_t value;
  if (!read_text_integer(file, &value, terminator)) return false;
  *result = value > INT_MAX ? INT_MAX : static_cast<int>(value);
  int c = *terminator;
  while (c != EOF && std::isspace(c)) c = text_getc(file);
  if (c != EOF && std::isdigit(c)) {
    // It begins the next number.
    if (std::ungetc(c, file) == EOF) return false;
    c = ' ';
  } else if (c != EOF && c != ';' && c != ':') {
    c = ' ';
  }
  *terminator = c;
  return true;
}

// A signed decimal number as "%d" reads one: leading whitespace, an optional
// sign, at least one digit. Saturates instead of overflowing.
bool scan_int(const char *text, int *value, const char **end) {
  const char *p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  long long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    if (v <= INT_MAX) v = v * 10 + (*p - '0');
    p++;
  }
  if (v > INT_MAX) v = INT_MAX;
  *value = static_cast<int>(negative ? -v : v);
  *end = p;
  return true;
}

const char *past_comma(const char *text) {
  while (*text != '\0' && *text++ != ',') {
  }
  return text;
}

}  // namespace

namespace tessera {

jbool read_quant_tables_with(jpeg_compressor *compressor, const char *file_name,
                             int scale_factor, jbool force_baseline,
                             quant_table_installer install) {
  FILE *file = std::fopen(file_name, "r");
  if (file == nullptr) {
    std::fprintf(stderr, "Can't open table file %s\n", file_name);
    return 0;
  }
  uint32_t table[BLOCK_COEFS];
  uint32_t value;
  int terminator;
  int slot = 0;
  while (read_text_integer(file, &value, &terminator)) {
    if (slot >= QUANT_TABLE_SLOTS) {
      std::fprintf(stderr, "Too many tables in file %s\n", file_name);
      std::fclose(file);
      return 0;
    }
    table[0] = value;
    for (int i = 1; i < BLOCK_COEFS; i++) {
      if (!read_text_integer(file, &table[i], &terminator)) {
        std::fprintf(stderr, "Invalid table data in file %s\n", file_name);
        std::fclose(file);
        return 0;
      }
    }
    install(compressor, slot, table, scale_factor, force_baseline);
    slot++;
  }
  std::fclose(file);
  if (terminator != EOF) {
    std::fprintf(stderr, "Non-numeric data in file %s\n", file_name);
    return 0;
  }
  return 1;
}

}  // namespace tessera

extern "C" TESSERA_API jbool read_quant_tables(jpeg_compressor *compressor, const char *file_name,
                                              int scale_factor, jbool force_baseline) {
  // The installation's own state check, made before the file is opened: a
  // fatal error raised with the file open would leave it open for good.
  check_state(compressor, C_IDLE);
  return read_quant_tables_with(compressor, file_name, scale_factor, force_baseline,
                                jpeg_add_quant_table);
}

extern "C" TESSERA_API jbool read_scan_script(jpeg_compressor *compressor,
                                             const char *file_name) {
  FILE *file = std::fopen(file_name, "r");
  if (file == nullptr) {
    std::fprintf(stderr, "Can't open scan definition file %s\n", file_name);
    return 0;
  }
  jpeg_scan_entry scans[MAX_SCANS];
  int count = 0;
  int value;
  int terminator;
  while (read_scan_integer(file, &value, &terminator)) {
    if (count >= MAX_SCANS) {
      std::fprintf(stderr, "Too many scans defined in file %s\n", file_name);
      std::fclose(file);
      return 0;
    }
    jpeg_scan_entry *entry = &scans[count];
    entry->component_indexes[0] = value;
    int components = 1;
    bool valid = true;
    while (valid && terminator == ' ') {
      if (components >= SCAN_COMPONENT_LIMIT) {
        std::fprintf(stderr, "Too many components in one scan in file %s\n", file_name);
        std::fclose(file);
        return 0;
      }
      valid = read_scan_integer(file, &entry->component_indexes[components], &terminator);
      components++;
    }
    entry->component_count = components;
    if (valid && terminator == ':') {
      valid = read_scan_integer(file, &entry->spectral_start, &terminator) && terminator == ' ' &&
              read_scan_integer(file, &entry->spectral_end, &terminator) && terminator == ' ' &&
              read_scan_integer(file, &entry->approx_high, &terminator) && terminator == ' ' &&
              read_scan_integer(file, &entry->approx_low, &terminator);
    } else {
      entry->spectral_start = 0;
      entry->spectral_end = BLOCK_COEFS - 1;
      entry->approx_high = 0;
      entry->approx_low = 0;
    }
    if (!valid || (terminator != ';' && terminator != EOF)) {
      std::fprintf(stderr, "Invalid scan entry format in file %s\n", file_name);
      std::fclose(file);
      return 0;
    }
    count++;
  }
  std::fclose(file);
  if (terminator != EOF) {
    std::fprintf(stderr, "Non-numeric data in file %s\n", file_name);
    return 0;
  }
  if (count > 0) {
    // The permanent pool, like every other parameter: the script must
    // outlive the cycle that follows, and later ones too.
    jpeg_scan_entry *script = alloc_small<jpeg_scan_entry>(compressor, POOL_PERMANENT,
                                                           static_cast<size_t>(count));
    std::memcpy(script, scans, sizeof(jpeg_scan_entry) * static_cast<size_t>(count));
    compressor->scan_script = script;
    compressor->scan_count = count;
  }
  return 1;
}

extern "C" TESSERA_API jbool set_quant_slots(jpeg_compressor *compressor, const char *text) {
  int value = 0;
  for (int ci = 0; ci < COMPONENT_LIMIT; ci++) {
    if (*text != '\0') {
      const char *end;
      if (!scan_int(text, &value, &end)) return 0;
      char separator = *end != '\0' ? *end : ',';
      if (separator != ',') return 0;
      if (value < 0 || value >= QUANT_TABLE_SLOTS) {
        std::fprintf(stderr, "JPEG quantization tables are numbered 0..%d\n",
                     QUANT_TABLE_SLOTS - 1);
        return 0;
      }
      compressor->components[ci].quant_table_index = value;
      text = past_comma(text);
    } else {
      // The rest repeat the last slot given.
      compressor->components[ci].quant_table_index = value;
    }
  }
  return 1;
}

extern "C" TESSERA_API jbool set_sample_factors(jpeg_compressor *compressor, const char *text) {
  for (int ci = 0; ci < COMPONENT_LIMIT; ci++) {
    if (*text != '\0') {
      int h, v;
      const char *end;
      if (!scan_int(text, &h, &end) || *end == '\0') return 0;
      char middle = *end++;
      if (!scan_int(end, &v, &end)) return 0;
      char separator = *end != '\0' ? *end : ',';
      if ((middle != 'x' && middle != 'X') || separator != ',') return 0;
      if (h <= 0 || h > SAMPLING_FACTOR_LIMIT || v <= 0 || v > SAMPLING_FACTOR_LIMIT) {
        std::fprintf(stderr, "JPEG sampling factors must be 1..%d\n", SAMPLING_FACTOR_LIMIT);
        return 0;
      }
      compressor->components[ci].h_sampling = h;
      compressor->components[ci].v_sampling = v;
      text = past_comma(text);
    } else {
      // Components not named are sampled at full resolution.
      compressor->components[ci].h_sampling = 1;
      compressor->components[ci].v_sampling = 1;
    }
  }
  return 1;
}
