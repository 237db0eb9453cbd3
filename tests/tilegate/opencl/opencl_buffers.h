// Host <-> OpenCL copies for the tests, through the library's own buffers on the process's queue, an
// engine of a test's own, and the programs built before anything else runs.
#pragma once

#include <gtest/gtest.h>

#include <CL/cl.h>

#include <cstdint>
#include <vector>

#include "faldera/faldera_fixtures.h"
#include "opencl/context/devicore.h"
#include "opencl/programs/kilnworks.h"
#include "opencl/programs/opencl_runtime.h"
#include "tilegate/opencl/opencl_device_buffer.h"
#include "tilegate/opencl/opencl_neural_engine.h"

namespace varnix::test {

inline opencl::ClDeviceBuffer UploadCl(const std::vector<float>& values) {
  opencl::ClDeviceBuffer buffer(values.size() * sizeof(float), "test upload");
  buffer.Write(values.data(), values.size(), "test upload");
  return buffer;
}

// rows x row_floats floats of a buffer whose rows are `pitch_bytes` apart, after the queue has run.
inline std::vector<float> ReadRowsCl(cl_mem buffer, int rows, int row_floats, uint64_t pitch_bytes) {
  cl_command_queue queue = Devicore::Instance().Queue();
  EXPECT_EQ(clFinish(queue), CL_SUCCESS);
  std::vector<float> out(static_cast<size_t>(rows) * row_floats);
  const size_t origin[3] = {0, 0, 0};
  const size_t region[3] = {static_cast<size_t>(row_floats) * sizeof(float), static_cast<size_t>(rows), 1};
  EXPECT_EQ(
      clEnqueueReadBufferRect(queue, buffer, CL_TRUE, origin, origin, region, pitch_bytes, 0,
                              static_cast<size_t>(row_floats) * sizeof(float), 0, out.data(), 0, nullptr, nullptr),
      CL_SUCCESS);
  return out;
}

// An OpenCL engine of a test's own: a cache over the random-weight files and a workspace, in `options`.
struct TestOpenClEngine {
  TestOpenClEngine() {
    options.cache = &cache;
    options.model_dir = FalderaFixtures::Directory();
    options.workspace = &workspace;
  }
  TestOpenClEngine(const TestOpenClEngine&) = delete;
  TestOpenClEngine& operator=(const TestOpenClEngine&) = delete;

  opencl::FalderaModelCache cache;
  OpenCL::NeuralDemosaicWorkspace workspace;
  OpenCL::NeuralDemosaicOptions options;
};

// Builds the demosaic programs before the first test. PoCL compiles with an uninstrumented clang, whose
// reads of the main thread's stack ASan checks against poison that host-backend passes can leave there;
// building first keeps the compiler off that stack.
class DemosaicProgramsBuiltFirst : public ::testing::Environment {
 public:
  void SetUp() override {
    InitializeOpenClRuntime(OpenClInitializationOptions{});
    for (const char* program : {"raw_faldera_conv_bayer", "raw_faldera_conv_xtrans", "raw_faldera_structural"}) {
      Kilnworks::Instance().GetProgram(program);
    }
  }
};

}  // namespace varnix::test
