// GNU-style command lines: long options with unambiguous prefixes, short
// options with bundling, options anywhere among the operands, "--" ending
// them, "-" as an operand (standard input or output).
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace tool {
namespace {

// The common options every command accepts; parse_command_line appends them after the command's
// own definitions, and their lambdas write into the caller's common_options, which must outlive
// the parse.
std::vector<option_def> shared_options(common_options &common) {
  return {
      {"help", 'h', false, [&common](const std::string &) { common.help = true; }},
      {"verbose", 'v', false, [&common](const std::string &) { common.verbose++; }},
      {"max-memory", 0, true,
       [&common](const std::string &v) {
         common.max_memory = static_cast<int64_t>(parse_size("--max-memory", v));
       }},
      {"max-pixels", 0, true,
       [&common](const std::string &v) { common.max_pixels = parse_size("--max-pixels", v); }},
      {"max-scans", 0, true,
       [&common](const std::string &v) {
         // Zero through 1 << 20 (1048576) scans are accepted, both ends included.
         common.max_scans = parse_int("--max-scans", v, 0, 1 << 20);
       }},
      {"show-progress", 0, false,
       [&common](const std::string &) { common.progress = progress_mode::always; }},
      {"no-progress", 0, false,
       [&common](const std::string &) { common.progress = progress_mode::never; }},
  };
}

// An exact name wins before prefixes are tried, so a name that is also the prefix of a longer one
// still resolves to itself; otherwise one option sharing the prefix is chosen ("--verb" gives
// --verbose), two throw, and none returns null.
const option_def *find_long(const std::vector<option_def> &defs, const std::string &name) {
  for (const auto &s : defs)
    if (name == s.long_name) return &s;
  const option_def *match = nullptr;
  for (const auto &s : defs) {
    // strncmp compares only name.size() characters, so this tests whether name is a prefix of
    // long_name.
    if (std::strncmp(s.long_name, name.c_str(), name.size()) != 0) continue;
    if (match != nullptr)
      throw usage_error("option '--" + name + "' is ambiguous (--" + match->long_name +
                        ", --" + s.long_name + ", ...)");
    match = &s;
  }
  return match;
}

const option_def *find_short(const std::vector<option_def> &defs, char name) {
  for (const auto &s : defs)
    if (s.short_name == name) return &s;
  return nullptr;
}

}  // namespace

// Scans argv from index first, applying each option as it is met and returning the operands in
// order; defs is a copy so the shared options can be appended to it.
std::vector<std::string> parse_command_line(const std::string &, int argc, char **argv,
                                            int first, std::vector<option_def> defs,
                                            common_options &common) {
  for (auto &s : shared_options(common)) defs.push_back(std::move(s));
  std::vector<std::string> operands;
  bool options_ended = false;
  for (int i = first; i < argc; i++) {
    std::string arg = argv[i];
    // Anything shorter than two characters or not starting with '-' is an operand, which is how a
    // lone "-" gets through; after "--" every argument is one.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg[1] == '-') {
      std::string name = arg.substr(2);
      std::string value;
      // "--name=x" splits at the first '=', so the value may contain '='; without '=', a
      // value-taking option consumes the next argument even if it starts with '-'.
      size_t equals = name.find('=');
      bool has_value = equals != std::string::npos;
      if (has_value) {
        value = name.substr(equals + 1);
        name.erase(equals);
      }
      const option_def *def = find_long(defs, name);
      if (def == nullptr) throw usage_error("unknown option '--" + name + "'");
      std::string shown = std::string("--") + def->long_name;
      if (!def->takes_value && has_value)
        throw usage_error("option '" + shown + "' takes no value");
      if (def->takes_value && !has_value) {
        if (i + 1 >= argc) throw usage_error("option '" + shown + "' needs a value");
        value = argv[++i];
      }
      def->apply(value);
      continue;
    }
    // One or more short options bundled; one taking a value ends the bundle.
    for (size_t k = 1; k < arg.size(); k++) {
      const option_def *def = find_short(defs, arg[k]);
      if (def == nullptr) throw usage_error(std::string("unknown option '-") + arg[k] + "'");
      if (!def->takes_value) {
        def->apply("");
        continue;
      }
      // For "-vj4", v applies, then j takes the rest "4"; "-j" alone takes the next argument.
      std::string value = arg.substr(k + 1);
      if (value.empty()) {
        if (i + 1 >= argc)
          throw usage_error(std::string("option '-") + arg[k] + "' needs a value");
        value = argv[++i];
      }
      def->apply(value);
      break;
    }
  }
  return operands;
}

// Only a whole decimal number in low..high, both included: strtol must consume every character,
// and the first must be a digit or '-', rejecting the leading spaces and '+' strtol would accept.
int parse_int(const std::string &option, const std::string &text, int low, int high) {
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  long value = std::strtol(begin, &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || value < low || value > high ||
      !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-'))
    throw usage_error("invalid value '" + text + "' for " + option + " (expected " +
                      std::to_string(low) + ".." + std::to_string(high) + ")");
  return static_cast<int>(value);
}

// Leading digits times an optional binary suffix: "64M" is 64 * 2^20 = 67108864; any other suffix,
// such as ".5G", zeroes digits so the text is rejected.
uint64_t parse_size(const std::string &option, const std::string &text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
  uint64_t multiplier = 1;
  std::string suffix = text.substr(digits);
  if (suffix == "k" || suffix == "K") multiplier = uint64_t{1} << 10;
  else if (suffix == "m" || suffix == "M") multiplier = uint64_t{1} << 20;
  else if (suffix == "g" || suffix == "G") multiplier = uint64_t{1} << 30;
  else if (!suffix.empty()) digits = 0;
  uint64_t value = 0;
  bool overflow = false;
  for (size_t i = 0; i < digits; i++) {
    // Flagged before the multiply, so any wrap below only happens once overflow is already
    // recorded.
    if (value > (UINT64_MAX - 9) / 10) overflow = true;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  // value > UINT64_MAX / multiplier keeps the final product within 64 bits.
  if (digits == 0 || overflow || value > UINT64_MAX / multiplier)
    throw usage_error("invalid size '" + text + "' for " + option +
                      " (a number, optionally followed by K, M or G)");
  return value * multiplier;
}

// Each comma-separated piece goes through parse_int: "1,5,9" yields {1, 5, 9}, while an empty
// piece, as in "1,,2", throws.
std::vector<int> parse_int_list(const std::string &option, const std::string &text, int low,
                                int high) {
  std::vector<int> values;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // When comma is npos, comma - start exceeds the remaining length and substr takes the rest of
    // the text.
    values.push_back(parse_int(option, text.substr(start, comma - start), low, high));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return values;
}

// Returns the index of the exact, case-sensitive match; otherwise the error lists every choice.
int parse_choice(const std::string &option, const std::string &text,
                 const std::vector<std::string> &choices) {
  for (size_t i = 0; i < choices.size(); i++)
    if (text == choices[i]) return static_cast<int>(i);
  std::string list;
  for (const auto &c : choices) list += (list.empty() ? "" : ", ") + c;
  throw usage_error("invalid value '" + text + "' for " + option + " (expected one of: " +
                    list + ")");
}

}  // namespace tool
