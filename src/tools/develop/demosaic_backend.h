// The demosaic stage behind one interface, so the pipeline runs unchanged whichever device runs the
// networks: the normalised mosaic in, linear white-balanced camera RGB on the develop device out.
// Each backend aligns the mosaic's phase to the networks' training phase (AlignToTrainingPhase) and
// runs Tilegate's frame driver (tilegate/neural_frame_driver.h) on the device trait of its engine.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>

#include "include/gpu/device_image.h"
#include "tilegate/cfa_pattern.h"
#include "tilegate/neural_frame_driver.h"
#include "tools/develop/raw_file.h"

namespace varnix::develop {

enum class DemosaicBackendKind { kCuda, kOpenCl };

struct DemosaicOutput {
  gpu::DeviceImage rgb;      // CV_32FC3, linear white-balanced camera RGB of the whole mosaic
  int tiles = 0;             // student tiles run; 0 for the whole-frame path
  std::string profile_json;  // where the backend's time went over the frame, a JSON object
};

// Called with (tiles done, tiles in all) as tiles finish, and with (1, 1) after a whole frame.
using DemosaicProgress = NeuralDemosaicProgress;

class DemosaicBackend {
 public:
  virtual ~DemosaicBackend() = default;

  // "cuda" or "opencl", as the command line names it.
  virtual const char* name() const = 0;
  // Loads the network of `kind` ahead of the work; DevelopError kWeightsMissing with the reason when it
  // cannot.
  virtual void LoadNetwork(RawCfaKind kind) = 0;
  // `cfa`: CV_32FC1 from ReadRawFile. Returns with `stream` idle.
  virtual DemosaicOutput Demosaic(const cv::Mat& cfa, const RawCfaPattern& pattern, gpu::DeviceStream& stream,
                                  const DemosaicProgress& progress) = 0;
};

std::unique_ptr<DemosaicBackend> MakeDemosaicBackend(DemosaicBackendKind kind);

}  // namespace varnix::develop
