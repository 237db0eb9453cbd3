// Plain OpenCL harness for kernel tests: the PoCL device, programs built from source files of the tree
// (concatenated in the order given, as the program table does), buffers and launches that round the
// global size up to whole work-groups so every kernel meets partial groups at the image edges.
#pragma once

#include <CL/cl.h>

#include <cstddef>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace varnix::test {

// Throws std::runtime_error naming the call and the OpenCL error code when code is not CL_SUCCESS.
void CheckCl(cl_int code, const char* what);

// The first device of the PoCL platform, with its context and an in-order queue; shared by the process.
class ClTestDevice {
 public:
  static ClTestDevice& Instance();

  cl_context context() const { return context_; }
  cl_device_id device() const { return device_; }
  cl_command_queue queue() const { return queue_; }

  ClTestDevice(const ClTestDevice&) = delete;
  ClTestDevice& operator=(const ClTestDevice&) = delete;

 private:
  ClTestDevice();
  ~ClTestDevice();

  cl_device_id device_ = nullptr;
  cl_context context_ = nullptr;
  cl_command_queue queue_ = nullptr;
};

// Reads a file below the source tree's src directory ($VARNIX_SOURCE_DIR/src).
std::string ReadSourceFile(const std::string& relative_path);

// A program of the application's program table, by the name it is registered under.
struct RegisteredProgram {
  std::string name;
};

// A program built from source files relative to src/, passed to the compiler as one string each, in order,
// or the registered program with the table's sources and build options. A build failure throws with the
// compiler log.
class ClTestProgram {
 public:
  ClTestProgram(const std::vector<std::string>& relative_sources, const std::string& build_options);
  explicit ClTestProgram(const RegisteredProgram& program);
  ~ClTestProgram();
  ClTestProgram(const ClTestProgram&) = delete;
  ClTestProgram& operator=(const ClTestProgram&) = delete;

  cl_program get() const { return program_; }
  // The named kernel, created on first request and owned by the program object.
  cl_kernel Kernel(const std::string& name);
  // Names of every kernel the program defines, sorted.
  std::vector<std::string> KernelNames() const;
  // The compiler's messages of the build (warnings included).
  std::string BuildLog() const;

 private:
  cl_program program_ = nullptr;
  std::map<std::string, cl_kernel> kernels_;
};

// A device buffer owned by the test.
class ClTestBuffer {
 public:
  explicit ClTestBuffer(std::size_t bytes);  // zero-filled
  template <typename T>
  explicit ClTestBuffer(const std::vector<T>& values) : ClTestBuffer(values.data(), values.size() * sizeof(T)) {}
  ~ClTestBuffer();
  ClTestBuffer(const ClTestBuffer&) = delete;
  ClTestBuffer& operator=(const ClTestBuffer&) = delete;

  cl_mem get() const { return mem_; }
  std::size_t bytes() const { return bytes_; }

  template <typename T>
  std::vector<T> Read() const {
    std::vector<T> values(bytes_ / sizeof(T));
    ReadBytes(values.data(), values.size() * sizeof(T));
    return values;
  }

 private:
  ClTestBuffer(const void* data, std::size_t bytes);
  void ReadBytes(void* out, std::size_t bytes) const;

  cl_mem mem_ = nullptr;
  std::size_t bytes_ = 0;
};

// Size of a __local kernel argument.
struct ClLocalBytes {
  std::size_t bytes;
};

namespace detail {
void SetKernelArg(cl_kernel kernel, cl_uint index, std::size_t size, const void* value);
inline void SetOneArg(cl_kernel kernel, cl_uint index, const ClTestBuffer& buffer) {
  cl_mem mem = buffer.get();
  SetKernelArg(kernel, index, sizeof(cl_mem), &mem);
}
inline void SetOneArg(cl_kernel kernel, cl_uint index, const ClLocalBytes& local) {
  SetKernelArg(kernel, index, local.bytes, nullptr);
}
template <typename T>
void SetOneArg(cl_kernel kernel, cl_uint index, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>, "kernel arguments are plain values");
  SetKernelArg(kernel, index, sizeof(T), &value);
}
}  // namespace detail

// Sets the kernel's arguments in order: buffers as their cl_mem, ClLocalBytes as __local sizes, values by bytes.
template <typename... Args>
void SetKernelArgs(cl_kernel kernel, const Args&... args) {
  cl_uint index = 0;
  (detail::SetOneArg(kernel, index++, args), ...);
}

// Launches over width x height work-items rounded up to whole local x local groups, then waits.
void RunKernel2D(cl_kernel kernel, std::size_t width, std::size_t height, std::size_t local = 8);
// Exactly width x height work-items, the work-group size left to the runtime, as the application
// launches kernels whose range is the image.
void RunKernel2DExact(cl_kernel kernel, std::size_t width, std::size_t height);
// Launches over count work-items rounded up to whole groups of local, then waits.
void RunKernel1D(cl_kernel kernel, std::size_t count, std::size_t local = 64);

}  // namespace varnix::test
