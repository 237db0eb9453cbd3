// OpenCL student tiles, as on CUDA: a frame cut into 2 x 2 tiles by the frame plan, at origins on the
// period-safe step less the trained padding (so every tile reaches past two edges of the frame, which are
// mirrored there), stitches by the frame driver to one whole-frame pass decoded to linear, and each tile's network
// input is exactly what the CUDA engine packs for that origin. (The pass over the packed input is the network's,
// compared with CUDA at product-export sizes in opencl_faldera_network_test.) With the shipped X-Trans network a tile
// is as good along the picture's edges as inside.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "opencl_buffers.h"
#include "tilegate/neural_engine.h"
#include "tilegate/neural_frame_driver.h"
#include "tilegate/neural_tile_policy.h"
#include "tilegate/opencl/opencl_frame_device.h"
#include "tilegate/opencl/opencl_neural_engine.h"
#include "tilegate/smooth_picture_edges.h"

namespace varnix::test {
namespace {

const ::testing::Environment* const kPrograms = ::testing::AddGlobalTestEnvironment(new DemosaicProgramsBuiltFirst);

struct TileCase {
  RawCfaKind kind;
  int frame;  // square frame: the smallest that needs two tiles per axis
};

// What the CUDA engine packs for a tile at `origin`: 3 planes of height x width.
std::vector<float> CudaPacking(const gpu::DeviceImage& cfa, cv::Point origin, const RawCfaPattern& pattern, int height,
                               int width) {
  cuda::nn::DeviceBuffer<float> planes(3ull * height * width);
  cuda::nn::DeviceTensor tensor = cuda::nn::DeviceTensor::Contiguous(planes.data(), {1, 3, height, width});
  CUDA::PackReflectPaddedCfaTile(cfa, origin, pattern, tensor, height, width, nullptr);
  std::vector<float> host(planes.size());
  EXPECT_EQ(cudaMemcpy(host.data(), planes.get(), planes.bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
  return host;
}

// The product's device with this test's checks of every tile, and images that start as NaN, so a
// pixel no tile fills shows.
class CheckedTiles : public OpenCL::OpenClFrameDevice {
 public:
  CheckedTiles(TestOpenClEngine& engine, const gpu::DeviceImage& cuda_cfa,
               const varnix::detail::NeuralTilePolicy& policy)
      : OpenClFrameDevice(engine.options), engine_(engine), cuda_cfa_(cuda_cfa), policy_(policy) {}

  static Image NewImage(cv::Size size, int channels) {
    return Upload(cv::Mat(size, CV_32FC(channels), cv::Scalar::all(NAN)));
  }

  OpenCL::NeuralDemosaicResult EnqueueTile(const Image& mosaic, cv::Point origin, const RawCfaPattern& pattern,
                                           Image& rgb) {
    SCOPED_TRACE(std::to_string(origin.x) + "," + std::to_string(origin.y));
    const OpenCL::NeuralDemosaicResult result = OpenClFrameDevice::EnqueueTile(mosaic, origin, pattern, rgb);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.output_offset, policy_.tile_border.width);
    EXPECT_EQ(rgb.width(), policy_.tile_output.width);
    EXPECT_EQ(rgb.height(), policy_.tile_output.height);
    const int input = policy_.tile_input.width;
    EXPECT_EQ(ReadRowsCl(engine_.workspace.input_buffer(), 3 * input, input, 4ull * input),
              CudaPacking(cuda_cfa_, origin, pattern, input, input));
    ++tiles;
    return result;
  }

  int tiles = 0;

 private:
  TestOpenClEngine& engine_;
  const gpu::DeviceImage& cuda_cfa_;
  varnix::detail::NeuralTilePolicy policy_;
};

class OpenClStudentTiles : public ::testing::TestWithParam<TileCase> {};

TEST_P(OpenClStudentTiles, PackAsOnCudaAndStitchToTheWholeFrame) {
  const TileCase c = GetParam();
  const DemosaicPlan plan = PlanNeuralDemosaic(c.kind, cv::Size(c.frame, c.frame));
  const RawCfaPattern pattern = FalderaTrainingPattern(c.kind);
  cv::Mat host(c.frame, c.frame, CV_32FC1);
  cv::theRNG().state = 17;
  cv::randu(host, 0.0f, 1.0f);
  const gpu::DeviceImage cuda_cfa(host);
  const OpenCL::OpenClFloatImage cfa = CheckedTiles::Upload(host);
  TestOpenClEngine tile_engine;
  TestOpenClEngine frame_engine;
  OpenCL::OpenClFloatImage whole;
  const OpenCL::NeuralDemosaicResult frame =
      OpenCL::EnqueueDemosaicWithNeuralEngine(cfa.view(), pattern, whole, frame_engine.options);
  ASSERT_TRUE(frame.ok) << frame.error;
  OpenCL::FinishNeuralEngineRgb(whole.view());
  const std::vector<float> reference = ReadRowsCl(whole.buffer(), whole.height(), 3 * whole.width(), whole.row_pitch());

  CheckedTiles device(tile_engine, cuda_cfa, plan.policy);
  const OpenCL::OpenClFloatImage stitched_rgb = DemosaicStudentTiles(device, cfa, pattern, plan, [](int, int) {});
  const cv::Mat stitched = CheckedTiles::Download(stitched_rgb, cv::Rect(0, 0, c.frame, c.frame));
  EXPECT_EQ(device.tiles, 4);

  // Whole-frame output pixel (y, x) is frame pixel (y + offset, x + offset); there both passes see only
  // real pixels (the offset is at least the network's context).
  int differing = 0;
  for (int y = 0; y < whole.height(); ++y) {
    for (int x = 0; x < whole.width(); ++x) {
      for (int k = 0; k < 3; ++k) {
        const float want = reference[(static_cast<size_t>(y) * whole.width() + x) * 3 + k];
        const float got = stitched.at<cv::Vec3f>(y + frame.output_offset, x + frame.output_offset)[k];
        if (!(std::abs(static_cast<double>(got) - want) <= 1e-5)) {  // NaN: a pixel no tile covered
          if (differing++ < 5) ADD_FAILURE() << "(" << y << "," << x << ")[" << k << "]: " << got << " vs " << want;
        }
      }
    }
  }
  EXPECT_EQ(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(BothNetworks, OpenClStudentTiles,
                         ::testing::Values(TileCase{RawCfaKind::Bayer, 1100}, TileCase{RawCfaKind::XTrans, 1040}),
                         [](const ::testing::TestParamInfo<TileCase>& info) {
                           return std::string(info.param.kind == RawCfaKind::XTrans ? "xtrans" : "bayer");
                         });

// As on CUDA (shipped_weights_engine_test): the pixels beyond the picture are mirrored in the filter
// phase, so the network sees its training pattern along the edges too.
TEST(OpenClStudentTileEdges, XTransTileEdgesAreAsGoodAsItsInterior) {
  opencl::FalderaModelCache cache;  // the model search finds the shipped weights
  OpenCL::NeuralDemosaicOptions options;
  options.cache = &cache;
  const int pad = varnix::detail::MakeXTransStudentTilePolicy().tile_pad.width;
  const cv::Mat picture = SmoothPicture(120);
  const cv::Mat mosaic = TrainingMosaic(picture, RawCfaKind::XTrans);
  const opencl::ClDeviceBuffer buffer = UploadCl(std::vector<float>(mosaic.begin<float>(), mosaic.end<float>()));
  const OpenCL::OpenClImageView cfa{buffer.get(), mosaic.cols, mosaic.rows, 1, static_cast<int64_t>(mosaic.cols) * 4};
  OpenCL::OpenClFloatImage rgb;
  const OpenCL::NeuralDemosaicResult result = OpenCL::DemosaicStudentTileWithNeuralEngine(
      cfa, {-pad, -pad}, FalderaTrainingPattern(RawCfaKind::XTrans), rgb, options);
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.output_offset, pad);  // output pixel (0, 0) is picture pixel (0, 0)
  std::vector<float> values = ReadRowsCl(rgb.buffer(), rgb.height(), 3 * rgb.width(), rgb.row_pitch());
  const cv::Mat out(rgb.height(), rgb.width(), CV_32FC3, values.data());
  const EdgeErrors errors = ErrorsAlongTheEdges(out, picture, pad);
  EXPECT_LT(errors.interior, 0.01);
  EXPECT_LT(errors.worst_edge_line, 5 * errors.interior) << "interior " << errors.interior;
}

}  // namespace
}  // namespace varnix::test
