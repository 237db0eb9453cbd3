// Lens correction (vignetting, distortion, lateral chromatic aberration) of a 24-megapixel RGBA float
// image: the "edit_geometry_lens_calib" kernels on the OpenCL device and the CUDA path on the host
// backend, each against lensfun's own CPU path
// (its colour modifier, its per-channel coordinate modifier, then Lanczos-3 resampling of each channel
// at its coordinates), for the same database lens, on as many threads as the machine has cores.
// Both paths start from the same pristine image in every iteration.
#include <benchmark/benchmark.h>
#include <lensfun.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/ratio_report.h"
#include "edit/runtime/lens/cuda/cuda_lens_calibration.h"
#include "opencl/kernels/cl_test_fixture.h"
#include "opencl/kernels/lens_calib_reference.h"
#include "opencl/kernels/lensfun_lens_record.h"

namespace varnix::bench {
namespace {

// 6000 x 4000 = 24 million pixels, the size used by all three paths and by every Mpixel/s counter.
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

const test::LensShot& Shot() {
  static const test::LensShot shot{"Canon", "Canon EF 24-105mm f/4L IS USM", 24.0f, 4.0f, 1000.0f, kWidth, kHeight};
  return shot;
}

// Built once; the lensfun modifier for the CPU path and the parameter record for the OpenCL and
// CUDA paths both come from it, so all three correct for the same lens and shot.
const test::LensfunLens& Lens() {
  static const test::LensfunLens lens(VARNIX_LENSFUN_DB_DIR, Shot());
  return lens;
}

const std::vector<float>& Pristine() {
  static const std::vector<float> image = [] {
    std::vector<float> px(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        float* p = &px[(static_cast<size_t>(y) * kWidth + x) * 4];
        p[0] = 0.5f + 0.4f * std::sin(0.01f * x) * std::cos(0.013f * y);
        p[1] = 0.3f + 0.00005f * (x + y);
        p[2] = 0.6f + 0.3f * std::cos(0.007f * (x - y));
        p[3] = 1.0f;
      }
    }
    return px;
  }();
  return image;
}

// Lanczos-3 kernel tabulated at 1/1024 steps, as CPU resamplers do.
class Lanczos3Table {
 public:
  // 3 x 1024 + 1 = 3073 entries cover t from 0 to 3; near t = 0 the formula is 0/0, so its limit 1
  // is stored, and the last entry is forced to exactly 0 where the kernel ends.
  Lanczos3Table() : values_(3 * kSteps + 1) {
    for (size_t i = 0; i < values_.size(); ++i) {
      const double t = static_cast<double>(i) / kSteps;
      values_[i] =
          t < 1e-5 ? 1.0f
                   : static_cast<float>(3.0 * std::sin(M_PI * t) * std::sin(M_PI * t / 3.0) / (M_PI * M_PI * t * t));
    }
    values_.back() = 0.0f;
  }
  // Rounds |t| x 1024 to the nearest entry, for example t = -1.5 reads entry 1536; |t| >= 3
  // returns 0, so the index never passes 3072.
  float operator()(float t) const {
    const float a = std::fabs(t);
    return a >= 3.0f ? 0.0f : values_[static_cast<size_t>(a * kSteps + 0.5f)];
  }

 private:
  static constexpr int kSteps = 1024;
  std::vector<float> values_;
};

// Six taps from x0 - 2 to x0 + 3 on each axis, for example px = 10.3 uses columns 8 to 13;
// dividing by the product of the weight sums makes the weights total 1, and taps past an edge
// repeat the border pixel.
float SampleChannel(const float* img, const Lanczos3Table& lanczos, float px, float py, int channel) {
  // Written as a negated test so NaN coordinates also give 0, as do x <= -1 or x >= kWidth, and
  // likewise for y.
  if (!(px > -1.0f && py > -1.0f && px < kWidth && py < kHeight)) return 0.0f;
  const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
  float wx[6], wy[6], sx = 0.0f, sy = 0.0f;
  for (int i = 0; i < 6; ++i) {
    wx[i] = lanczos(px - static_cast<float>(x0 + i - 2));
    wy[i] = lanczos(py - static_cast<float>(y0 + i - 2));
    sx += wx[i];
    sy += wy[i];
  }
  float acc = 0.0f;
  for (int j = 0; j < 6; ++j) {
    const int y = std::clamp(y0 + j - 2, 0, kHeight - 1);
    const float* row = img + static_cast<size_t>(y) * kWidth * 4 + channel;
    float line = 0.0f;
    for (int i = 0; i < 6; ++i) line += wx[i] * row[static_cast<size_t>(std::clamp(x0 + i - 2, 0, kWidth - 1)) * 4];
    acc += wy[j] * line;
  }
  return acc / (sx * sy);
}

// lensfun's colour modifier on rows [y0, y1), in place.
void LensfunVignetting(lfModifier* modifier, float* work, int y0, int y1) {
  // Starting at row y0 gives lensfun the slice's true image row, and the stride kWidth x 16 is one
  // row of four 4-byte floats.
  lf_modifier_apply_color_modification(modifier, work + static_cast<size_t>(y0) * kWidth * 4, 0.0f,
                                       static_cast<float>(y0), kWidth, y1 - y0, LF_CR_4(RED, GREEN, BLUE, UNKNOWN),
                                       kWidth * 16);
}

// lensfun's per-channel coordinates for rows [y0, y1) of the output, each channel resampled at its own.
void LensfunResample(lfModifier* modifier, const Lanczos3Table& lanczos, const float* work, float* out, int y0,
                     int y1) {
  // Six floats per pixel, an x, y pair for red, green and blue in turn as read below; one row's
  // worth, refilled for each row.
  std::vector<float> coords(static_cast<size_t>(kWidth) * 6);
  for (int y = y0; y < y1; ++y) {
    lf_modifier_apply_subpixel_geometry_distortion(modifier, 0.0f, static_cast<float>(y), kWidth, 1, coords.data());
    float* dst = out + static_cast<size_t>(y) * kWidth * 4;
    for (int x = 0; x < kWidth; ++x) {
      const float* c = &coords[static_cast<size_t>(x) * 6];
      dst[4 * x + 0] = SampleChannel(work, lanczos, c[0], c[1], 0);
      dst[4 * x + 1] = SampleChannel(work, lanczos, c[2], c[3], 1);
      dst[4 * x + 2] = SampleChannel(work, lanczos, c[4], c[5], 2);
      // Alpha is resampled at green's coordinates.
      dst[4 * x + 3] = SampleChannel(work, lanczos, c[2], c[3], 3);
    }
  }
}

template <typename Fn>
void OnAllCores(Fn fn) {
  // hardware_concurrency may report 0, hence the floor of 1; rows split as [kHeight t / threads,
  // kHeight (t + 1) / threads), so with 6 threads 0-666, 666-1333 and so on up to 4000, with no
  // gap or overlap.
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { fn(kHeight * t / threads, kHeight * (t + 1) / threads); });
  // Joining every thread before returning is what keeps the two passes in BM_LensfunCpu apart;
  // threads are created on each call, so their start-up is inside the timed loop.
  for (std::thread& thread : pool) thread.join();
}

void BM_LensfunCpu(benchmark::State& state) {
  lfModifier* modifier = Lens().modifier();
  const Lanczos3Table lanczos;
  std::vector<float> work(Pristine().size()), out(Pristine().size());
  for (auto _ : state) {
    // Vignetting works in place, so work is restored from the pristine image in every iteration.
    std::memcpy(work.data(), Pristine().data(), work.size() * sizeof(float));
    // Vignetting must be complete before any row is resampled (rows read their neighbours).
    OnAllCores([&](int y0, int y1) { LensfunVignetting(modifier, work.data(), y0, y1); });
    // Reads work and writes out; keeping them apart means no row reads a neighbour that is already
    // warped.
    OnAllCores([&](int y0, int y1) { LensfunResample(modifier, lanczos, work.data(), out.data(), y0, y1); });
    benchmark::DoNotOptimize(out.data());
  }
  // kIsRate divides by the elapsed time, so the value counts each iteration's 24 megapixels.
  state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight * 1e-6 * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}

void BM_OpenClKernels(benchmark::State& state) {
  // Program build, buffer creation and kernel arguments stay outside the timed loop; the arguments
  // are set once because the buffers never change.
  test::ClTestProgram program(test::LensCalibProgramSources(), "-cl-std=CL1.2");
  const LensCalibGpuParams params = Lens().record();
  test::ClTestBuffer pristine(Pristine());
  test::ClTestBuffer work(Pristine().size() * sizeof(float));
  test::ClTestBuffer out(Pristine().size() * sizeof(float));
  cl_kernel vignetting = program.Kernel("edit_geometry_lens_vignetting_rgba32f");
  cl_kernel warp = program.Kernel("edit_geometry_lens_warp_rgba32f");
  test::SetKernelArgs(vignetting, work, cl_int{kWidth}, params);
  test::SetKernelArgs(warp, work, cl_int{kWidth}, out, cl_int{kWidth}, params);
  cl_command_queue queue = test::ClTestDevice::Instance().queue();
  const size_t global[2] = {kWidth, kHeight};
  for (auto _ : state) {
    // The device-side copy restores work before the in-place vignetting kernel runs again.
    test::CheckCl(clEnqueueCopyBuffer(queue, pristine.get(), work.get(), 0, 0, work.bytes(), 0, nullptr, nullptr),
                  "clEnqueueCopyBuffer");
    test::CheckCl(clEnqueueNDRangeKernel(queue, vignetting, 2, nullptr, global, nullptr, 0, nullptr, nullptr),
                  "clEnqueueNDRangeKernel");
    test::CheckCl(clEnqueueNDRangeKernel(queue, warp, 2, nullptr, global, nullptr, 0, nullptr, nullptr),
                  "clEnqueueNDRangeKernel");
    // Enqueue calls return before the work is done, so clFinish makes each iteration include the
    // kernels' execution.
    test::CheckCl(clFinish(queue), "clFinish");
  }
  state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight * 1e-6 * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}

void BM_CudaPathHostBackend(benchmark::State& state) {
  const LensCalibGpuParams params = Lens().record();
  // The cv::Mat wraps the pristine pixels without copying them; the const_cast only satisfies its
  // constructor.
  const cv::Mat pristine(kHeight, kWidth, CV_32FC4, const_cast<float*>(Pristine().data()));
  const gpu::DeviceImage source(pristine);
  for (auto _ : state) {
    // A clone in every iteration hands ApplyLensCalibration a fresh copy of the source, and the
    // clone's cost is part of the timed loop.
    gpu::DeviceImage image = source.clone();
    CUDA::ApplyLensCalibration(image, params, nullptr);
    benchmark::DoNotOptimize(image.data);
  }
  state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight * 1e-6 * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}

BENCHMARK(BM_LensfunCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpenClKernels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CudaPathHostBackend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace varnix::bench

int main(int argc, char** argv) {
  // The last argument 0 keeps any value the environment already holds.
  setenv("VARNIX_SOURCE_DIR", VARNIX_SOURCE_DIR, 0);
  setenv("POCL_CACHE_DIR", VARNIX_POCL_CACHE_DIR, 0);
  // A ratio below 0.5 meets the goal of at least twice lensfun's speed.
  return varnix::bench::RunWithRatios(
      argc, argv,
      {{"opencl_lens_correction_vs_lensfun_cpu", "BM_OpenClKernels/iterations:3/real_time",
        "BM_LensfunCpu/iterations:3/real_time"},
       {"cuda_host_backend_lens_correction_vs_lensfun_cpu", "BM_CudaPathHostBackend/iterations:3/real_time",
        "BM_LensfunCpu/iterations:3/real_time"}});
}
