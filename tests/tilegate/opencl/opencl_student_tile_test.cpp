// OpenCL student tiles, as on CUDA: a frame cut into 2 x 2 tiles at origins on the period-safe step less
// the trained padding (so every tile reaches past two edges of the frame, which are mirrored there)
// stitches to one whole-frame pass decoded to linear, and each tile's network input is exactly what the
// CUDA engine packs for that origin. (The pass over the packed input is the network's, compared with
// CUDA at product-export sizes in opencl_faldera_network_test.) With the shipped X-Trans network a tile is
// as good along the picture's edges as inside.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "opencl_buffers.h"
#include "tilegate/neural_engine.h"
#include "tilegate/neural_tile_policy.h"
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

class OpenClStudentTiles : public ::testing::TestWithParam<TileCase> {};

TEST_P(OpenClStudentTiles, PackAsOnCudaAndStitchToTheWholeFrame) {
  const TileCase c = GetParam();
  const varnix::detail::NeuralTilePolicy policy = c.kind == RawCfaKind::XTrans
                                                      ? varnix::detail::MakeXTransStudentTilePolicy()
                                                      : varnix::detail::MakeBayerStudentTilePolicy();
  const RawCfaPattern pattern = FalderaTrainingPattern(c.kind);
  cv::Mat host(c.frame, c.frame, CV_32FC1);
  cv::theRNG().state = 17;
  cv::randu(host, 0.0f, 1.0f);
  const gpu::DeviceImage cuda_cfa(host);
  const opencl::ClDeviceBuffer buffer = UploadCl(std::vector<float>(host.begin<float>(), host.end<float>()));
  const OpenCL::OpenClImageView cfa{buffer.get(), c.frame, c.frame, 1, static_cast<int64_t>(c.frame) * 4};
  TestOpenClEngine tile_engine;
  TestOpenClEngine frame_engine;
  OpenCL::OpenClFloatImage whole;
  const OpenCL::NeuralDemosaicResult frame =
      OpenCL::EnqueueDemosaicWithNeuralEngine(cfa, pattern, whole, frame_engine.options);
  ASSERT_TRUE(frame.ok) << frame.error;
  OpenCL::FinishNeuralEngineRgb(whole.view());
  const std::vector<float> reference = ReadRowsCl(whole.buffer(), whole.height(), 3 * whole.width(), whole.row_pitch());

  const int border = policy.tile_border.width;
  const int output = policy.tile_output.width;
  const int input = policy.tile_input.width;
  const int step = varnix::detail::StudentPeriodSafeStep(output, policy.cfa_period);
  std::vector<float> stitched(static_cast<size_t>(c.frame) * c.frame * 3, NAN);
  int tiles = 0;
  for (int ty = -policy.tile_pad.height; ty + border < c.frame; ty += step) {
    for (int tx = -policy.tile_pad.width; tx + border < c.frame; tx += step) {
      SCOPED_TRACE(std::to_string(tx) + "," + std::to_string(ty));
      OpenCL::OpenClFloatImage rgb;
      const OpenCL::NeuralDemosaicResult result =
          OpenCL::EnqueueDemosaicStudentTileWithNeuralEngine(cfa, {tx, ty}, pattern, rgb, tile_engine.options);
      ASSERT_TRUE(result.ok) << result.error;
      ASSERT_EQ(result.output_offset, border);
      ASSERT_EQ(rgb.width(), output);
      ASSERT_EQ(rgb.height(), output);
      EXPECT_EQ(ReadRowsCl(tile_engine.workspace.input_buffer(), 3 * input, input, 4ull * input),
                CudaPacking(cuda_cfa, {tx, ty}, pattern, input, input));
      const std::vector<float> tile = ReadRowsCl(rgb.buffer(), output, 3 * output, rgb.row_pitch());
      for (int y = 0; y < output; ++y) {
        for (int x = 0; x < output; ++x) {
          const int fy = ty + border + y;
          const int fx = tx + border + x;
          if (fy < 0 || fx < 0 || fy >= c.frame || fx >= c.frame) continue;
          for (int k = 0; k < 3; ++k) {
            stitched[(static_cast<size_t>(fy) * c.frame + fx) * 3 + k] =
                tile[(static_cast<size_t>(y) * output + x) * 3 + k];
          }
        }
      }
      ++tiles;
    }
  }
  EXPECT_EQ(tiles, 4);

  // Whole-frame output pixel (y, x) is frame pixel (y + offset, x + offset); there both passes see only
  // real pixels (the offset is at least the network's context).
  int differing = 0;
  for (int y = 0; y < whole.height(); ++y) {
    for (int x = 0; x < whole.width(); ++x) {
      for (int k = 0; k < 3; ++k) {
        const float want = reference[(static_cast<size_t>(y) * whole.width() + x) * 3 + k];
        const float got =
            stitched[(static_cast<size_t>(y + frame.output_offset) * c.frame + x + frame.output_offset) * 3 + k];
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
