/*
 * Implements a reference-counted, pitched 2D image in CUDA runtime memory with a
 * cv::cuda::GpuMat-like interface. Memory comes from a pluggable Allocator. The process-wide
 * default is held atomically and falls back to the runtime allocator. create() asks the image's
 * allocator to fill data, step and refcount, then sets rows, cols and dataend itself. Copies and
 * ROI views share one heap counter that is updated atomically, and the last release() hands the
 * image to its allocator's free. Transfers use 2D copies with the packed row width, so each side
 * keeps its own pitch, and runtime errors become cv::Exception through Check.
 */
#include "gpu_host/device_image.h"

#include <atomic>

#include "gpu_host/runtime_api.h"

namespace varnix::gpu_host {
namespace {

// Turns a runtime error code into a cv::Exception carrying the runtime's message; cudaSuccess
// passes silently.
void Check(cudaError_t error) {
  if (error != cudaSuccess) CV_Error(cv::Error::GpuApiCallError, cudaGetErrorString(error));
}

class RuntimeAllocator final : public DeviceImage::Allocator {
 public:
  // Multi-row images get a pitched allocation, so step may exceed the row width; a single row
  // needs no padding, so step is exactly the width, e.g. 3 columns of CV_8UC3 give step 9. The
  // counter starts at 1 for the image being created, and errors throw from Check rather than
  // returning false.
  bool allocate(DeviceImage* image, int rows, int cols, std::size_t elem_size) override {
    const std::size_t width = static_cast<std::size_t>(cols) * elem_size;
    void* memory = nullptr;
    if (rows > 1) {
      Check(cudaMallocPitch(&memory, &image->step, width, static_cast<std::size_t>(rows)));
    } else {
      Check(cudaMalloc(&memory, width));
      image->step = width;
    }
    image->data = static_cast<unsigned char*>(memory);
    image->datastart = image->data;
    image->refcount = new int(1);
    return true;
  }

  // Frees from datastart, not data, because ROI views move data into the middle of the allocation.
  void free(DeviceImage* image) override {
    cudaFree(image->datastart);
    delete image->refcount;
  }
};

RuntimeAllocator runtime_allocator;
// Atomic so that one thread may replace the default while others create images.
std::atomic<DeviceImage::Allocator*> default_allocator{&runtime_allocator};

// Keeps only the type bits and adds cv::Mat's magic tag, giving the layout that CV_MAT_TYPE and
// CV_ELEM_SIZE decode.
int Flags(int type) { return cv::Mat::MAGIC_VAL | (type & cv::Mat::TYPE_MASK); }

cudaStream_t Handle(DeviceStream& stream) { return stream.handle(); }

}  // namespace

DeviceImage::Allocator* DeviceImage::defaultAllocator() { return default_allocator.load(); }

void DeviceImage::setDefaultAllocator(Allocator* allocator) {
  // Passing null restores the runtime allocator, so create() always has a default to call through.
  default_allocator.store(allocator != nullptr ? allocator : &runtime_allocator);
}

DeviceImage::DeviceImage(Allocator* allocator_) : allocator(allocator_) {}

DeviceImage::DeviceImage(int rows_, int cols_, int type_, Allocator* allocator_) : allocator(allocator_) {
  create(rows_, cols_, type_);
}

DeviceImage::DeviceImage(cv::Size size_, int type_, Allocator* allocator_) : allocator(allocator_) {
  create(size_.height, size_.width, type_);
}

// Wrapped memory has a null refcount, so release() never calls free for it. AUTO_STEP means packed
// rows, e.g. 4 columns of CV_32FC1 give step 16; dataend points one past the last pixel of the
// last row, not past a full pitch.
DeviceImage::DeviceImage(int rows_, int cols_, int type_, void* data_, std::size_t step_)
    : flags(Flags(type_)),
      rows(rows_),
      cols(cols_),
      data(static_cast<unsigned char*>(data_)),
      allocator(defaultAllocator()) {
  step = step_ == cv::Mat::AUTO_STEP ? static_cast<std::size_t>(cols) * elemSize() : step_;
  datastart = data;
  dataend = data + step * static_cast<std::size_t>(rows - 1) + static_cast<std::size_t>(cols) * elemSize();
}

DeviceImage::DeviceImage(cv::InputArray host, Allocator* allocator_) : allocator(allocator_) { upload(host); }

// Copy-constructs first so the view holds a reference, then moves data to the ROI's top-left
// pixel, e.g. step 512, elemSize 4 and roi at (10, 2) give an offset of 2*512 + 10*4 = 1064 bytes.
// step is kept, and a zero-sized ROI drops its reference and becomes empty.
DeviceImage::DeviceImage(const DeviceImage& image, cv::Rect roi) : DeviceImage(image) {
  CV_Assert(roi.x >= 0 && roi.y >= 0 && roi.width >= 0 && roi.height >= 0 && roi.x + roi.width <= image.cols &&
            roi.y + roi.height <= image.rows);
  data += step * static_cast<std::size_t>(roi.y) + static_cast<std::size_t>(roi.x) * elemSize();
  rows = roi.height;
  cols = roi.width;
  if (rows == 0 || cols == 0) release();
}

DeviceImage::DeviceImage(const DeviceImage& other)
    : flags(other.flags),
      rows(other.rows),
      cols(other.cols),
      step(other.step),
      data(other.data),
      refcount(other.refcount),
      datastart(other.datastart),
      dataend(other.dataend),
      allocator(other.allocator) {
  Retain();
}

// Takes over the reference without changing the count and leaves the source empty, so its
// destructor frees nothing.
DeviceImage::DeviceImage(DeviceImage&& other) noexcept
    : flags(other.flags),
      rows(other.rows),
      cols(other.cols),
      step(other.step),
      data(other.data),
      refcount(other.refcount),
      datastart(other.datastart),
      dataend(other.dataend),
      allocator(other.allocator) {
  other.data = other.datastart = nullptr;
  other.dataend = nullptr;
  other.refcount = nullptr;
  other.rows = other.cols = 0;
  other.step = 0;
}

// The temporary retains before the move assignment releases, so assigning a view of the same
// buffer never drops the count to zero in between.
DeviceImage& DeviceImage::operator=(const DeviceImage& other) {
  if (this != &other) {
    DeviceImage copy(other);
    *this = std::move(copy);
  }
  return *this;
}

DeviceImage& DeviceImage::operator=(DeviceImage&& other) noexcept {
  if (this != &other) {
    // Drops the old reference before adopting the other image's fields; the allocator travels with
    // the memory so the one that made it also frees it.
    release();
    flags = other.flags;
    rows = other.rows;
    cols = other.cols;
    step = other.step;
    data = other.data;
    refcount = other.refcount;
    datastart = other.datastart;
    dataend = other.dataend;
    allocator = other.allocator;
    other.data = other.datastart = nullptr;
    other.dataend = nullptr;
    other.refcount = nullptr;
    other.rows = other.cols = 0;
    other.step = 0;
  }
  return *this;
}

DeviceImage::~DeviceImage() { release(); }

// atomic_ref lets images on different threads share the plain int counter without a lock.
void DeviceImage::Retain() {
  if (refcount != nullptr) std::atomic_ref<int>(*refcount).fetch_add(1);
}

void DeviceImage::release() {
  // fetch_sub returns the old value, so 1 means this was the last reference. The fields are
  // cleared either way, but flags are kept, so type() still reports the old type.
  if (refcount != nullptr && std::atomic_ref<int>(*refcount).fetch_sub(1) == 1) allocator->free(this);
  data = datastart = nullptr;
  dataend = nullptr;
  refcount = nullptr;
  rows = cols = 0;
  step = 0;
}

// A matching size and type keep the existing buffer and its contents, so repeated create calls on
// one shape allocate nothing.
void DeviceImage::create(int rows_, int cols_, int type_) {
  type_ &= cv::Mat::TYPE_MASK;
  if (rows == rows_ && cols == cols_ && type() == type_ && data != nullptr) return;
  release();
  // The old buffer is released before sizes are checked; zero rows or columns leave the image
  // empty without allocating.
  CV_Assert(rows_ >= 0 && cols_ >= 0);
  if (rows_ == 0 || cols_ == 0) return;
  // An image built with a null allocator takes the current default at its first allocation.
  if (allocator == nullptr) allocator = defaultAllocator();
  flags = Flags(type_);
  // If the image's own allocator declines, the current default is tried once and becomes this
  // image's allocator.
  if (!allocator->allocate(this, rows_, cols_, elemSize())) {
    allocator = defaultAllocator();
    allocator->allocate(this, rows_, cols_, elemSize());
  }
  rows = rows_;
  cols = cols_;
  // Example: 3 rows, step 1024 and 100 columns of CV_8UC1 give dataend = data + 2048 + 100.
  dataend = data + step * static_cast<std::size_t>(rows - 1) + static_cast<std::size_t>(cols) * elemSize();
}

void DeviceImage::upload(cv::InputArray host) {
  // An empty host image leaves this image empty and copies nothing. The copied width is the packed
  // row in bytes, while each side advances by its own step.
  const cv::Mat source = host.getMat();
  create(source.rows, source.cols, source.type());
  if (empty()) return;
  Check(cudaMemcpy2D(data, step, source.data, source.step, static_cast<std::size_t>(cols) * elemSize(),
                     static_cast<std::size_t>(rows), cudaMemcpyHostToDevice));
}

// Same create and empty handling as the blocking upload, but the copy is issued on the given
// stream.
void DeviceImage::upload(cv::InputArray host, DeviceStream& stream) {
  const cv::Mat source = host.getMat();
  create(source.rows, source.cols, source.type());
  if (empty()) return;
  Check(cudaMemcpy2DAsync(data, step, source.data, source.step, static_cast<std::size_t>(cols) * elemSize(),
                          static_cast<std::size_t>(rows), cudaMemcpyHostToDevice, Handle(stream)));
}

// The output is sized before the empty check, so an empty image still yields an output of zero
// size.
void DeviceImage::download(cv::OutputArray host) const {
  host.create(rows, cols, type());
  if (empty()) return;
  cv::Mat target = host.getMat();
  Check(cudaMemcpy2D(target.data, target.step, data, step, static_cast<std::size_t>(cols) * elemSize(),
                     static_cast<std::size_t>(rows), cudaMemcpyDeviceToHost));
}

void DeviceImage::download(cv::OutputArray host, DeviceStream& stream) const {
  host.create(rows, cols, type());
  if (empty()) return;
  cv::Mat target = host.getMat();
  Check(cudaMemcpy2DAsync(target.data, target.step, data, step, static_cast<std::size_t>(cols) * elemSize(),
                          static_cast<std::size_t>(rows), cudaMemcpyDeviceToHost, Handle(stream)));
}

void DeviceImage::copyTo(DeviceImage& destination) const { copyTo(destination, DeviceStream::Null()); }

void DeviceImage::copyTo(DeviceImage& destination, DeviceStream& stream) const {
  // An empty source empties the destination instead of leaving its old contents.
  if (empty()) {
    destination.release();
    return;
  }
  destination.create(rows, cols, type());
  Check(cudaMemcpy2DAsync(destination.data, destination.step, data, step, static_cast<std::size_t>(cols) * elemSize(),
                          static_cast<std::size_t>(rows), cudaMemcpyDeviceToDevice, Handle(stream)));
}

// The copy keeps this image's allocator but gets a buffer of its own, so it shares neither memory
// nor counter with the original.
DeviceImage DeviceImage::clone() const {
  DeviceImage copy(allocator);
  copyTo(copy);
  return copy;
}

DeviceImage& DeviceImage::setTo(cv::Scalar value) { return setTo(value, DeviceStream::Null()); }

// Device memory is addressable here, so a cv::Mat header over it can fill it.
DeviceImage& DeviceImage::setTo(cv::Scalar value, DeviceStream& stream) {
  // Draining the stream first lets earlier work queued on it finish before the CPU writes. The
  // cv::Mat header borrows data and step without owning them, so its setTo fills this image row by
  // row, honouring the pitch.
  Check(cudaStreamSynchronize(Handle(stream)));
  if (!empty()) cv::Mat(rows, cols, type(), data, step).setTo(value);
  return *this;
}

}  // namespace varnix::gpu_host
