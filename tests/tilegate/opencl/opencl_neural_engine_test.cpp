// The OpenCL engine (PoCL) against the CUDA engine on the host backend with the same random-weight files
// and mosaics, and against the numpy reference of the prepared mosaic (engine_reference.py): every
// camera phase of both networks through preparation and the whole-frame call, the product-export and
// minimum sizes with and without the gamma decode, every failure record, the synchronous wrappers, the
// workspace's steady state and a device too small for it.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "faldera/network_pass.h"
#include "opencl/context/opencl_api_counters.h"
#include "opencl_buffers.h"
#include "tilegate/engine_fixtures.h"
#include "tilegate/neural_engine.h"
#include "tilegate/neural_engine_cfa.h"
#include "tilegate/opencl/opencl_neural_engine.h"

namespace varnix::test {
namespace {

// The same registration as in the network tests: the demosaic programs are built before this
// program's first test.
const ::testing::Environment* const kPrograms = ::testing::AddGlobalTestEnvironment(new DemosaicProgramsBuiltFirst);

// One CFA on both sides: its CUDA copy and an OpenCL copy whose rows are padded (pitch != width).
struct TwoSidedCfa {
  // Each row gets 5 extra floats filled with -7, so a kernel that reads past the width or ignores
  // the pitch picks up values that spoil the comparison; for 40 columns the pitch is 45 floats, or
  // 180 bytes.
  explicit TwoSidedCfa(const cv::Mat& host) : cuda(host) {
    const int pitch_floats = host.cols + 5;
    std::vector<float> padded(static_cast<size_t>(host.rows) * pitch_floats, -7.0f);
    for (int y = 0; y < host.rows; ++y) {
      std::copy(host.ptr<float>(y), host.ptr<float>(y) + host.cols,
                padded.begin() + static_cast<size_t>(y) * pitch_floats);
    }
    buffer = UploadCl(padded);
    // The view's fields are buffer, width, height, channel count and row pitch in bytes.
    view = {buffer.get(), host.cols, host.rows, 1, static_cast<int64_t>(pitch_floats) * 4};
  }
  // The CUDA copy keeps the unpadded host rows, so only the OpenCL side exercises a pitch
  // different from the width.
  gpu::DeviceImage cuda;
  opencl::ClDeviceBuffer buffer;
  OpenCL::OpenClImageView view;
};

// Setting the OpenCV generator's state makes every seed give the same uniform values in [0, 1), so
// a case sees the same mosaic on each run.
cv::Mat RandomCfa(int rows, int cols, unsigned seed) {
  cv::Mat host(rows, cols, CV_32FC1);
  cv::theRNG().state = seed;
  cv::randu(host, 0.0f, 1.0f);
  return host;
}

// Reads the image's width * channels floats per row at its own pitch, after the queue has
// finished.
std::vector<float> Read(const OpenCL::OpenClFloatImage& image) {
  return ReadRowsCl(image.buffer(), image.height(), image.width() * image.channels(), image.row_pitch());
}

// Both engines with caches of their own over the random-weight files. The CUDA side runs immediately
// (null stream): its asynchronous discipline is the CUDA engine's own tests' matter.
class EngineBothSides : public ::testing::Test {
 protected:
  // The CUDA cache's lookup ignores its options and always returns the fixture directory, so both
  // engines load the same random weights.
  EngineBothSides() : cuda_cache_([](const FalderaLoadOptions&) { return EngineFixtures(); }) {
    cuda_options_.cache = &cuda_cache_;
    cuda_options_.workspace = &cuda_workspace_;
  }

  // The CUDA whole-frame output's valid region.
  std::vector<float> CudaWholeFrame(const gpu::DeviceImage& cfa, const RawCfaPattern& pattern, bool linear,
                                    CUDA::NeuralDemosaicResult& result) {
    gpu::DeviceImage rgb;
    result = CUDA::EnqueueDemosaicWithNeuralEngine(cfa, pattern, rgb, nullptr, cuda_options_);
    // On failure the result carries the record and the returned vector is empty; callers check
    // result.ok.
    if (!result.ok) return {};
    // The frame is cut to even extents and loses the offset on each side; for 37 x 36 with offset
    // 17 that leaves (36 - 34) x (36 - 34) = 2 x 2.
    const int rows = cfa.rows - cfa.rows % 2 - 2 * result.output_offset;
    const int cols = cfa.cols - cfa.cols % 2 - 2 * result.output_offset;
    // The valid pixels start at the image's top-left corner and are cloned into an image of their
    // own, so finishing them below leaves the engine's output alone.
    gpu::DeviceImage valid = rgb(cv::Rect(0, 0, cols, rows)).clone();
    // When linear is set, the CUDA finishing step runs on the valid region, which is compared with
    // the OpenCL image after its own FinishNeuralEngineRgb.
    if (linear) FinishNeuralEngineRgb(valid, nullptr);
    return DownloadRegion(valid, rows, cols);
  }

  FalderaModelCache cuda_cache_;
  CUDA::NeuralDemosaicWorkspace cuda_workspace_;
  CUDA::NeuralDemosaicOptions cuda_options_;
  // The OpenCL engine with its own cache over the same fixture directory and its own workspace.
  TestOpenClEngine cl_;
};

TEST_F(EngineBothSides, EveryCameraPhaseMatchesTheNumpyReferenceAndTheCudaEngine) {
  const nn::SafetensorsTensorMap tensors = nn::LoadSafetensors(EngineFixtures() / "engine_cases.safetensors");
  int checked = 0;
  // Each case names a mosaic tensor (cfa_<case>), an expected output tensor (rgb_<case>), the CFA
  // kind, the colour codes, and the expected preparation and output geometry.
  for (const auto& c : EngineCases()) {
    const std::string name = c["case"];
    SCOPED_TRACE(name);
    const nn::SafetensorsTensor& raw = tensors.tensors.at("cfa_" + name);
    // The Mat wraps the tensor's floats without copying them; the const_cast only satisfies the
    // constructor, because TwoSidedCfa copies the data before anything writes.
    const TwoSidedCfa cfa(cv::Mat(static_cast<int>(raw.shape[0]), static_cast<int>(raw.shape[1]), CV_32FC1,
                                  const_cast<float*>(raw.data.data())));
    const RawCfaPattern camera = PatternOf(c["kind"] == "xtrans" ? RawCfaKind::XTrans : RawCfaKind::Bayer,
                                           c["rgb_codes"].get<std::vector<int>>());

    OpenCL::OpenClFloatImage prepared;
    // Preparation reports where the usable mosaic starts, its size, and the pattern that the
    // network sees after the shift; the whole-frame call uses that pattern, not the camera's.
    const NeuralEngineCfaPrep prep = OpenCL::PrepareNeuralEngineCfa(cfa.view, camera, prepared);
    ASSERT_TRUE(prep.ok) << prep.error;
    EXPECT_EQ(prep.offset_y, c["offset_y"]);
    EXPECT_EQ(prep.offset_x, c["offset_x"]);
    EXPECT_EQ(prep.height, c["prepared_height"]);
    EXPECT_EQ(prep.width, c["prepared_width"]);
    OpenCL::OpenClFloatImage rgb;
    const OpenCL::NeuralDemosaicResult got =
        OpenCL::EnqueueDemosaicWithNeuralEngine(prepared.view(), prep.pattern, rgb, cl_.options);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.output_offset, c["output_offset"]);
    ASSERT_EQ(rgb.height(), c["output_height"]);
    ASSERT_EQ(rgb.width(), c["output_width"]);
    const std::vector<float> values = Read(rgb);
    // The OpenCL output is compared with the numpy reference of the prepared mosaic.
    EXPECT_LT(RelativeError(values, tensors.tensors.at("rgb_" + name).data), 1e-4);

    gpu::DeviceImage cuda_prepared;
    // The CUDA side prepares the same unpadded mosaic, so the two preparations must agree for the
    // outputs to match.
    const NeuralEngineCfaPrep cuda_prep = PrepareNeuralEngineCfa(cfa.cuda, camera, cuda_prepared, nullptr);
    ASSERT_TRUE(cuda_prep.ok) << cuda_prep.error;
    CUDA::NeuralDemosaicResult want;
    const std::vector<float> cuda = CudaWholeFrame(cuda_prepared, cuda_prep.pattern, false, want);
    ASSERT_TRUE(want.ok) << want.error;
    EXPECT_LT(RelativeError(values, cuda), 1e-4);
    ++checked;
  }
  // Seven cases must have run, so a shortened case list fails the test.
  EXPECT_EQ(checked, 7);
}

TEST_F(EngineBothSides, ProductExportAndMinimumFramesEqualTheCudaEngineBeforeAndAfterTheGammaDecode) {
  const struct {
    RawCfaKind kind;
    int rows, cols;
    int offset;
  } cases[] = {{RawCfaKind::Bayer, 37, 36, 17}, {RawCfaKind::Bayer, 190, 191, 31},  {RawCfaKind::Bayer, 230, 196, 31},
               {RawCfaKind::XTrans, 20, 21, 9}, {RawCfaKind::XTrans, 152, 152, 12}, {RawCfaKind::XTrans, 41, 170, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    // Every size uses seed 11; sizes differ, so the mosaics still differ.
    const TwoSidedCfa cfa(RandomCfa(c.rows, c.cols, 11));
    const RawCfaPattern pattern = FalderaTrainingPattern(c.kind);
    OpenCL::OpenClFloatImage rgb;
    const OpenCL::NeuralDemosaicResult got =
        OpenCL::EnqueueDemosaicWithNeuralEngine(cfa.view, pattern, rgb, cl_.options);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.output_offset, c.offset);
    EXPECT_EQ(rgb.height(), c.rows - c.rows % 2 - 2 * c.offset);
    EXPECT_EQ(rgb.width(), c.cols - c.cols % 2 - 2 * c.offset);
    CUDA::NeuralDemosaicResult want;
    // This compares the output before finishing; want is filled by the CUDA call and checked right
    // after.
    EXPECT_LT(RelativeError(Read(rgb), CudaWholeFrame(cfa.cuda, pattern, false, want)), 1e-4);
    ASSERT_TRUE(want.ok) << want.error;
    EXPECT_EQ(got.output_offset, want.output_offset);
    // The finishing step works in place on the OpenCL image, which is then compared with the CUDA
    // output finished the same way.
    OpenCL::FinishNeuralEngineRgb(rgb.view());
    EXPECT_LT(RelativeError(Read(rgb), CudaWholeFrame(cfa.cuda, pattern, true, want)), 1e-4);
  }
}

TEST_F(EngineBothSides, PreparationKeepsSignsAndZerosAndRefusesWhatTheCudaEngineRefuses) {
  const RawCfaPattern rggb = PatternOf(RawCfaKind::Bayer, {0, 1, 1, 2});
  // Odd width and height, with one planted zero and one planted negative value, to see that
  // preparation neither clamps nor drops them.
  cv::Mat host = RandomCfa(41, 39, 3);
  host.at<float>(5, 6) = 0.0f;
  host.at<float>(7, 8) = -0.25f;
  const TwoSidedCfa cfa(host);
  gpu::DeviceImage cuda_prepared;
  const NeuralEngineCfaPrep want = PrepareNeuralEngineCfa(cfa.cuda, rggb, cuda_prepared, nullptr);
  OpenCL::OpenClFloatImage prepared;
  const NeuralEngineCfaPrep got = OpenCL::PrepareNeuralEngineCfa(cfa.view, rggb, prepared);
  ASSERT_TRUE(want.ok && got.ok) << got.error;
  // One column is dropped to line the mosaic up with the network's pattern, so source column x
  // becomes column x - 1.
  EXPECT_EQ(got.offset_x, 1);
  EXPECT_EQ(got.offset_y, want.offset_y);
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  const std::vector<float> values = Read(prepared);
  EXPECT_LT(RelativeError(values, DownloadRegion(cuda_prepared, want.height, want.width)), 1e-5);
  EXPECT_EQ(values[5 * got.width + 5], 0.0f);  // source (5, 6), one column dropped
  // Source (7, 8) moves to column 7 and must stay negative.
  EXPECT_LT(values[7 * got.width + 7], 0.0f);

  // Preparing a prepared image into itself makes a new buffer: the copy never reads what it writes.
  const cl_mem before = prepared.buffer();
  OpenCL::OpenClFloatImage again = prepared;
  // prepared is both the source and the destination, through the copy named again.
  ASSERT_TRUE(OpenCL::PrepareNeuralEngineCfa(prepared.view(), FalderaTrainingPattern(RawCfaKind::Bayer), again).ok);
  EXPECT_NE(again.buffer(), before);

  const RawCfaPattern two_reds = PatternOf(RawCfaKind::Bayer, {0, 0, 1, 2});
  // The height of 37 keeps the rows inside the 41-row buffer; only the width falls below the
  // minimum.
  const OpenCL::OpenClImageView narrow{cfa.buffer.get(), 36, 37, 1, cfa.view.row_pitch};  // 35 columns after the shift
  const OpenCL::OpenClImageView three_channels{cfa.buffer.get(), 12, 41, 3, cfa.view.row_pitch};
  const struct {
    OpenCL::OpenClImageView view;
    RawCfaPattern pattern;
    std::string error;
  } refusals[] = {
      {cfa.view, two_reds, cfa_messages::kCannotAlign},
      {narrow, rggb, cfa_messages::kBelowMinimum},
      {three_channels, rggb, "Neural Engine preprocess requires a non-empty CV_32FC1 CFA image"},
      {OpenCL::OpenClImageView{}, rggb, "Neural Engine preprocess requires a non-empty CV_32FC1 CFA image"},
  };
  // Each refusal starts from a copy of prepared and must leave its buffer exactly as it was.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.error);
    OpenCL::OpenClFloatImage untouched = prepared;
    const NeuralEngineCfaPrep refused = OpenCL::PrepareNeuralEngineCfa(r.view, r.pattern, untouched);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, r.error);
    EXPECT_EQ(untouched.buffer(), prepared.buffer());
  }
}

TEST_F(EngineBothSides, FailuresAreTheCudaEnginesRecords) {
  // 35 rows is below the Bayer minimum (37 x 36 works in the size test), and 19 rows is below the
  // X-Trans minimum (20 x 21 works).
  const TwoSidedCfa small(RandomCfa(35, 200, 1));
  const TwoSidedCfa frame(RandomCfa(40, 40, 2));
  const TwoSidedCfa tiny_xtrans(RandomCfa(19, 40, 3));
  const RawCfaPattern bayer = FalderaTrainingPattern(RawCfaKind::Bayer);
  const RawCfaPattern xtrans = FalderaTrainingPattern(RawCfaKind::XTrans);
  const struct {
    const char* name;
    const TwoSidedCfa* cfa;
    RawCfaPattern pattern;
    bool tile;
    cv::Point origin;
    bool without_workspace;
    bool missing_model;
  } cases[] = {
      {"no workspace", &frame, bayer, false, {}, true, false},
      {"no workspace, tile", &frame, bayer, true, {}, true, false},
      {"Bayer below the minimum", &small, bayer, false, {}, false, false},
      {"X-Trans below the minimum", &tiny_xtrans, xtrans, false, {}, false, false},
      {"tile origin off the Bayer period", &frame, bayer, true, {-31, -31}, false, false},
      {"tile origin off the X-Trans period", &frame, xtrans, true, {6, 3}, false, false},
      {"missing weight file", &frame, xtrans, false, {}, false, true},
      {"missing weight file, tile", &frame, bayer, true, {0, -32}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh empty directory, so a cache pointed at it has no weight files to
    // find.
    const nn::testing::ScratchDirectory empty_dir;
    CUDA::NeuralDemosaicOptions cuda_options = cuda_options_;
    OpenCL::NeuralDemosaicOptions cl_options = cl_.options;
    // The CUDA cache's lookup returns the empty directory; the OpenCL side gets a fresh cache and
    // the empty model_dir.
    FalderaModelCache empty_cuda_cache([&](const FalderaLoadOptions&) { return empty_dir.path(); });
    opencl::FalderaModelCache empty_cl_cache;
    // Only the copied options lose their workspace; the fixture's own options stay intact for
    // later cases.
    if (c.without_workspace) {
      cuda_options.workspace = nullptr;
      cl_options.workspace = nullptr;
    }
    if (c.missing_model) {
      cuda_options.cache = &empty_cuda_cache;
      cl_options.cache = &empty_cl_cache;
      cl_options.model_dir = empty_dir.path();
    }
    gpu::DeviceImage cuda_rgb;
    OpenCL::OpenClFloatImage cl_rgb;
    const CUDA::NeuralDemosaicResult want =
        c.tile ? CUDA::EnqueueDemosaicStudentTileWithNeuralEngine(c.cfa->cuda, c.origin, c.pattern, cuda_rgb, nullptr,
                                                                  cuda_options)
               : CUDA::EnqueueDemosaicWithNeuralEngine(c.cfa->cuda, c.pattern, cuda_rgb, nullptr, cuda_options);
    const OpenCL::NeuralDemosaicResult got =
        c.tile
            ? OpenCL::EnqueueDemosaicStudentTileWithNeuralEngine(c.cfa->view, c.origin, c.pattern, cl_rgb, cl_options)
            : OpenCL::EnqueueDemosaicWithNeuralEngine(c.cfa->view, c.pattern, cl_rgb, cl_options);
    EXPECT_FALSE(got.ok);
    // Both engines must fail with the same record: status, output offset and error text.
    EXPECT_EQ(got.ok, want.ok);
    EXPECT_EQ(got.output_offset, want.output_offset);
    EXPECT_EQ(got.error, want.error);
    // A failed call must leave the output image empty.
    EXPECT_TRUE(cl_rgb.empty());
  }

  // Images the OpenCL entry points cannot read: the CUDA texts for what is not a CFA, a layout error for
  // rows that would run past the buffer.
  const int64_t pitch = frame.view.row_pitch;
  // The frame's pitch is 45 floats, or 180 bytes: a 41-row view runs past the 40 rows in the
  // buffer, pitch - 24 = 156 bytes is less than the 160 bytes of 40 floats, and pitch + 2 = 182 is
  // not a multiple of 4.
  const struct {
    OpenCL::OpenClImageView view;
    bool tile;
    std::string error;
  } unreadable[] = {
      {{frame.buffer.get(), 10, 40, 3, pitch}, false, "Neural Engine requires a non-empty CV_32FC1 CFA image"},
      {{}, true, "Student tile Neural Engine requires non-empty CV_32FC1 CFA"},
      {{frame.buffer.get(), 40, 41, 1, pitch}, false, "Neural Engine: invalid OpenCL image layout"},
      {{frame.buffer.get(), 40, 40, 1, pitch - 24}, true, "Neural Engine: invalid OpenCL image layout"},
      {{frame.buffer.get(), 40, 40, 1, pitch + 2}, false, "Neural Engine: invalid OpenCL image layout"},
  };
  for (const auto& u : unreadable) {
    SCOPED_TRACE(u.error);
    OpenCL::OpenClFloatImage rgb;
    const OpenClApiCounters before = SnapshotOpenClApiCounters();
    const OpenCL::NeuralDemosaicResult result =
        u.tile ? OpenCL::EnqueueDemosaicStudentTileWithNeuralEngine(u.view, {0, 0}, bayer, rgb, cl_.options)
               : OpenCL::EnqueueDemosaicWithNeuralEngine(u.view, bayer, rgb, cl_.options);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, u.error);
    // Refusals happen before any kernel is queued.
    EXPECT_EQ(DeltaOpenClApiCounters(before, SnapshotOpenClApiCounters()).enqueue_ndrange, 0u);
  }
  // The gamma entry points throw instead of returning a record, so their texts are read through
  // ErrorOf.
  EXPECT_EQ(ErrorOf([&] {
              OpenCL::GammaDecodeImage({frame.buffer.get(), 10, 40, 2, pitch});
            }),
            "Neural Engine gamma: only CV_32FC1/CV_32FC3 are supported");
  EXPECT_EQ(ErrorOf([&] {
              OpenCL::GammaEncodeImage({frame.buffer.get(), 40, 41, 1, pitch});
            }),
            "Neural Engine gamma: invalid OpenCL image layout");
  // An empty view is accepted without error.
  EXPECT_EQ(ErrorOf([&] { OpenCL::GammaEncodeImage({}); }), "(no error)");
}

TEST_F(EngineBothSides, SynchronousCallsWaitOnceAndKeepTheirOwnWorkspaceAlive) {
  const TwoSidedCfa cfa(RandomCfa(40, 40, 5));
  const RawCfaPattern bayer = FalderaTrainingPattern(RawCfaKind::Bayer);
  // Resets the count of host waits, so the check below counts only this test's calls.
  OpenCL::ResetNeuralEngineHostSyncCountForTest();
  OpenCL::NeuralDemosaicOptions own = cl_.options;
  // With no workspace, the synchronous call makes one of its own for the call's duration.
  own.workspace = nullptr;
  OpenCL::OpenClFloatImage rgb;
  const OpenCL::NeuralDemosaicResult result = OpenCL::DemosaicWithNeuralEngine(cfa.view, bayer, rgb, own);
  ASSERT_TRUE(result.ok) << result.error;
  // The synchronous call waits on the host exactly once.
  EXPECT_EQ(OpenCL::NeuralEngineHostSyncCountForTest(), 1u);
  // The call's own workspace is gone, its image is not.
  CUDA::NeuralDemosaicResult want;
  EXPECT_LT(RelativeError(Read(rgb), CudaWholeFrame(cfa.cuda, bayer, false, want)), 1e-4);

  OpenCL::OpenClFloatImage unchanged;
  // This tile origin is refused, so no wait happens and the image stays untouched.
  EXPECT_FALSE(OpenCL::DemosaicStudentTileWithNeuralEngine(cfa.view, {1, 0}, bayer, unchanged, own).ok);
  EXPECT_TRUE(OpenCL::EnqueueDemosaicWithNeuralEngine(cfa.view, bayer, unchanged, cl_.options).ok);
  EXPECT_EQ(OpenCL::NeuralEngineHostSyncCountForTest(), 1u);  // failed calls and enqueues do not wait
  // Lets the enqueued call finish before its image and the fixture are destroyed.
  EXPECT_EQ(clFinish(Devicore::Instance().Queue()), CL_SUCCESS);
}

TEST_F(EngineBothSides, RepeatedCallsAllocateNothingAndASmallDeviceFailsCleanly) {
  OpenClApiCounterScope counting(true);
  const TwoSidedCfa cfa(RandomCfa(60, 60, 6));
  const TwoSidedCfa larger(RandomCfa(120, 120, 7));
  const RawCfaPattern xtrans = FalderaTrainingPattern(RawCfaKind::XTrans);
  OpenCL::OpenClFloatImage rgb;
  // The first call sizes the workspace for 60 x 60; the second measures the steady state.
  ASSERT_TRUE(OpenCL::EnqueueDemosaicWithNeuralEngine(cfa.view, xtrans, rgb, cl_.options).ok);
  const uint64_t generation = cl_.workspace.generation();
  const OpenClApiCounters before = SnapshotOpenClApiCounters();
  ASSERT_TRUE(OpenCL::EnqueueDemosaicWithNeuralEngine(cfa.view, xtrans, rgb, cl_.options).ok);
  const OpenClApiCounters steady = DeltaOpenClApiCounters(before, SnapshotOpenClApiCounters());
  EXPECT_EQ(steady.create_buffer, 0u);
  EXPECT_EQ(steady.queue_finish, 0u);
  EXPECT_EQ(steady.enqueue_ndrange, 9u);  // packing and the pass's eight kernels
  EXPECT_EQ(cl_.workspace.generation(), generation);

  // Room for the larger input and image and one larger slot, not two: the growth fails at its last
  // allocation, frees what it had allocated and leaves the workspace as it was; the next call succeeds.
  const uint64_t owned = cl_.workspace.OwnedDeviceBytes();
  const uint64_t live = opencl::LiveClDeviceBytes();
  const int out = opencl::XTransFaldera::OutputWidth(120, 120);
  const uint64_t slot = opencl::XTransFaldera::EstimateWorkspaceBytes(120, 120) / 2;
  // The limit covers the 120 x 120 input planes (3 * 4 * 120 * 120 = 172800 bytes), the output
  // image at 12 bytes per pixel, and one larger slot.
  opencl::SetClDeviceMemoryLimitForTesting(live + 3 * 4 * 120 * 120 + 12 * out * out + slot);
  const OpenCL::NeuralDemosaicResult refused =
      OpenCL::EnqueueDemosaicWithNeuralEngine(larger.view, xtrans, rgb, cl_.options);
  // The limit is lifted straight after the call, so the expectations and the retry below allocate
  // without it.
  opencl::SetClDeviceMemoryLimitForTesting(std::nullopt);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "OpenClActivationSlots::Reserve: cannot allocate " + std::to_string(slot) +
                               " bytes of OpenCL device memory (OpenCL error -4)");
  EXPECT_EQ(cl_.workspace.OwnedDeviceBytes(), owned);
  EXPECT_EQ(opencl::LiveClDeviceBytes(), live);
  // A failed growth leaves the workspace's generation unchanged.
  EXPECT_EQ(cl_.workspace.generation(), generation);
  ASSERT_TRUE(OpenCL::EnqueueDemosaicWithNeuralEngine(larger.view, xtrans, rgb, cl_.options).ok);
  // The successful retry grows the workspace, which advances its generation.
  EXPECT_GT(cl_.workspace.generation(), generation);
  CUDA::NeuralDemosaicResult want;
  // The output of the grown workspace still matches the CUDA engine.
  EXPECT_LT(RelativeError(Read(rgb), CudaWholeFrame(larger.cuda, xtrans, false, want)), 1e-4);
}

}  // namespace
}  // namespace varnix::test
