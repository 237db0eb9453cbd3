// The command line of varnix-develop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/develop/demosaic_backend.h"
#include "tools/develop/lens_stage.h"
#include "tools/develop/raster_output.h"

namespace varnix::develop {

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
  std::optional<DevelopOptions> options;  // empty when help was asked for or the line is wrong
  bool help = false;
  std::string error;  // one line, when the line is wrong
};

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// Usage, options and exit codes.
const char* UsageText();

}  // namespace varnix::develop
