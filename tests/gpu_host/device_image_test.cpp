// The host backend's device image and stream: pitched allocation, transfers, views, shared ownership
// and the conversion kernels receive.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "gpu_host/host_control.h"
#include "include/gpu/device_image.h"

namespace varnix::gpu_host_test {
namespace {

using gpu::DeviceImage;
using gpu::DeviceStream;

// Fills every float of the Mat with 0, 0.25, 0.5, ... in memory order, through ptr<float>, so it
// needs a float element type; a 17x5 CV_32FC3 ramp holds 255 values, the last 63.5.
cv::Mat Ramp(int rows, int cols, int type) {
  cv::Mat host(rows, cols, type);
  float* values = host.ptr<float>();
  for (std::size_t i = 0; i < host.total() * host.channels(); ++i) values[i] = static_cast<float>(i) * 0.25f;
  return host;
}

// Exact equality: same size, same type and a zero infinity-norm difference.
bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

TEST(DeviceImage, UploadAndDownloadThroughPitchedRows) {
  const cv::Mat host = Ramp(17, 5, CV_32FC3);
  DeviceImage image(host);
  EXPECT_EQ(image.rows, 17);
  EXPECT_EQ(image.cols, 5);
  EXPECT_EQ(image.type(), CV_32FC3);
  EXPECT_EQ(image.channels(), 3);
  // A row of 5 three-float pixels needs 60 bytes; the pitch may pad beyond that, and the image
  // must report continuity exactly when it does not.
  EXPECT_GE(image.step, 5u * 12u);
  EXPECT_EQ(image.isContinuous(), image.step == 5u * 12u);
  cv::Mat back;
  image.download(back);
  EXPECT_TRUE(Same(back, host));

  DeviceStream stream;
  cv::Mat streamed;
  DeviceImage copy;
  // The copy and download are only queued on the stream; the result is compared after
  // waitForCompletion, and the copy must have its own memory.
  image.copyTo(copy, stream);
  copy.download(streamed, stream);
  stream.waitForCompletion();
  EXPECT_TRUE(Same(streamed, host));
  EXPECT_NE(copy.data, image.data);
}

TEST(DeviceImage, RegionsShareMemoryAndAreBoundsChecked) {
  DeviceImage image(Ramp(8, 10, CV_32FC1));
  // Rect(x 2, y 3, width 4, height 2): the view keeps the parent's pitch, so it is not continuous
  // and its first element is row 3, column 2 of the parent.
  DeviceImage region = image(cv::Rect(2, 3, 4, 2));
  EXPECT_EQ(region.size(), cv::Size(4, 2));
  EXPECT_EQ(region.step, image.step);
  EXPECT_FALSE(region.isContinuous());
  EXPECT_EQ(region.ptr<float>(0), image.ptr<float>(3) + 2);
  // Writing through the view may change only rows 3-4, columns 2-5 of the parent, which the loop
  // checks cell by cell.
  region.setTo(cv::Scalar(-1.0));
  cv::Mat back;
  image.download(back);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 10; ++x) {
      const bool inside = y >= 3 && y < 5 && x >= 2 && x < 6;
      EXPECT_EQ(back.at<float>(y, x) == -1.0f, inside) << y << "," << x;
    }
  }
  // A zero-width rect gives an empty view; a rect reaching column 11 of a 10-column image, or
  // starting at row -1, throws.
  EXPECT_TRUE(image(cv::Rect(1, 1, 0, 3)).empty());
  EXPECT_THROW(image(cv::Rect(8, 0, 3, 1)), cv::Exception);
  EXPECT_THROW(image(cv::Rect(0, -1, 1, 1)), cv::Exception);
}

TEST(DeviceImage, OwnershipIsSharedAndMemoryReturnedWithTheLastReference) {
  // Counts relative to the allocations already alive, so state left by other tests does not
  // matter.
  const std::size_t live = gpu_host::LiveAllocationCount();
  {
    DeviceImage first(4, 4, CV_32FC4);
    DeviceImage second = first;
    EXPECT_EQ(second.data, first.data);
    // release drops only first's reference; the buffer stays alive, still live + 1, through
    // second.
    first.release();
    EXPECT_TRUE(first.empty());
    EXPECT_FALSE(second.empty());
    EXPECT_EQ(gpu_host::LiveAllocationCount(), live + 1);
    second.setTo(cv::Scalar(1, 2, 3, 4));
    cv::Mat back;
    second.download(back);
    EXPECT_EQ(back.at<cv::Vec4f>(3, 3), cv::Vec4f(1, 2, 3, 4));

    unsigned char* before = second.data;
    // The same size and type keep the buffer; a new size replaces it, still one live allocation,
    // so the old one was returned.
    second.create(4, 4, CV_32FC4);
    EXPECT_EQ(second.data, before);
    second.create(5, 4, CV_32FC4);
    EXPECT_EQ(second.rows, 5);
    EXPECT_EQ(gpu_host::LiveAllocationCount(), live + 1);
  }
  // Leaving the scope drops the last reference, returning the count to where it started.
  EXPECT_EQ(gpu_host::LiveAllocationCount(), live);
}

TEST(DeviceImage, AllocationFailureThrowsAndLeavesTheImageEmpty) {
  DeviceImage image;
  // Makes the next single allocation fail: create must throw, leave the image empty and leave
  // cudaErrorMemoryAllocation as the last error.
  gpu_host::FailNextAllocations(1);
  EXPECT_THROW(image.create(16, 16, CV_32FC1), cv::Exception);
  EXPECT_TRUE(image.empty());
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
}

TEST(DeviceImage, WrappedMemoryIsNotFreedAndConvertsToKernelViews) {
  float* memory = nullptr;
  ASSERT_EQ(cudaMalloc(&memory, 6 * 32), cudaSuccess);
  {
    // Six rows at a 32-byte pitch, exactly 4 float2; the image does not own the memory, so the
    // cudaFree after the scope must still succeed.
    DeviceImage wrapped(6, 4, CV_32FC2, memory, 32);
    const cv::cuda::PtrStepSz<float2> view = wrapped;
    EXPECT_EQ(view.rows, 6);
    EXPECT_EQ(view.cols, 4);
    EXPECT_EQ(view.step, 32u);
    EXPECT_EQ(static_cast<void*>(view.data), static_cast<void*>(memory));
  }
  EXPECT_EQ(cudaFree(memory), cudaSuccess);
}

TEST(DeviceStream, HandlesOfNullCreatedAndWrappedStreams) {
  // The null stream maps to a nullptr handle; a created stream has a real one, which wrapping and
  // copying keep.
  EXPECT_EQ(gpu::StreamHandle(DeviceStream::Null()), nullptr);
  DeviceStream stream;
  cudaStream_t handle = gpu::StreamHandle(stream);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(cudaStreamQuery(handle), cudaSuccess);
  EXPECT_TRUE(stream.queryIfComplete());
  EXPECT_EQ(gpu::StreamHandle(gpu::WrapStream(handle)), handle);
  DeviceStream shared = stream;
  EXPECT_EQ(gpu::StreamHandle(shared), handle);
}

}  // namespace
}  // namespace varnix::gpu_host_test
