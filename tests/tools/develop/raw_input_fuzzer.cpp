// libFuzzer entry for the raw developer's input: a file's bytes through LibRaw's open and unpack, the
// program's checks and mosaic preparation (levels, white balance, filter layout, crop, colour matrix),
// the phase alignment and the tile plan, up to where the networks would start. Every input is refused
// with DevelopError or yields a mosaic, an aligned mosaic and a plan that hold together.
//
// The size limit is lowered to kFuzzMaxPixels so that every input runs in milliseconds; beyond it
// only the numbers grow. No single allocation may reach 16 MiB (-malloc_limit_mb=16 under libFuzzer,
// raw_input_replay_cap.cpp in the replay): reading holds to the bound raw_file.h states (12 bytes per
// pixel of the limit, LibRaw's image buffer the largest at 8) whatever size a file claims.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "tilegate/cfa_pattern.h"
#include "tilegate/neural_frame_plan.h"
#include "tools/develop/develop_error.h"
#include "tools/develop/raw_file.h"

namespace {

using varnix::develop::RawMosaic;

constexpr int64_t kFuzzMaxPixels = int64_t{1} << 20;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool AllInUnitRange(const cv::Mat& image) {
  for (int y = 0; y < image.rows; ++y) {
    const float* row = image.ptr<float>(y);
    for (int x = 0; x < image.cols; ++x) {
      if (!(row[x] >= 0.0f && row[x] <= 1.0f)) return false;
    }
  }
  return true;
}

void CheckMosaic(const RawMosaic& mosaic) {
  Check(mosaic.cfa.type() == CV_32FC1 && !mosaic.cfa.empty(), "the mosaic is a non-empty float image");
  Check(AllInUnitRange(mosaic.cfa), "mosaic values lie in [0, 1]");
  Check(mosaic.layout.period == 2 || mosaic.layout.period == 6, "the filter period is 2 or 6");
  Check(mosaic.layout.Describe().size() == (mosaic.layout.period == 2 ? 4u : 41u), "the layout reads as letters");
  for (int i = 0; i < 3; ++i) {
    Check(std::isfinite(mosaic.white_balance[i]) && mosaic.white_balance[i] > 0.0f, "white balance is positive");
    for (int j = 0; j < 3; ++j) Check(std::isfinite(mosaic.camera_to_srgb(i, j)), "the colour matrix is finite");
  }
  Check(std::isfinite(mosaic.black_level) && mosaic.black_level < mosaic.white_level, "black lies below white");
}

// The padded mosaic starts on the training phase, holds the picture unchanged and pads it by less than
// a period with pixels of the picture.
void CheckAligned(const RawMosaic& mosaic, const varnix::PhaseAlignedMosaic& aligned) {
  const cv::Mat& cfa = mosaic.cfa;
  const int period = mosaic.layout.period;
  const cv::Rect picture = aligned.picture;
  Check(aligned.mosaic.cols % period == 0 && aligned.mosaic.rows % period == 0, "whole periods");
  Check(picture.size() == cfa.size() && picture.x >= 0 && picture.y >= 0 && picture.x < period && picture.y < period &&
            aligned.mosaic.cols - picture.br().x < period && aligned.mosaic.rows - picture.br().y < period,
        "the picture lies in the padded mosaic, less than a period from each edge");
  Check(cv::norm(aligned.mosaic(picture), cfa, cv::NORM_INF) == 0.0, "the picture is copied unchanged");
  Check(AllInUnitRange(aligned.mosaic), "the padding comes from the picture");
  for (int r = 0; r < period; ++r) {
    for (int c = 0; c < period; ++c) {
      const int camera = mosaic.layout.ColorAt(r, c);
      Check(varnix::RgbColorAt(aligned.pattern, picture.y + r, picture.x + c) == (camera == 3 ? 1 : camera),
            "the padded mosaic is on the training phase");
    }
  }
}

// The whole frame fits one tile's output, or the tiles start on the period and fill every pixel once.
void CheckPlan(const varnix::DemosaicPlan& plan, cv::Size size) {
  const auto& policy = plan.policy;
  if (plan.whole_frame()) {
    Check(size.width <= policy.tile_output.width && size.height <= policy.tile_output.height, "the frame fits");
    return;
  }
  cv::Mat filled = cv::Mat::zeros(size, CV_8UC1);
  const cv::Rect output(0, 0, policy.tile_output.width, policy.tile_output.height);
  for (const varnix::DemosaicTile& tile : plan.tiles) {
    Check(tile.origin.x % policy.cfa_period == 0 && tile.origin.y % policy.cfa_period == 0, "tiles on the period");
    Check((tile.owned & cv::Rect(cv::Point(), size)) == tile.owned, "tiles own picture pixels");
    const cv::Rect source = tile.Source(policy);
    Check((source & output) == source, "a tile's owned pixels come from its output");
    cv::Mat owned = filled(tile.owned);
    owned += 1;
  }
  Check(cv::countNonZero(filled != 1) == 0, "every pixel is owned by exactly one tile");
}

}  // namespace

// One fuzzing job takes one core: OpenCV would spread the mosaic's conversion over all of them.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  cv::setNumThreads(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RawMosaic mosaic;
  try {
    mosaic = varnix::develop::ReadRawBytes(std::span(data, size), "input", kFuzzMaxPixels);
  } catch (const varnix::develop::DevelopError&) {
    return 0;  // refused: the outcome for almost everything
  }
  CheckMosaic(mosaic);
  const varnix::RawCfaPattern pattern = varnix::develop::ToRawCfaPattern(mosaic.layout);
  const varnix::PhaseAlignedMosaic aligned = varnix::AlignToTrainingPhase(mosaic.cfa, pattern);
  CheckAligned(mosaic, aligned);
  CheckPlan(varnix::PlanNeuralDemosaic(pattern.kind, aligned.mosaic.size()), aligned.mosaic.size());
  return 0;
}
