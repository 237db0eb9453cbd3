// The command line of varnix-develop.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/develop/demosaic_backend.h"
#include "tools/develop/lens_stage.h"
#include "tools/develop/raster_output.h"

namespace varnix::develop {

// The development of one file.
struct DevelopOptions {
  std::filesystem::path input;
  std::filesystem::path output;
  RasterSettings raster;  // the format by the output's extension
  bool force = false;
  float exposure_ev = 0.0f;
  bool lens = true;
  LensBackend lens_backend = LensBackend::kCuda;
  DemosaicBackendKind demosaic_backend = DemosaicBackendKind::kCuda;
  int passes = 1;  // demosaic passes averaged (demosaic_ensemble.h)
  bool json = false;
};

struct ParsedCommandLine {
  // One per input, in the order given, each with its own output; empty when help was asked for or the
  // line is wrong.
  std::vector<DevelopOptions> files;
  std::filesystem::path output_directory;  // what -o names when it is a directory, or empty
  bool help = false;
  std::string error;  // one line, when the line is wrong
};

// `-o` names the output file of the one input, or a directory (an existing one, or any name ending in
// "/", to be made) that takes <input stem>.<extension of --format> for every input. Outputs of two
// inputs that would coincide are refused here.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// Usage, options and exit codes.
const char* UsageText();

}  // namespace varnix::develop
