// Student tiles tile a frame exactly: a frame cut into 2 x 2 tiles by the frame plan, at origins on the
// period-safe step, mirrored beyond its edges, and stitched from the tiles' outputs by the frame driver
// gives the same pixels as one whole-frame pass (decoded to linear) wherever the network sees only real
// pixels in both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "common/deferred_streams.h"
#include "engine_fixtures.h"
#include "tilegate/cuda_frame_device.h"
#include "tilegate/neural_engine.h"
#include "tilegate/neural_engine_cfa.h"
#include "tilegate/neural_frame_driver.h"
#include "tilegate/neural_tile_policy.h"

namespace varnix::test {
namespace {

using CUDA::NeuralDemosaicOptions;
using CUDA::NeuralDemosaicResult;
using CUDA::NeuralDemosaicWorkspace;

struct StitchCase {
  RawCfaKind kind;
  int frame;    // square frame: the smallest that needs two tiles per axis
  int context;  // input pixels on each side an output pixel depends on
};

// The product's device with this test's checks of every tile, and images that start as NaN, so a
// pixel no tile fills shows.
class CheckedTiles : public CudaFrameDevice {
 public:
  CheckedTiles(gpu::DeviceStream& stream, const NeuralDemosaicOptions& options, int border, int output)
      : CudaFrameDevice(stream, options), border_(border), output_(output) {}

  static Image NewImage(cv::Size size, int channels) {
    return Image(cv::Mat(size, CV_32FC(channels), cv::Scalar::all(NAN)));
  }

  NeuralDemosaicResult EnqueueTile(const Image& mosaic, cv::Point origin, const RawCfaPattern& pattern, Image& rgb) {
    const NeuralDemosaicResult result = CudaFrameDevice::EnqueueTile(mosaic, origin, pattern, rgb);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.output_offset, border_);
    EXPECT_EQ(rgb.size(), cv::Size(output_, output_));
    ++tiles;
    return result;
  }

  int tiles = 0;

 private:
  int border_;
  int output_;
};

void ExpectTilesStitchToTheWholeFrame(const StitchCase& c) {
  DeferredStreamsScope deferred;
  FalderaModelCache cache([](const FalderaLoadOptions&) { return EngineFixtures(); });
  const DemosaicPlan plan = PlanNeuralDemosaic(c.kind, cv::Size(c.frame, c.frame));
  const varnix::detail::NeuralTilePolicy& policy = plan.policy;
  const int step = varnix::detail::StudentPeriodSafeStep(policy.tile_output.width, policy.cfa_period);
  ASSERT_EQ(step, policy.tile_step.width);
  const int border = policy.tile_border.width;
  const int output = policy.tile_output.width;

  cv::Mat host(c.frame, c.frame, CV_32FC1);
  cv::randu(host, 0.0f, 1.0f);
  const gpu::DeviceImage cfa(host);
  const RawCfaPattern pattern = FalderaTrainingPattern(c.kind);
  gpu::DeviceStream stream;
  NeuralDemosaicWorkspace workspace;
  NeuralDemosaicOptions options;
  options.cache = &cache;
  options.workspace = &workspace;

  gpu::DeviceImage whole;
  const NeuralDemosaicResult frame = CUDA::EnqueueDemosaicWithNeuralEngine(cfa, pattern, whole, &stream, options);
  ASSERT_TRUE(frame.ok) << frame.error;
  const int frame_out = c.kind == RawCfaKind::XTrans ? XTransFaldera::OutputWidth(c.frame, c.frame)
                                                     : BayerFaldera::OutputWidth(c.frame, c.frame);
  gpu::DeviceImage whole_linear = whole(cv::Rect(0, 0, frame_out, frame_out)).clone();
  FinishNeuralEngineRgb(whole_linear, &stream);
  stream.waitForCompletion();
  cv::Mat reference;
  whole_linear.download(reference);

  // The tiles, origins on the step less the trained padding, each one's own pixels stitched where its
  // output lies.
  CheckedTiles device(stream, options, border, output);
  const gpu::DeviceImage stitched_rgb = DemosaicStudentTiles(device, cfa, pattern, plan, [](int, int) {});
  stream.waitForCompletion();
  cv::Mat stitched;
  stitched_rgb.download(stitched);
  EXPECT_EQ(device.tiles, 4);

  // Whole-frame output pixel (y, x) is frame pixel (y + offset, x + offset); both see only real pixels
  // where the network's context stays inside the frame, which holds for the whole output here.
  ASSERT_GE(frame.output_offset, c.context);
  int differing = 0;
  for (int y = 0; y < frame_out; ++y) {
    for (int x = 0; x < frame_out; ++x) {
      const cv::Vec3f want = reference.at<cv::Vec3f>(y, x);
      const cv::Vec3f got = stitched.at<cv::Vec3f>(y + frame.output_offset, x + frame.output_offset);
      for (int k = 0; k < 3; ++k) {
        if (!(std::abs(static_cast<double>(got[k]) - want[k]) <= 1e-5)) {  // NaN: a pixel no tile covered
          if (differing++ < 5)
            ADD_FAILURE() << "(" << y << "," << x << ")[" << k << "]: " << got[k] << " vs " << want[k];
        }
      }
    }
  }
  EXPECT_EQ(differing, 0);
}

TEST(StudentTiles, BayerTilesStitchToTheWholeFrame) { ExpectTilesStitchToTheWholeFrame({RawCfaKind::Bayer, 1100, 17}); }

TEST(StudentTiles, XTransTilesStitchToTheWholeFrame) {
  ExpectTilesStitchToTheWholeFrame({RawCfaKind::XTrans, 1040, 9});
}

}  // namespace
}  // namespace varnix::test
