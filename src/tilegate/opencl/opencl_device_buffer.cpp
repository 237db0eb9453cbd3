/*
 * Owns OpenCL device buffers and keeps a process-wide count of the bytes live buffers hold, with
 * an optional test limit on it. The constructor checks the device's largest allocation, then takes
 * the bytes from the budget before clCreateBuffer, and gives them back if creation fails. Release,
 * called by the destructor and by move assignment, releases the memory object and returns its
 * bytes. A move leaves the source empty, so each buffer's bytes are returned once.
 */
#include "tilegate/opencl/opencl_device_buffer.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "opencl/context/devicore.h"
#include "opencl/context/opencl_api_counters.h"

namespace varnix::opencl {
namespace {

constexpr uint64_t kNoLimit = UINT64_MAX;

std::atomic<uint64_t> g_live_bytes{0};
std::atomic<uint64_t> g_limit_bytes{kNoLimit};

[[noreturn]] void ThrowAllocationFailed(const std::string& what, uint64_t bytes, cl_int code) {
  throw std::runtime_error(what + ": cannot allocate " + std::to_string(bytes) +
                           " bytes of OpenCL device memory (OpenCL error " + std::to_string(code) + ")");
}

// Takes `bytes` from the budget, or fails without taking anything.
bool TakeFromBudget(uint64_t bytes) {
  uint64_t live = g_live_bytes.load();
  do {
    const uint64_t limit = g_limit_bytes.load();
    // Written as live > limit - bytes so the sum cannot overflow: with limit 100, live 60 and
    // bytes 50, 60 > 50 refuses.
    if (limit != kNoLimit && (bytes > limit || live > limit - bytes)) return false;
  } while (!g_live_bytes.compare_exchange_weak(live, live + bytes));
  return true;
}

}  // namespace

ClDeviceBuffer::ClDeviceBuffer(uint64_t bytes, const std::string& what) {
  if (bytes == 0) throw std::runtime_error(what + ": empty OpenCL buffer requested");
  const Devicore& devicore = Devicore::Instance();
  const uint64_t largest = devicore.Capabilities().max_mem_alloc_size;
  // A reported size of 0 skips this check.
  if (largest != 0 && bytes > largest) {
    throw std::runtime_error(what + ": " + std::to_string(bytes) +
                             " bytes exceed the OpenCL device's largest buffer (" + std::to_string(largest) +
                             " bytes)");
  }
  if (!TakeFromBudget(bytes)) ThrowAllocationFailed(what, bytes, CL_MEM_OBJECT_ALLOCATION_FAILURE);
  cl_int error = CL_SUCCESS;
  cl_mem mem = clCreateBuffer(devicore.Context(), CL_MEM_READ_WRITE, static_cast<size_t>(bytes), nullptr, &error);
  if (error != CL_SUCCESS || mem == nullptr) {
    if (mem != nullptr) clReleaseMemObject(mem);
    // Returns the bytes taken from the budget above, since no buffer holds them.
    g_live_bytes -= bytes;
    ThrowAllocationFailed(what, bytes, error != CL_SUCCESS ? error : CL_OUT_OF_RESOURCES);
  }
  NoteOpenClCreateBuffer();
  mem_ = mem;
  bytes_ = bytes;
}

ClDeviceBuffer::~ClDeviceBuffer() { Release(); }

ClDeviceBuffer::ClDeviceBuffer(ClDeviceBuffer&& other) noexcept
    : mem_(std::exchange(other.mem_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ClDeviceBuffer& ClDeviceBuffer::operator=(ClDeviceBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    mem_ = std::exchange(other.mem_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ClDeviceBuffer::Release() noexcept {
  if (mem_ == nullptr) return;
  // OpenCL keeps the memory until the queued commands that use it have finished.
  clReleaseMemObject(mem_);
  NoteOpenClReleaseMemObject();
  g_live_bytes -= bytes_;
  mem_ = nullptr;
  bytes_ = 0;
}

void ClDeviceBuffer::Write(const float* values, size_t count, const std::string& what) {
  const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(float);
  // The size check runs before the empty case, so a zero count is a no-op.
  if (bytes > bytes_) throw std::runtime_error(what + ": upload larger than its OpenCL buffer");
  if (bytes == 0) return;
  // CL_TRUE makes the call return only after `values` has been read, so the caller may reuse it at
  // once.
  const cl_int error = clEnqueueWriteBuffer(Devicore::Instance().Queue(), mem_, CL_TRUE, 0, static_cast<size_t>(bytes),
                                            values, 0, nullptr, nullptr);
  if (error != CL_SUCCESS) {
    throw std::runtime_error(what + ": clEnqueueWriteBuffer failed (OpenCL error " + std::to_string(error) + ")");
  }
  NoteOpenClH2DBytes(bytes);
}

uint64_t ClBufferBytes(cl_mem buffer) {
  size_t bytes = 0;
  // A null buffer or a failed query both give 0.
  if (buffer == nullptr || clGetMemObjectInfo(buffer, CL_MEM_SIZE, sizeof(bytes), &bytes, nullptr) != CL_SUCCESS) {
    return 0;
  }
  return bytes;
}

uint64_t LiveClDeviceBytes() { return g_live_bytes.load(); }

// nullopt removes the limit. A limit below the live bytes frees nothing; it only refuses later
// allocations.
void SetClDeviceMemoryLimitForTesting(std::optional<uint64_t> limit) { g_limit_bytes = limit.value_or(kNoLimit); }

}  // namespace varnix::opencl
