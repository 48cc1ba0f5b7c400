// Help texts of the program and of each subcommand.
#include "tool.h"

namespace tool {
namespace {

// Printed last in the help of every subcommand, info included, and never after main_text. Its
// defaults are only words: nothing in this file ties them to the values the options really take,
// so a changed default has to be changed here by hand as well. The figure 256M reads as 256 × 1024
// × 1024 = 268435456 by the K, M, G rule given just above it.
const char *const shared_options_text =
    "Common options:\n"
    "  -v, --verbose          show the library's trace messages (repeat for more)\n"
    "      --max-memory SIZE  memory for whole-image buffers before they spill to\n"
    "                         temporary files (default: a quarter of physical memory,\n"
    "                         below 2G, or JPEGMEM when set; 2G or more: no limit);\n"
    "                         K, M, G multiply by 1024, 1024^2, 1024^3\n"
    "      --max-pixels N     refuse images of more than N pixels before allocating\n"
    "                         anything for them (default 256M = 268435456; 0: no limit)\n"
    "      --max-scans N      refuse files of more than N scans, each of which may\n"
    "                         cost a pass over the image (default 500; 0: no limit)\n"
    "      --show-progress    always show the progress bar on standard error\n"
    "      --no-progress      never show it (by default it appears on a terminal when\n"
    "                         the work takes a while)\n"
    "  -h, --help             show this help\n";

// Printed between a subcommand's own text and the common options for compress, decompress and
// transform, but not for info, whose usage names no output file. The rules about when an existing
// file is replaced describe the tool's behaviour as a whole, so a change in how outputs are chosen
// should be reflected in these lines.
const char *const output_options_text =
    "Files:\n"
    "  -o, --output FILE      write the output of the one input to FILE\n"
    "      --output-dir DIR   write each output into DIR (made if missing) under its\n"
    "                         input's name\n"
    "      --force            replace existing outputs that were not named\n"
    "  -j, --jobs N           process N files at once (default: one per core when\n"
    "                         there are several)\n"
    "With INPUT OUTPUT, OUTPUT is replaced unless it is an existing image of\n"
    "another kind than this command writes, or for transform another JPEG file\n"
    "(then --force or -o is needed). With three or more inputs, or --output-dir,\n"
    "each output is written beside its input (or into DIR) with the new\n"
    "extension, and an existing file is never replaced without --force, nor\n"
    "another input at all. A name whose extension says another format is\n"
    "refused.\n";

// The fallback text: print_help writes it for any name that help_text does not know, including an
// empty name, "help" itself or a misspelt command. It is written alone, with no common options
// after it, so the options it lists are only the two that work without a command.
const char *const main_text =
    "Usage: tessera COMMAND [OPTIONS] [FILES]\n"
    "\n"
    "Compress, decompress, transform and inspect JPEG files.\n"
    "\n"
    "Commands:\n"
    "  compress     PPM/PGM, BMP, Targa or PNG image to JPEG\n"
    "  decompress   JPEG to PPM/PGM, BMP, Targa, GIF or PNG\n"
    "  transform    JPEG to JPEG without loss: rotate, flip, grayscale, recode\n"
    "  info         describe JPEG files\n"
    "  help COMMAND show the help of a command\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help\n"
    "  -V, --version  show the version\n"
    "\n"
    "A missing file name or '-' stands for standard input or output. Several\n"
    "inputs are each written beside themselves, or into --output-dir; no file is\n"
    "replaced that was not named as the output, unless --force is given.\n"
    "Exit status: 0 success, 1 failure (nothing written), 2 output written but the\n"
    "input was damaged (warnings were printed).\n"
    "\n"
    "Examples:\n"
    "  tessera compress --quality 85 photo.ppm photo.jpg\n"
    "  tessera decompress photo.jpg photo.bmp\n"
    "  tessera transform --rotate 90 photo.jpg rotated.jpg\n"
    "  tessera info --json photo.jpg\n";

// Returned by help_text for "compress" and followed by the file options and common options. The
// command names and flags in the usage lines and examples are plain text here, so renaming a flag
// in the option parsing needs the same change in these lines and examples.
const char *const compress_text =
    "Usage: tessera compress [OPTIONS] [INPUT [OUTPUT]]\n"
    "       tessera compress [OPTIONS] [-o FILE | --output-dir DIR] INPUT...\n"
    "\n"
    "Compress a PPM/PGM, BMP, Targa or PNG image into a JPEG file. The input\n"
    "format is recognised from the first bytes of the file (GIF input is refused).\n"
    "PNG files may be 8 or 16 bits, gray, colour or palette; 16-bit samples are\n"
    "scaled to 8 bits with rounding, and the PNG's ICC profile is kept.\n"
    "By default each block's coefficients are chosen for the fewest bits at\n"
    "nearly the same quality (rate-distortion optimized quantization): about\n"
    "10% smaller files than plain rounding for 0.1-0.3 dB of PSNR; --exact\n"
    "rounds plainly, as earlier versions did.\n"
    "\n"
    "Options:\n"
    "  -q, --quality N[,N...]   quality 1..100 (default 75); several values give\n"
    "                           quantization tables 0, 1, ... their own quality\n"
    "      --grayscale          write a grayscale JPEG\n"
    "      --rgb                code the colours as RGB, without colour transform\n"
    "      --optimize           optimize the Huffman tables (smaller file, slower)\n"
    "      --progressive        write a progressive JPEG\n"
    "      --exact              round every coefficient to the nearest value, no\n"
    "                           rate-distortion optimization (larger, faster; the\n"
    "                           bytes of earlier versions)\n"
    "      --baseline           cap quantization values at 255 so that the file stays\n"
    "                           baseline (needed below about quality 24)\n"
    "      --extended           allow values above 255, an extended (non-baseline)\n"
    "                           file; without either, such a quality is refused\n"
    "      --restart N          restart marker every N MCUs (0: none)\n"
    "      --restart-rows N     restart marker every N MCU rows\n"
    "      --smooth N           smooth the input first, strength 1..100\n"
    "      --dct int|fast|float forward DCT method (default int, the accurate one)\n"
    "      --quant-tables FILE  quantization tables from a text file of 64 numbers\n"
    "                           per table, scaled by --quality when given\n"
    "      --quant-slots LIST   table number per component, such as 0,1,1\n"
    "      --sample LIST        chroma subsampling: 444, 422, 420, 440 or 411 (also\n"
    "                           as 4:2:0), or HxV factors per component, such as\n"
    "                           2x2,1x1,1x1; the default is 4:2:0, or 4:4:4 when\n"
    "                           every --quality value is 90 or more (halving the\n"
    "                           chroma costs more than it saves at such qualities)\n"
    "      --scans FILE         progression from a scan-script file\n"
    "      --comment TEXT       add a comment (COM) segment\n"
    "      --arithmetic         arithmetic coding (refused by the library)\n"
    "      --background COLOR   composite a PNG's transparent pixels on COLOR\n"
    "                           (#RRGGBB, white, black, gray); without it the alpha\n"
    "                           channel is dropped, with a warning when a pixel was\n"
    "                           not opaque\n"
    "\n"
    "Examples:\n"
    "  tessera compress photo.ppm photo.jpg\n"
    "  tessera compress -q 90 --progressive --optimize photo.bmp photo.jpg\n"
    "  tessera compress --quality 85,70 --sample 444 photo.tga out.jpg\n"
    "  tessera compress --background white logo.png logo.jpg\n"
    "  tessera compress --output-dir jpeg/ *.ppm\n"
    "  cat photo.ppm | tessera compress --grayscale > gray.jpg\n";

// Returned for "decompress". The list of extensions and --format names is prose only, so the
// formats that are actually chosen by extension have to be kept in step with it by hand.
const char *const decompress_text =
    "Usage: tessera decompress [OPTIONS] [INPUT [OUTPUT]]\n"
    "       tessera decompress [OPTIONS] [-o FILE | --output-dir DIR] INPUT...\n"
    "\n"
    "Decompress a JPEG file into a PPM/PGM, BMP, Targa, GIF, PNG or PAM image,\n"
    "chosen by --format or by the output file's extension (.ppm, .pgm, .pnm, .bmp,\n"
    ".tga, .gif, .png, .pam); standard output gets PPM/PGM unless --format says\n"
    "otherwise. CMYK and YCCK files are converted to RGB, except in PAM, which\n"
    "holds their four channels. PNG output keeps the ICC profile.\n"
    "\n"
    "Options:\n"
    "  -f, --format FORMAT      ppm, pgm, bmp, os2-bmp, targa, gif, png or pam\n"
    "      --scale M/N          scale the output down: 1/1, 1/2, 1/4 or 1/8 (other\n"
    "                           fractions take the next larger of these)\n"
    "      --grayscale          grayscale output\n"
    "      --colors N           quantize to N colours, 2..256\n"
    "      --dither fs|ordered|none\n"
    "                           dithering when quantizing (default fs; ordered\n"
    "                           implies --one-pass)\n"
    "      --one-pass           quantize in one pass with a fixed colour map\n"
    "      --map FILE           quantize to the colours of a GIF or PPM file\n"
    "      --dct int|fast|float inverse DCT method (default int)\n"
    "      --fast               speed over quality: fast DCT, no fancy upsampling,\n"
    "                           one-pass ordered-dither quantization\n"
    "      --no-fancy-upsampling    plain (faster, blockier) chroma upsampling\n"
    "      --no-block-smoothing     no smoothing of partially received progressive data\n"
    "      --crop WxH+X+Y       only the W x H pixels from column X, row Y of the\n"
    "                           (scaled, turned) output\n"
    "      --auto-orient        turn the picture upright as its Exif orientation\n"
    "                           says. Off by default: the pixels are written as\n"
    "                           stored, in the file's own width and height, as\n"
    "                           'tessera info' reports them (the formats written\n"
    "                           carry no orientation tag, so use this option for a\n"
    "                           picture to view)\n"
    "\n"
    "Examples:\n"
    "  tessera decompress photo.jpg photo.ppm\n"
    "  tessera decompress --scale 1/4 --auto-orient photo.jpg thumbnail.png\n"
    "  tessera decompress --colors 64 --dither ordered photo.jpg photo.gif\n"
    "  tessera decompress --format targa < photo.jpg > photo.tga\n"
    "  tessera decompress -f bmp a.jpg b.jpg c.jpg\n";

// Returned for "transform". Its second usage line adds --force beside -o and --output-dir,
// matching the output rules text, which asks for --force or -o when the output is another JPEG
// file.
const char *const transform_text =
    "Usage: tessera transform [OPTIONS] [INPUT [OUTPUT]]\n"
    "       tessera transform [OPTIONS] [-o FILE | --output-dir DIR | --force] INPUT...\n"
    "\n"
    "Transform a JPEG file into another without decoding its pixels, so without\n"
    "loss: rotate, flip, drop the colour, or recode it. OUTPUT may be INPUT.\n"
    "After a rotation or flip the Exif orientation is reset to upright (1), the\n"
    "Exif pixel dimensions follow the new picture and the Exif thumbnail is\n"
    "turned with it (or left out when it cannot be turned).\n"
    "\n"
    "Options:\n"
    "      --rotate 90|180|270  rotate clockwise\n"
    "      --flip horizontal|vertical\n"
    "                           mirror left-right or top-bottom\n"
    "      --transpose          mirror across the top-left to bottom-right diagonal\n"
    "      --transverse         mirror across the top-right to bottom-left diagonal\n"
    "      --auto-orient        turn the picture upright as its Exif orientation\n"
    "                           says (before any of the transforms above)\n"
    "      --trim               drop the partial blocks at the edges that a transform\n"
    "                           cannot move\n"
    "      --keep-edges         leave them unmoved (the edge strip is not turned);\n"
    "                           without either, such a transform is refused\n"
    "      --grayscale          keep only the luminance of a colour image\n"
    "      --copy none|comments|all\n"
    "                           which extra segments to keep (default all: comments,\n"
    "                           Exif, ICC profile and other application data)\n"
    "      --optimize           optimize the Huffman tables\n"
    "      --progressive        write a progressive JPEG\n"
    "      --restart N          restart marker every N MCUs\n"
    "      --scans FILE         progression from a scan-script file\n"
    "\n"
    "Examples:\n"
    "  tessera transform --rotate 90 photo.jpg rotated.jpg\n"
    "  tessera transform --flip horizontal --trim photo.jpg mirrored.jpg\n"
    "  tessera transform --auto-orient photo.jpg upright.jpg\n"
    "  tessera transform --progressive --copy all photo.jpg photo.jpg\n"
    "  tessera transform --grayscale --optimize < photo.jpg > gray.jpg\n"
    "  tessera transform --rotate 180 --output-dir turned/ *.jpg\n";

// Returned for "info" and followed only by the common options, since print_help skips the file
// options for this command. The limits it names (1000 segments in the text view, 200 bytes of a
// comment) are stated here and not checked against anything in this file.
const char *const info_text =
    "Usage: tessera info [OPTIONS] [FILE...]\n"
    "\n"
    "Describe JPEG files without decoding them: size, components and sampling,\n"
    "process, number of scans, restart interval, quantization tables with an\n"
    "estimate of the quality setting, JFIF and Adobe fields, the Exif orientation,\n"
    "camera and date, the ICC profile's size, and every APPn and COM segment (the\n"
    "first 1000 in the text view; comments up to 200 bytes). Comment text is shown\n"
    "with unprintable bytes escaped. Files the library cannot decode (12-bit,\n"
    "lossless, hierarchical, arithmetic coding) are described from their headers.\n"
    "The input is read as it comes, in little memory.\n"
    "\n"
    "Options:\n"
    "      --json   one JSON object per file, one per line, its segments written as\n"
    "               they are read; text is UTF-8 when valid, else bytes are escaped\n"
    "\n"
    "Examples:\n"
    "  tessera info photo.jpg\n"
    "  tessera info --json *.jpg | jq .quality.estimate\n";

}  // namespace

// Matches the command name exactly and case-sensitively, so "Compress" or "compress " fall through
// to nullptr. The pointers refer to string constants with static storage, so the caller never
// frees them and may keep them. A null result is the signal print_help uses to show main_text
// instead.
const char *help_text(const std::string &command) {
  if (command == "compress") return compress_text;
  if (command == "decompress") return decompress_text;
  if (command == "transform") return transform_text;
  if (command == "info") return info_text;
  return nullptr;
}

// Builds the page from fixed pieces in a fixed order. For "compress" it writes compress_text, an
// empty line, output_options_text, an empty line, then shared_options_text. For "info" it writes
// info_text, an empty line, then shared_options_text. For an unknown name it writes main_text
// alone. Nothing is returned, and write errors on the stream are not checked here.
void print_help(const std::string &command, FILE *stream) {
  const char *text = help_text(command);
  // An unknown or empty command gets the general help and nothing more, so it returns before any
  // section separator or option text could be added.
  if (text == nullptr) {
    std::fputs(main_text, stream);
    return;
  }
  std::fputs(text, stream);
  // Every text already ends in a newline, so this extra one leaves a blank line between the
  // subcommand's own text and the option section that follows.
  std::fputs("\n", stream);
  // The comparison uses the command name rather than the text pointer, so a new subcommand without
  // outputs would need its own test here to skip the file options.
  if (command != "info") {
    std::fputs(output_options_text, stream);
    std::fputs("\n", stream);
  }
  // Written last with no trailing blank line, so the page ends exactly at the final line of the
  // common options.
  std::fputs(shared_options_text, stream);
}

}  // namespace tool
