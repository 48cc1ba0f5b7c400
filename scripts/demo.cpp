// The demo (`make demo`): runs the tessera tool on the bundled sample photo.
//
// Compresses it baseline and progressive, decompresses (whole, at half size,
// quantized), transforms without loss, and prints one table of file sizes,
// bits per pixel, PSNR against the original and time. Needs nothing but the
// tool beside it.
//
//   tessera_demo [OUTPUT_DIR]      (default: demo/ beside the program)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Samples are stored row by row with each pixel's components adjacent, so a pixel's first sample
// sits at (y * width + x) * components; read_pnm checks that the vector holds exactly that many.
struct image {
  int width = 0, height = 0, components = 0;
  std::vector<unsigned char> samples;
};

// Writes the message to stderr with a "demo:" prefix and exits with status 1; every failure in the
// demo ends here.
[[noreturn]] void die(const std::string &message) {
  std::fprintf(stderr, "demo: %s\n", message.c_str());
  std::exit(1);
}

// A binary PPM or PGM file with 8-bit samples.
image read_pnm(const fs::path &path) {
  // If the file cannot be opened, `data` stays empty and the first field read below dies with
  // "cannot read".
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  size_t pos = 0;
  // The four whitespace-separated header fields are the magic, the width, the height and the
  // maximum sample value.
  while (fields.size() < 4) {
    while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) pos++;
    size_t start = pos;
    while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) pos++;
    if (start == pos) die("cannot read " + path.string());
    fields.push_back(data.substr(start, pos - start));
  }
  // Skips the single whitespace byte that follows the last header field; the sample bytes start
  // right after it.
  pos++;
  image result;
  // Any magic other than P6 is taken as one-component.
  result.components = fields[0] == "P6" ? 3 : 1;
  result.width = std::stoi(fields[1]);
  result.height = std::stoi(fields[2]);
  result.samples.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  // A file with too few or too many sample bytes for width x height x components is refused, not
  // truncated.
  if (result.samples.size() != size_t(result.width) * result.height * result.components)
    die("cannot read " + path.string());
  return result;
}

std::string psnr(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b) {
  if (a.size() != b.size()) die("images differ in size");
  double error = 0;
  // The subtraction happens in int, so a negative difference squares correctly instead of wrapping
  // as unsigned char.
  for (size_t i = 0; i < a.size(); i++) error += double(a[i] - b[i]) * (a[i] - b[i]);
  // Identical images have zero error; returning "inf" avoids dividing by zero in the log below.
  if (error == 0) return "inf";
  char text[32];
  // 10 log10(255^2 / MSE) with MSE = error / size; for example, an MSE of 65.025 gives 10
  // log10(1000) = 30.00.
  std::snprintf(text, sizeof text, "%.2f", 10 * std::log10(255.0 * 255.0 * a.size() / error));
  return text;
}

// The image averaged over 2x2 squares (what --scale 1/2 approximates).
std::vector<unsigned char> halved(const image &im) {
  std::vector<unsigned char> out;
  int w = im.width, c = im.components;
  // The loops stop while y + 1 and x + 1 are still inside the image, so an odd last row or column
  // is dropped: a 5x3 image gives 2x1. Pushing in y, x, k order keeps the interleaved layout.
  for (int y = 0; y + 1 < im.height; y += 2)
    for (int x = 0; x + 1 < w; x += 2)
      for (int k = 0; k < c; k++) {
        auto at = [&](int yy, int xx) { return im.samples[(size_t(yy) * w + xx) * c + k]; };
        // The +2 rounds to nearest: samples 1, 2, 3, 4 sum to 10, and (10 + 2) / 4 = 3.
        out.push_back(static_cast<unsigned char>(
            (at(y, x) + at(y, x + 1) + at(y + 1, x) + at(y + 1, x + 1) + 2) / 4));
      }
  return out;
}

// The image turned 90 degrees clockwise.
std::vector<unsigned char> rotated(const image &im) {
  std::vector<unsigned char> out(im.samples.size());
  int w = im.width, h = im.height, c = im.components;
  // The output is h wide and w tall, so y runs over the original width and x over the original
  // height.
  for (int y = 0; y < w; y++)
    for (int x = 0; x < h; x++)
      for (int k = 0; k < c; k++)
        out[(size_t(y) * h + x) * c + k] = im.samples[(size_t(h - 1 - x) * w + y) * c + k];
  return out;
}

std::string with_commas(uintmax_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); i++) {
    // Puts a comma before each digit whose distance from the end is a multiple of three: 1234567
    // gives "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Both are set by main before the first call to tool; out_dir is always absolute.
fs::path tool_path, out_dir;

// Runs the tool in the output folder; returns the seconds it took.
double tool(std::vector<std::string> args) {
  // execv takes the path from argv[0], so the tool's path is both the program to run and its first
  // argument.
  args.insert(args.begin(), tool_path.string());
  std::vector<char *> argv;
  // `args` is a by-value copy that outlives execv, so these non-const pointers into its strings
  // stay valid.
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This path is absolute because out_dir is, so it still names the right file after the child's
  // chdir.
  fs::path errors = out_dir / "errors.txt";
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    // In the child, the chdir makes the tool's relative file names land in out_dir, and stderr
    // goes to errors.txt. _exit(127) on any failure skips the parent's atexit handlers and
    // buffered output.
    if (chdir(out_dir.c_str()) != 0 || !std::freopen(errors.c_str(), "w", stderr)) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) die("cannot run " + tool_path.string());
  // The time spans the fork, the whole run of the tool and the wait.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A non-zero exit status or death by a signal both count as failure. The message repeats the
  // arguments without the tool's path, followed by the captured stderr with its trailing newlines
  // dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(errors);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::string line;
    for (size_t i = 1; i < args.size(); i++) line += (i > 1 ? " " : "") + args[i];
    die("tessera " + line + " failed: " + text);
  }
  // Reached only on success; after a failure, die exits first and errors.txt is left behind.
  fs::remove(errors);
  return seconds;
}

}  // namespace

int main(int argc, char **argv) {
  // The tool and the default output folder are located beside the demo binary, through argv[0].
  fs::path self = fs::absolute(argv[0]).parent_path();
  tool_path = self / "tessera";
  out_dir = argc > 1 ? fs::absolute(argv[1]) : self / "demo";
  // TESSERA_SAMPLE is a build-time macro naming the sample photo.
  const fs::path sample = TESSERA_SAMPLE;
  if (!fs::exists(tool_path)) die("no tool at " + tool_path.string() + " (run `make demo`)");
  fs::create_directories(out_dir);

  const image original = read_pnm(sample);
  const double pixels = double(original.width) * original.height;
  std::vector<std::vector<std::string>> rows;

  // One row: the output's size, its bits per pixel when it is a JPEG file,
  // and its PSNR against the reference (decoding it first when it is JPEG).
  auto row = [&](const std::string &what, const std::string &output, double seconds,
                 const std::vector<unsigned char> *reference = nullptr) {
    // JPEG outputs are recognised by their ".jpg" suffix alone.
    uintmax_t size = fs::file_size(out_dir / output);
    bool jpeg = output.size() > 4 && output.substr(output.size() - 4) == ".jpg";
    std::string decoded = output;
    if (jpeg) {
      // Every JPEG row decodes into the same check.ppm, overwriting the previous one; this extra
      // run is not part of `seconds`.
      tool({"decompress", output, "check.ppm"});
      decoded = "check.ppm";
    }
    image result = read_pnm(out_dir / decoded);
    char bpp[32] = "";
    // 8 bits per byte over the original's pixel count: 100,000 bytes for 400,000 pixels gives
    // 2.00. Non-JPEG rows leave this cell empty.
    if (jpeg) std::snprintf(bpp, sizeof bpp, "%.2f", 8.0 * size / pixels);
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.0f", seconds * 1000);
    rows.push_back({what, output, with_commas(size), bpp,
                    psnr(result.samples, reference ? *reference : original.samples), ms});
  };

  const std::string in = sample.string();
  // The rows run in order because later commands read astronaut.jpg, which this first command
  // writes.
  row("compress -q 85 (baseline)", "astronaut.jpg",
      tool({"compress", "--quality", "85", in, "astronaut.jpg"}));
  row("compress -q 85 --progressive --optimize", "progressive.jpg",
      tool({"compress", "--quality", "85", "--progressive", "--optimize", in, "progressive.jpg"}));
  row("compress -q 50", "q50.jpg", tool({"compress", "--quality", "50", in, "q50.jpg"}));
  row("decompress astronaut.jpg", "astronaut.ppm",
      tool({"decompress", "astronaut.jpg", "astronaut.ppm"}));
  row("decompress progressive.jpg", "progressive.ppm",
      tool({"decompress", "progressive.jpg", "progressive.ppm"}));
  // The 1/2-scale decode is scored against the 2x2 average, not the full-size original.
  const std::vector<unsigned char> half = halved(original);
  row("decompress --scale 1/2", "half.ppm",
      tool({"decompress", "--scale", "1/2", "astronaut.jpg", "half.ppm"}), &half);
  row("decompress --colors 64", "colors64.ppm",
      tool({"decompress", "--colors", "64", "astronaut.jpg", "colors64.ppm"}));
  // The rotated output is scored against the original turned the same way, and has the same pixel
  // count, so its bits per pixel stay comparable.
  const std::vector<unsigned char> turned = rotated(original);
  row("transform --rotate 90", "rotated.jpg",
      tool({"transform", "--rotate", "90", "astronaut.jpg", "-o", "rotated.jpg"}), &turned);
  row("transform --progressive --optimize", "recoded.jpg",
      tool({"transform", "--progressive", "--optimize", "astronaut.jpg", "-o", "recoded.jpg"}));
  fs::remove(out_dir / "check.ppm");

  // The output folder is printed relative to the current directory, not to the demo binary.
  std::printf("Tessera demo: samples/astronaut.ppm, %d x %d RGB, %s bytes; outputs in %s\n",
              original.width, original.height, with_commas(fs::file_size(sample)).c_str(),
              fs::relative(out_dir).string().c_str());
  std::printf("PSNR is measured against the original (turned or halved where the command turns or\n");
  std::printf("halves the picture); time is the whole run of the tool, start-up included.\n\n");
  const std::vector<std::string> heads = {"command", "output", "bytes", "bits/px", "PSNR dB", "ms"};
  std::vector<size_t> widths(heads.size());
  // Each column is as wide as its longest cell, heading included.
  for (size_t i = 0; i < heads.size(); i++) {
    widths[i] = heads[i].size();
    for (const auto &r : rows) widths[i] = std::max(widths[i], r[i].size());
  }
  auto print = [&](const std::vector<std::string> &cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); i++) {
      std::string pad(widths[i] - cells[i].size(), ' ');
      // The first two columns are left-aligned and the numeric ones right-aligned, with two spaces
      // between columns.
      line += (i ? "  " : "") + (i < 2 ? cells[i] + pad : pad + cells[i]);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  };
  print(heads);
  std::vector<std::string> rules;
  // A rule row of dashes, one run per column, matching each column's width.
  for (size_t w : widths) rules.push_back(std::string(w, '-'));
  print(rules);
  for (const auto &r : rows) print(r);
  return 0;
}
