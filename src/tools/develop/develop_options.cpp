/*
 * Turns the argument list into one DevelopOptions per input, a help request or a one-line error.
 * Options are read in a single pass into a shared template. The output is then classed as a file
 * or a directory, and the raster format is settled from --format and the extension. The template
 * is then copied for each input with its own output path. Every broken rule returns a result that
 * holds only the error, and two inputs that would share an output are refused before anything is
 * returned.
 */
#include "tools/develop/develop_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include "tools/develop/raster_output.h"

namespace varnix::develop {
namespace {

// An existing directory, or a name that says it is one.
bool IsDirectoryName(const std::filesystem::path& output) {
  // text.back() needs a non-empty path; ParseCommandLine calls this only after it has refused an
  // empty output.
  const std::string text = output.string();
  std::error_code error;
  // A trailing separator marks a directory still to be made; otherwise only an existing directory
  // counts, and an is_directory error counts as no.
  return text.back() == '/' || text.back() == std::filesystem::path::preferred_separator ||
         std::filesystem::is_directory(output, error);
}

// The result holds only the error, so its files list stays empty.
ParsedCommandLine Wrong(const std::string& error) {
  ParsedCommandLine parsed;
  parsed.error = error;
  return parsed;
}

}  // namespace

const char* UsageText() {
  return R"(usage: varnix-develop INPUT -o OUTPUT [options]
       varnix-develop INPUT... -o DIRECTORY [options]

Develops a camera raw file (DNG, CR2/CR3, NEF, ARW, RAF, ORF, RW2, ... as LibRaw reads them) into an
sRGB picture: as-shot white balance, neural demosaic, the camera's colour matrix, lens correction from
the lensfun database. OUTPUT ends in .png, .tif or .tiff (16 bits) or in .jpg or .jpeg (8 bits, for
quick previews); it carries the sRGB colour profile and the camera's EXIF, and is written all at once
(a failed run leaves no file).

Given a DIRECTORY (an existing one, or a name ending in /), every INPUT is developed into
DIRECTORY/<its name without extension>.png (or the extension of --format); the next file is read
while the current one develops. A file that fails is reported and the others still develop.

options:
  -o, --output FILE|DIR    the picture to write, or the directory that takes the pictures
  --force                  replace an output that exists
  --format png|tiff|jpeg   the output's format; OUTPUT's extension must name the same
  --quality N              JPEG quality from 1 to 100 (default 92)
  --exposure EV            exposure correction in stops (default 0)
  --no-lens                skip lens correction
  --demosaic-backend cuda|opencl
                           where the neural demosaic runs (default cuda; opencl uses the OpenCL device
                           chosen by VARNIX_OPENCL_DEVICE)
  --passes 1|2|4|8         demosaic the mosaic under this many of its flips and transposes and average
                           the results turned back (default 1): a little less false colour for this
                           many times the demosaic's work
  --lens-backend cuda|opencl
                           where lens correction runs (default cuda; opencl as above)
  --json                   print one JSON summary object instead of the result line
  -h, --help               this text

environment:
  VARNIX_FALDERA_MODEL_DIR directory of bayer.safetensors and xtrans.safetensors

exit status (of the first file that failed, when there are several):
  0  the picture was written (every picture)
  1  any other failure (GPU, OpenCL, library)
  2  bad command line
  3  the input is missing, not a regular file or unreadable
  4  the input is not a camera raw file, or its raw data is missing or damaged
  5  the raw file has no red-green-blue mosaic (linear DNG, Foveon, 4-colour filters)
  6  the demosaic network's weight file is missing or unusable
  7  the output cannot be written
  8  the output exists and --force was not given
)";
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  DevelopOptions options;
  std::vector<std::string> inputs;
  std::optional<RasterFormat> format;
  std::string format_name;
  std::optional<int> quality;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Takes the following argument by advancing i, so the loop does not read it again as an option
    // or input; at the end of the list it yields nothing, and each option reports its own missing
    // value.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= arguments.size()) return std::nullopt;
      return arguments[++i];
    };
    // Help returns at once and ignores every later argument, but a wrong earlier argument has
    // already returned its error.
    if (argument == "-h" || argument == "--help") {
      ParsedCommandLine parsed;
      parsed.help = true;
      return parsed;
    } else if (argument == "-o" || argument == "--output") {
      const auto path = value();
      if (!path || path->empty()) return Wrong(argument + " needs a file or directory name");
      options.output = *path;
    } else if (argument == "--force") {
      options.force = true;
    } else if (argument == "--exposure") {
      const auto text = value();
      if (!text) return Wrong("--exposure needs a number of stops");
      char* end = nullptr;
      const float ev = std::strtof(text->c_str(), &end);
      // strtof must consume the whole text, so '1.5x' stops at 'x' and is refused; the empty check
      // is needed because an empty text would leave end at its terminator and pass.
      if (text->empty() || *end != '\0' || !std::isfinite(ev) || std::fabs(ev) > 20.0f) {
        return Wrong("--exposure needs a number of stops between -20 and 20, not '" + *text + "'");
      }
      options.exposure_ev = ev;
    } else if (argument == "--format") {
      const auto name = value();
      // A missing value and an unknown name get the same message; format_name keeps the spelling
      // for a later mismatch message.
      format = name ? RasterFormatNamed(*name) : std::nullopt;
      if (!format) return Wrong("--format takes png, tiff or jpeg");
      format_name = *name;
    } else if (argument == "--quality") {
      const auto text = value();
      if (!text) return Wrong("--quality needs a whole number from 1 to 100");
      int number = 0;
      // from_chars must reach the end of the text, so '90%' or ' 90' is refused, and '-5' parses
      // but fails the range check.
      const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
      if (text->empty() || error != std::errc() || end != text->data() + text->size() || number < 1 || number > 100) {
        return Wrong("--quality needs a whole number from 1 to 100, not '" + *text + "'");
      }
      quality = number;
    } else if (argument == "--no-lens") {
      options.lens = false;
    } else if (argument == "--demosaic-backend" || argument == "--lens-backend") {
      const auto name = value();
      // An empty optional compares unequal to both names, so a missing value is refused here too.
      if (name != "cuda" && name != "opencl") return Wrong(argument + " takes cuda or opencl");
      const bool opencl = name == "opencl";
      if (argument == "--demosaic-backend") {
        options.demosaic_backend = opencl ? DemosaicBackendKind::kOpenCl : DemosaicBackendKind::kCuda;
      } else {
        options.lens_backend = opencl ? LensBackend::kOpenCl : LensBackend::kCuda;
      }
    } else if (argument == "--passes") {
      const auto count = value();
      // Only these four exact texts pass, so stoi cannot throw and '01' or '4.0' are refused.
      if (count != "1" && count != "2" && count != "4" && count != "8") return Wrong("--passes takes 1, 2, 4 or 8");
      options.passes = std::stoi(*count);
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument.size() > 1 && argument[0] == '-') {
      return Wrong("unknown option " + argument);
    } else {
      inputs.push_back(argument);
    }
  }
  if (inputs.empty()) return Wrong("no input file");
  if (options.output.empty()) return Wrong("no output file (-o OUTPUT)");
  // Decided once for every input: with '-o out/' and inputs a.dng and b.nef, the outputs become
  // out/a.png and out/b.png.
  const bool into_directory = IsDirectoryName(options.output);
  if (!into_directory && inputs.size() > 1) {
    return Wrong("more than one input file needs an output directory (-o DIR/): " + options.output.string());
  }
  // The extension matters only for a file output; into a directory it is ignored and --format
  // alone decides, PNG by default.
  const std::optional<RasterFormat> by_extension = RasterFormatOf(options.output);
  if (into_directory) {
    options.raster.format = format.value_or(RasterFormat::kPng);
  } else if (!by_extension) {
    return Wrong("the output must end in .png, .tif, .tiff, .jpg or .jpeg: " + options.output.string());
  } else if (format && format != by_extension) {
    return Wrong("--format " + format_name + " does not match the output's extension: " + options.output.string());
  } else {
    options.raster.format = *by_extension;
  }
  if (quality) {
    // Checked after the format is settled, so --quality may come before or after --format.
    if (options.raster.format != RasterFormat::kJpeg) return Wrong("--quality is for JPEG output only");
    options.raster.jpeg_quality = *quality;
  }
  ParsedCommandLine parsed;
  if (into_directory) parsed.output_directory = options.output;
  // Keyed by the lexically normal path so that 'out/a.png' and 'out/./a.png' clash; a.dng and
  // x/a.cr2 sent into one directory both give a.png and are refused.
  std::map<std::filesystem::path, std::filesystem::path> input_of_output;
  for (const std::string& input : inputs) {
    // Every file copies the shared options and then differs only in input and output.
    DevelopOptions file = options;
    file.input = input;
    if (into_directory) {
      // stem drops the directory and the last extension, so raw/IMG_1.CR2 becomes IMG_1.
      file.output = options.output / file.input.stem();
      file.output += RasterExtension(options.raster.format);
    }
    const auto [taken, added] = input_of_output.emplace(file.output.lexically_normal(), file.input);
    if (!added) {
      return Wrong(taken->second.string() + " and " + input + " would both be developed into " + file.output.string());
    }
    parsed.files.push_back(std::move(file));
  }
  return parsed;
}

}  // namespace varnix::develop
