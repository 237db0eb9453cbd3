// The whole development of one raw file, stage by stage, with what each stage found and took.
#pragma once

#include <opencv2/core.hpp>

#include <string>

#include "tools/develop/demosaic_backend.h"
#include "tools/develop/develop_options.h"
#include "tools/develop/lens_stage.h"
#include "tools/develop/raw_file.h"

namespace varnix::develop {

struct StageTimes {     // milliseconds of host wall time, each stage waited for
  double decode = 0.0;  // the output check and the decode
  double load_weights = 0.0;
  double demosaic = 0.0;
  double colour = 0.0;
  double lens = 0.0;
  double encode = 0.0;  // sRGB transfer, download, orientation and file encoding
  double total = 0.0;   // decode and the stages after it up to the summary, which is made before the
                        // file is published (in a batch, the wait for the previous file left out)
};

struct DevelopReport {
  ShotMetadata shot;
  std::string cfa;  // CfaLayout::Describe()
  bool xtrans = false;
  cv::Size raw_size;             // the visible area, all of which is developed
  std::string demosaic_backend;  // DemosaicBackend::name()
  int tiles = 0;                 // of one demosaic pass; 0: the whole-frame path
  bool lens_requested = false;
  LensCorrection lens;
  cv::Size output_size;  // upright
  StageTimes times;
  std::string profile_json;  // the model library's profiler over the first demosaic pass, a JSON object
  std::string summary;       // SummaryJson or SummaryLine, as the options ask
};

// A raw file read and checked: what can run ahead while the previous file develops.
struct DecodedRaw {
  RawMosaic mosaic;
  double decode_ms = 0.0;
};

// Checks that options.output can be written (CheckOutputPath), then reads options.input. Touches no
// device, so it may run on any thread.
DecodedRaw DecodeForDevelop(const DevelopOptions& options);

// The stages after decoding, with the networks of `demosaic`; `progress_label` names the progress bar.
// Throws DevelopError (or another std::exception for failures without their own exit code); a failed
// run leaves no output file. Nothing that can fail follows the publishing of the file: the summary is
// made before it.
DevelopReport DevelopDecoded(const DevelopOptions& options, DecodedRaw decoded, DemosaicBackend& demosaic,
                             const std::string& progress_label);

// Both for one file, on a backend of its own.
DevelopReport Develop(const DevelopOptions& options);

// One JSON object: input, camera, lens profile, sizes, stage times and the profiler's view. Bytes of
// names that are not UTF-8 are written as U+FFFD.
std::string SummaryJson(const DevelopOptions& options, const DevelopReport& report);
// One line for people.
std::string SummaryLine(const DevelopOptions& options, const DevelopReport& report);

}  // namespace varnix::develop
