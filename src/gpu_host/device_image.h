// The host backend's stand-in for cv::cuda::GpuMat (Debian's OpenCV has no CUDA): a pitched,
// reference-counted image in runtime device memory with the members the project uses. Failures throw
// cv::Exception, as OpenCV's do.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/core/cuda_types.hpp>

#include <cstddef>

#include "gpu_host/device_stream.h"
#include "gpuhost_export.h"

namespace varnix::gpu_host {

class GPUHOST_EXPORT DeviceImage {
 public:
  class GPUHOST_EXPORT Allocator {
   public:
    virtual ~Allocator() = default;
    // Sets data, datastart, step and refcount (starting at 1) of `image`; false when it cannot.
    virtual bool allocate(DeviceImage* image, int rows, int cols, std::size_t elem_size) = 0;
    virtual void free(DeviceImage* image) = 0;
  };

  // Pitched runtime allocations (cudaMallocPitch; cudaMalloc for single rows).
  static Allocator* defaultAllocator();
  static void setDefaultAllocator(Allocator* allocator);

  explicit DeviceImage(Allocator* allocator = defaultAllocator());
  DeviceImage(int rows, int cols, int type, Allocator* allocator = defaultAllocator());
  DeviceImage(cv::Size size, int type, Allocator* allocator = defaultAllocator());
  // Wraps memory the caller owns; nothing is freed.
  DeviceImage(int rows, int cols, int type, void* data, std::size_t step = cv::Mat::AUTO_STEP);
  // Uploads a host image.
  explicit DeviceImage(cv::InputArray host, Allocator* allocator = defaultAllocator());
  // A view of `roi` sharing the memory of `image`.
  DeviceImage(const DeviceImage& image, cv::Rect roi);
  DeviceImage(const DeviceImage& other);
  DeviceImage(DeviceImage&& other) noexcept;
  DeviceImage& operator=(const DeviceImage& other);
  DeviceImage& operator=(DeviceImage&& other) noexcept;
  ~DeviceImage();

  void create(int rows, int cols, int type);
  void create(cv::Size size, int type) { create(size.height, size.width, type); }
  void release();

  void upload(cv::InputArray host);
  void upload(cv::InputArray host, DeviceStream& stream);
  void download(cv::OutputArray host) const;
  void download(cv::OutputArray host, DeviceStream& stream) const;
  void copyTo(DeviceImage& destination) const;
  void copyTo(DeviceImage& destination, DeviceStream& stream) const;
  DeviceImage clone() const;
  DeviceImage& setTo(cv::Scalar value);
  DeviceImage& setTo(cv::Scalar value, DeviceStream& stream);

  DeviceImage operator()(cv::Rect roi) const { return DeviceImage(*this, roi); }

  int type() const { return CV_MAT_TYPE(flags); }
  int depth() const { return CV_MAT_DEPTH(flags); }
  int channels() const { return CV_MAT_CN(flags); }
  std::size_t elemSize() const { return CV_ELEM_SIZE(flags); }
  std::size_t elemSize1() const { return CV_ELEM_SIZE1(flags); }
  cv::Size size() const { return cv::Size(cols, rows); }
  bool empty() const { return data == nullptr; }
  bool isContinuous() const { return rows <= 1 || step == cols * elemSize(); }

  unsigned char* ptr(int y = 0) { return data + step * static_cast<std::size_t>(y); }
  const unsigned char* ptr(int y = 0) const { return data + step * static_cast<std::size_t>(y); }
  template <typename T>
  T* ptr(int y = 0) {
    return reinterpret_cast<T*>(ptr(y));
  }
  template <typename T>
  const T* ptr(int y = 0) const {
    return reinterpret_cast<const T*>(ptr(y));
  }

  template <typename T>
  operator cv::cuda::PtrStepSz<T>() const {
    return cv::cuda::PtrStepSz<T>(rows, cols, reinterpret_cast<T*>(data), step);
  }
  template <typename T>
  operator cv::cuda::PtrStep<T>() const {
    return cv::cuda::PtrStep<T>(reinterpret_cast<T*>(data), step);
  }

  int flags = 0;
  int rows = 0;
  int cols = 0;
  std::size_t step = 0;
  unsigned char* data = nullptr;
  int* refcount = nullptr;  // null for wrapped memory
  unsigned char* datastart = nullptr;
  const unsigned char* dataend = nullptr;
  Allocator* allocator = nullptr;

 private:
  void Retain();
};

}  // namespace varnix::gpu_host
