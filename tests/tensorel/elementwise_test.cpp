/*
 * Tests Relu and Mul, and their in-place forms, through three entry points: raw pointer ranges
 * with a count, DeviceTensor views with arbitrary strides, and gpu::DeviceImage images built from
 * cv::Mat. Results are compared exactly against host computations, since each element is one
 * comparison or one product. Pointer cases deliberately misalign both ends and guard the memory
 * around the range with sentinels. The validation tests pin each error message and show which
 * check wins when several could apply.
 */
#include "tensorel/elementwise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tensor_test_support.h"

namespace varnix::cuda::nn::testing {
namespace {

// Host reference. x > 0 is false for NaN, so a NaN input gives 0, matching what the device kernel
// is expected to produce.
std::vector<double> ReluOf(const std::vector<float>& x) {
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] > 0.0f ? x[i] : 0.0;
  return y;
}

// Lengths around the vector width, and offsets that break the 16-byte alignment of either pointer.
TEST(ReluTest, ContiguousRangesAtEveryAlignment) {
  // Each buffer has 4 spare floats, so an input offset of 1 or an output offset of 2 keeps the
  // n-element slice in bounds. The offsets shift the pointers by 4 and 8 bytes.
  for (int64_t n : {1, 3, 4, 7, 8, 1031}) {
    for (int in_offset : {0, 1}) {
      for (int out_offset : {0, 2}) {
        auto x = RandomValues(static_cast<std::size_t>(n) + 4, static_cast<uint32_t>(n));
        // The NaN sits at the first element the kernel reads for this offset.
        x[in_offset] = std::numeric_limits<float>::quiet_NaN();
        auto dx = ToDevice(x);
        // Every output slot starts at 9, so any write outside the range shows up.
        const std::vector<float> sentinel(static_cast<std::size_t>(n) + 4, 9.0f);
        auto dy = ToDevice(sentinel);
        Relu(dx.get() + in_offset, dy.data() + out_offset, n, nullptr);
        const auto y = ToHost(dy);
        std::vector<float> expected_input(x.begin() + in_offset, x.begin() + in_offset + n);
        std::vector<float> got(y.begin() + out_offset, y.begin() + out_offset + n);
        SCOPED_TRACE(::testing::Message() << "n=" << n << " offsets " << in_offset << "," << out_offset);
        auto want = ReluOf(expected_input);
        want[0] = 0.0;  // a NaN input becomes 0
        // A tolerance of 0 demands bit-for-bit agreement with the host reference.
        ExpectClose(got, want, 0.0);
        // Nothing outside the range is written.
        for (int i = 0; i < out_offset; ++i) EXPECT_EQ(y[i], 9.0f);
        for (std::size_t i = out_offset + n; i < y.size(); ++i) EXPECT_EQ(y[i], 9.0f);
      }
    }
  }
}

TEST(ReluTest, StridedViewMatchesContiguousCopy) {
  const auto x = RandomValues(3 * 5, 41);
  auto dx = ToDevice(x);
  DeviceBuffer<float> dy(15);
  // A transposed 5 x 3 view of a 3 x 5 array, written to a contiguous 5 x 3 output.
  DeviceTensor in = DeviceTensor::Contiguous(dx.data(), {5, 3});
  // Strides {1, 5} make view element (r, c) read x[c*5 + r], the transpose of the 3 x 5 source.
  in.strides[0] = 1;
  in.strides[1] = 5;
  DeviceTensor out = DeviceTensor::Contiguous(dy.data(), {5, 3});
  Relu(in, out, nullptr);
  std::vector<float> transposed(15);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 3; ++c) transposed[r * 3 + c] = x[c * 5 + r];
  ExpectClose(ToHost(dy), ReluOf(transposed), 0.0);

  // In place on the transposed view visits every element of dx once, so the buffer ends equal to
  // ReluOf(x) in its original order.
  ReluInplace(in, nullptr);
  const auto after = ToHost(dx);
  ExpectClose(after, ReluOf(x), 0.0);
}

TEST(ReluTest, ValidatesTensorsAndRanges) {
  auto buffer = ToDevice(std::vector<float>(8, 1.0f));
  DeviceTensor a = DeviceTensor::Contiguous(buffer.data(), {2, 4});
  DeviceTensor none;
  DeviceTensor rank3 = DeviceTensor::Contiguous(buffer.data(), {2, 2, 2});
  DeviceTensor other = DeviceTensor::Contiguous(buffer.data(), {4, 2});
  DeviceTensor negative = DeviceTensor::Contiguous(buffer.data(), {2, 4});
  negative.shape[0] = -2;
  DeviceTensor negative_out = negative;
  // Null data is checked before anything else, for both forms.
  EXPECT_EQ(ErrorOf([&] { Relu(none, a, nullptr); }), "Relu: null DeviceTensor data");
  EXPECT_EQ(ErrorOf([&] { ReluInplace(none, nullptr); }), "Relu: null DeviceTensor data");
  EXPECT_EQ(ErrorOf([&] { Relu(a, rank3, nullptr); }), "Relu: input/output rank mismatch");
  EXPECT_EQ(ErrorOf([&] { Relu(a, other, nullptr); }), "Relu: input/output shape mismatch");
  // Negative extents surface through DeviceTensor's own element count.
  EXPECT_EQ(ErrorOf([&] { Relu(negative, negative_out, nullptr); }), "DeviceTensor: negative shape dimension");
  // The count is checked first, then the pointers. A zero count with null pointers is accepted,
  // while a count of 1 with a null input is refused.
  EXPECT_EQ(ErrorOf([&] { Relu(buffer.get(), buffer.data(), -1, nullptr); }), "Relu: negative element count");
  EXPECT_EQ(ErrorOf([&] { Relu(nullptr, buffer.data(), 1, nullptr); }), "Relu: null device pointer");
  EXPECT_EQ(ErrorOf([&] { Relu(nullptr, nullptr, 0, nullptr); }), "(no error)");
}

TEST(ReluTest, DeviceImagesContinuousAndPitched) {
  cv::Mat host(5, 7, CV_32FC3);
  cv::randu(host, -1.0, 1.0);
  // Relu fills the empty output image; the downloaded type confirms it was created as CV_32FC3.
  gpu::DeviceImage in(host);
  gpu::DeviceImage out;
  Relu(in, out, nullptr);
  cv::Mat got;
  out.download(got);
  ASSERT_EQ(got.type(), CV_32FC3);
  EXPECT_EQ(cv::norm(got, cv::max(host, 0.0), cv::NORM_INF), 0.0);

  // A region of interest is not continuous: the pitched kernel runs in place on it.
  gpu::DeviceImage roi = in(cv::Rect(1, 1, 4, 3));
  ReluInplace(roi, nullptr);
  cv::Mat after;
  in.download(after);
  cv::Mat expected = host.clone();
  cv::Mat window = expected(cv::Rect(1, 1, 4, 3));
  cv::max(window, 0.0, window);
  EXPECT_EQ(cv::norm(after, expected, cv::NORM_INF), 0.0);

  // Continuous images (wrapped dense memory) take the flat contiguous launch.
  const auto values = RandomValues(3 * 4 * 2, 42);
  auto source = ToDevice(values);
  DeviceBuffer<float> target(values.size());
  // Wraps existing device memory: 3 rows x 4 columns x 2 channels = 24 floats, the size of values.
  const gpu::DeviceImage dense_in(3, 4, CV_32FC2, source.data());
  gpu::DeviceImage dense_out(3, 4, CV_32FC2, target.data());
  ASSERT_TRUE(dense_in.isContinuous());
  Relu(dense_in, dense_out, nullptr);
  EXPECT_EQ(static_cast<void*>(dense_out.data), static_cast<void*>(target.data()));  // matching output kept
  ExpectClose(ToHost(target), ReluOf(values), 0.0);

  gpu::DeviceImage empty;
  // An empty input leaves the output empty, even though out held data from the first call.
  Relu(empty, out, nullptr);
  EXPECT_TRUE(out.empty());
  gpu::DeviceImage bytes(2, 2, CV_8UC1);
  // Only 32-bit float images are accepted.
  EXPECT_EQ(ErrorOf([&] { Relu(bytes, out, nullptr); }), "Relu(GpuMat): only CV_32F is supported");
}

TEST(MulTest, ContiguousStridedAndInPlace) {
  for (int64_t n : {3, 9}) {
    for (int offset : {0, 1}) {
      const auto a = RandomValues(static_cast<std::size_t>(n) + 1, 51);
      const auto b = RandomValues(static_cast<std::size_t>(n) + 1, 52);
      auto da = ToDevice(a);
      auto db = ToDevice(b);
      DeviceBuffer<float> dout(static_cast<uint64_t>(n) + 1);
      // Only b is offset, so the two inputs sit at different alignments. Each result is a single
      // float product, compared exactly.
      Mul(da.get(), db.get() + offset, dout.data(), n, nullptr);
      const auto got = ToHost(dout);
      for (int64_t i = 0; i < n; ++i) EXPECT_EQ(got[i], a[i] * b[i + offset]) << n << " " << offset << " " << i;
    }
  }
  const auto a = RandomValues(12, 53);
  const auto b = RandomValues(12, 54);
  auto da = ToDevice(a);
  auto db = ToDevice(b);
  DeviceBuffer<float> dout(12);
  // b read as a transposed view: out[r][c] = a[r][c] * b[c][r].
  const DeviceTensor ta = DeviceTensor::Contiguous(da.data(), {3, 4});
  DeviceTensor tb = DeviceTensor::Contiguous(db.data(), {3, 4});
  // Strides {1, 3} make element (r, c) of tb read b[c*3 + r].
  tb.strides[0] = 1;
  tb.strides[1] = 3;
  DeviceTensor tout = DeviceTensor::Contiguous(dout.data(), {3, 4});
  Mul(ta, tb, tout, nullptr);
  const auto got = ToHost(dout);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(got[r * 4 + c], a[r * 4 + c] * b[c * 3 + r]);

  DeviceTensor inplace = DeviceTensor::Contiguous(da.data(), {3, 4});
  // da now holds a*b, so the pointer form on the next line multiplies by b again.
  MulInplace(inplace, DeviceTensor::Contiguous(db.data(), {3, 4}), nullptr);
  const auto squared = ToHost(da);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(squared[i], a[i] * b[i]);
  MulInplace(da.data(), db.get(), 12, nullptr);
  const auto cubed = ToHost(da);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(cubed[i], a[i] * b[i] * b[i]);
}

TEST(MulTest, Validation) {
  auto buffer = ToDevice(std::vector<float>(8, 1.0f));
  DeviceTensor a = DeviceTensor::Contiguous(buffer.data(), {2, 4});
  DeviceTensor rank1 = DeviceTensor::Contiguous(buffer.data(), {8});
  DeviceTensor other = DeviceTensor::Contiguous(buffer.data(), {4, 2});
  DeviceTensor none;
  // A null input is reported before any rank or shape check.
  EXPECT_EQ(ErrorOf([&] { Mul(a, none, a, nullptr); }), "Mul: null DeviceTensor data");
  EXPECT_EQ(ErrorOf([&] { Mul(a, rank1, a, nullptr); }), "Mul: rank mismatch");
  EXPECT_EQ(ErrorOf([&] { Mul(a, other, a, nullptr); }), "Mul: shape mismatch");
  // The output is checked for rank and shape against the inputs just as b is.
  EXPECT_EQ(ErrorOf([&] { Mul(a, a, rank1, nullptr); }), "Mul: rank mismatch");
  EXPECT_EQ(ErrorOf([&] { Mul(a, a, other, nullptr); }), "Mul: shape mismatch");
  EXPECT_EQ(ErrorOf([&] { Mul(buffer.get(), buffer.get(), buffer.data(), -3, nullptr); }),
            "Mul: negative element count");
  EXPECT_EQ(ErrorOf([&] { Mul(buffer.get(), nullptr, buffer.data(), 3, nullptr); }), "Mul: null device pointer");
  EXPECT_EQ(ErrorOf([&] { Mul(buffer.get(), buffer.get(), nullptr, 3, nullptr); }), "Mul: null device pointer");
}

}  // namespace
}  // namespace varnix::cuda::nn::testing
