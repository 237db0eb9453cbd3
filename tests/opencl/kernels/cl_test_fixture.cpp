/*
 * Provides the plain OpenCL helpers that kernel tests use, with no Devicore involved. ClTestDevice
 * finds the PoCL platform on first use and holds one context and an in-order queue for the
 * process. ClTestProgram reads source files below $VARNIX_SOURCE_DIR/src, builds them for that
 * device and caches kernels by name. ClTestBuffer copies host data into device buffers and reads
 * it back. The Run functions launch on the shared queue and block until the queue drains, so
 * results can be read right after.
 */
#include "opencl/kernels/cl_test_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "opencl/programs/kilnworks.h"
#include "opencl/programs/opencl_program_table.h"
#include "opencl/programs/opencl_source_paths.h"

namespace varnix::test {
namespace {

std::vector<std::string> RegisteredSources(const std::string& name) {
  // Registration must run before the table can be asked for paths. The absolute paths are then
  // made relative to src/ so that ReadSourceFile can find them again.
  RegisterOpenClBackendPrograms();
  std::vector<std::string> relative;
  for (const std::filesystem::path& path : Kilnworks::Instance().RegisteredSourcePaths(name)) {
    relative.push_back(::varnix::detail::RelativeOpenClSourcePath(path).generic_string());
  }
  if (relative.empty()) throw std::runtime_error("RegisteredProgram: no program is registered as " + name);
  return relative;
}

std::string PlatformName(cl_platform_id platform) {
  std::size_t size = 0;
  // The first call gets the size, including the terminating NUL. The NUL stays in the string,
  // which does not affect the substring search done by the caller.
  CheckCl(clGetPlatformInfo(platform, CL_PLATFORM_NAME, 0, nullptr, &size), "clGetPlatformInfo");
  std::string name(size, '\0');
  CheckCl(clGetPlatformInfo(platform, CL_PLATFORM_NAME, size, name.data(), nullptr), "clGetPlatformInfo");
  return name;
}

// Rounds up to a multiple, for example value 10 and multiple 8: (10 + 7) / 8 * 8 = 16. A multiple
// of zero divides by zero.
std::size_t RoundUp(std::size_t value, std::size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

}  // namespace

void CheckCl(cl_int code, const char* what) {
  if (code != CL_SUCCESS) {
    throw std::runtime_error(std::string(what) + ": OpenCL error " + std::to_string(code));
  }
}

ClTestDevice& ClTestDevice::Instance() {
  // A function-local static is built once on first use, even with concurrent callers, and
  // destroyed at exit.
  static ClTestDevice instance;
  return instance;
}

ClTestDevice::ClTestDevice() {
  cl_uint count = 0;
  CheckCl(clGetPlatformIDs(0, nullptr, &count), "clGetPlatformIDs");
  std::vector<cl_platform_id> platforms(count);
  CheckCl(clGetPlatformIDs(count, platforms.data(), nullptr), "clGetPlatformIDs");
  // The first platform whose name contains the PoCL name is used; the other platforms are ignored.
  const auto pocl = std::find_if(platforms.begin(), platforms.end(), [](cl_platform_id platform) {
    return PlatformName(platform).find("Portable Computing Language") != std::string::npos;
  });
  if (pocl == platforms.end()) {
    throw std::runtime_error("ClTestDevice: no PoCL platform");
  }
  // Asks for a single device of any type, so the first device the platform lists is the one used.
  CheckCl(clGetDeviceIDs(*pocl, CL_DEVICE_TYPE_ALL, 1, &device_, nullptr), "clGetDeviceIDs");
  cl_int code = CL_SUCCESS;
  context_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &code);
  CheckCl(code, "clCreateContext");
  // Properties 0 gives an in-order queue without profiling, which is what lets each launch be
  // followed by one clFinish.
  queue_ = clCreateCommandQueue(context_, device_, 0, &code);
  CheckCl(code, "clCreateCommandQueue");
}

ClTestDevice::~ClTestDevice() {
  // The queue is released before the context it was made from.
  clReleaseCommandQueue(queue_);
  clReleaseContext(context_);
}

std::string ReadSourceFile(const std::string& relative_path) {
  const char* root = std::getenv("VARNIX_SOURCE_DIR");
  // An unset or empty variable is refused rather than resolving paths against the current
  // directory.
  if (root == nullptr || *root == '\0') {
    throw std::runtime_error("ReadSourceFile: VARNIX_SOURCE_DIR is not set");
  }
  const std::string path = std::string(root) + "/src/" + relative_path;
  // Binary mode keeps the bytes exactly as they are on disk.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("ReadSourceFile: cannot open " + path);
  }
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

ClTestProgram::ClTestProgram(const std::vector<std::string>& relative_sources, const std::string& build_options) {
  std::vector<std::string> texts;
  // Each file is read before any OpenCL call, so a missing file throws before a program object
  // exists.
  for (const std::string& path : relative_sources) {
    texts.push_back(ReadSourceFile(path));
  }
  std::vector<const char*> strings;
  std::vector<std::size_t> lengths;
  // The pointers refer into `texts`, which must stay alive until the program is created. Explicit
  // lengths mean the strings need no terminator.
  for (const std::string& text : texts) {
    strings.push_back(text.data());
    lengths.push_back(text.size());
  }
  ClTestDevice& device = ClTestDevice::Instance();
  cl_int code = CL_SUCCESS;
  program_ = clCreateProgramWithSource(device.context(), static_cast<cl_uint>(strings.size()), strings.data(),
                                       lengths.data(), &code);
  CheckCl(code, "clCreateProgramWithSource");
  cl_device_id id = device.device();
  // An empty options string is passed as null rather than as an empty string.
  code = clBuildProgram(program_, 1, &id, build_options.empty() ? nullptr : build_options.c_str(), nullptr, nullptr);
  if (code != CL_SUCCESS) {
    // The log is read before the program is released, since it is queried from the program. The
    // release is needed because a throwing constructor never runs the destructor.
    const std::string log = BuildLog();
    clReleaseProgram(program_);
    std::ostringstream message;
    message << "clBuildProgram: OpenCL error " << code << "\n" << log;
    throw std::runtime_error(message.str());
  }
}

std::string ClTestProgram::BuildLog() const {
  cl_device_id id = ClTestDevice::Instance().device();
  std::size_t size = 0;
  CheckCl(clGetProgramBuildInfo(program_, id, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size), "clGetProgramBuildInfo");
  std::string log(size, '\0');
  CheckCl(clGetProgramBuildInfo(program_, id, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr),
          "clGetProgramBuildInfo");
  // Cuts the text at the first NUL, dropping the terminator the size query included.
  return log.substr(0, log.find('\0'));
}

ClTestProgram::ClTestProgram(const RegisteredProgram& program)
    : ClTestProgram(RegisteredSources(program.name), Kilnworks::Instance().RegisteredBuildOptions(program.name)) {}

ClTestProgram::~ClTestProgram() {
  // Kernels hold references to the program, so they are released first.
  for (auto& [name, kernel] : kernels_) {
    clReleaseKernel(kernel);
  }
  clReleaseProgram(program_);
}

cl_kernel ClTestProgram::Kernel(const std::string& name) {
  // Repeated requests return the cached kernel, so arguments set earlier on it stay set.
  auto found = kernels_.find(name);
  if (found != kernels_.end()) {
    return found->second;
  }
  cl_int code = CL_SUCCESS;
  cl_kernel kernel = clCreateKernel(program_, name.c_str(), &code);
  CheckCl(code, ("clCreateKernel " + name).c_str());
  kernels_.emplace(name, kernel);
  return kernel;
}

std::vector<std::string> ClTestProgram::KernelNames() const {
  std::size_t size = 0;
  CheckCl(clGetProgramInfo(program_, CL_PROGRAM_KERNEL_NAMES, 0, nullptr, &size), "clGetProgramInfo");
  std::string joined(size, '\0');
  CheckCl(clGetProgramInfo(program_, CL_PROGRAM_KERNEL_NAMES, size, joined.data(), nullptr), "clGetProgramInfo");
  // The list is one string of names separated by semicolons; the terminator is trimmed off and any
  // empty entries are skipped.
  joined.resize(joined.find('\0') == std::string::npos ? joined.size() : joined.find('\0'));
  std::vector<std::string> names;
  std::istringstream stream(joined);
  for (std::string name; std::getline(stream, name, ';');) {
    if (!name.empty()) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Delegates through the vector overload, so a zero-filled host copy of the full size is made and
// then copied to the device.
ClTestBuffer::ClTestBuffer(std::size_t bytes) : ClTestBuffer(std::vector<unsigned char>(bytes, 0)) {}

ClTestBuffer::ClTestBuffer(const void* data, std::size_t bytes) : bytes_(bytes) {
  // OpenCL refuses zero-sized buffers; an empty image still needs a valid argument.
  static const unsigned char kPad[4] = {};
  cl_int code = CL_SUCCESS;
  // For zero bytes a small padding buffer is created, but bytes_ stays 0, so Read returns an empty
  // vector.
  mem_ = clCreateBuffer(ClTestDevice::Instance().context(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR,
                        bytes == 0 ? sizeof(kPad) : bytes,
                        bytes == 0 ? const_cast<unsigned char*>(kPad) : const_cast<void*>(data), &code);
  CheckCl(code, "clCreateBuffer");
}

ClTestBuffer::~ClTestBuffer() { clReleaseMemObject(mem_); }

void ClTestBuffer::ReadBytes(void* out, std::size_t bytes) const {
  // Zero bytes enqueue nothing, which also covers buffers created with padding.
  if (bytes == 0) {
    return;
  }
  // CL_TRUE makes the read blocking, so `out` is filled when the call returns.
  CheckCl(clEnqueueReadBuffer(ClTestDevice::Instance().queue(), mem_, CL_TRUE, 0, bytes, out, 0, nullptr, nullptr),
          "clEnqueueReadBuffer");
}

namespace detail {
void SetKernelArg(cl_kernel kernel, cl_uint index, std::size_t size, const void* value) {
  // The argument index goes into the error text so a failing argument can be told apart from the
  // others.
  CheckCl(clSetKernelArg(kernel, index, size, value), ("clSetKernelArg " + std::to_string(index)).c_str());
}
}  // namespace detail

void RunKernel2D(cl_kernel kernel, std::size_t width, std::size_t height, std::size_t local) {
  // A zero width or height still launches one group. For width 10 and local 8, the global size is
  // 16, so kernels must bounds-check the extra work-items.
  const std::size_t global[2] = {RoundUp(std::max<std::size_t>(width, 1), local),
                                 RoundUp(std::max<std::size_t>(height, 1), local)};
  const std::size_t group[2] = {local, local};
  cl_command_queue queue = ClTestDevice::Instance().queue();
  CheckCl(clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, group, 0, nullptr, nullptr),
          "clEnqueueNDRangeKernel");
  // Waits for the queue to finish, so launch errors and results are seen before the function
  // returns.
  CheckCl(clFinish(queue), "clFinish");
}

void RunKernel2DExact(cl_kernel kernel, std::size_t width, std::size_t height) {
  const std::size_t global[2] = {width, height};
  cl_command_queue queue = ClTestDevice::Instance().queue();
  // A null local size leaves the group size to the runtime, and the global range is not rounded
  // up.
  CheckCl(clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, nullptr, 0, nullptr, nullptr),
          "clEnqueueNDRangeKernel");
  CheckCl(clFinish(queue), "clFinish");
}

void RunKernel1D(cl_kernel kernel, std::size_t count, std::size_t local) {
  // For count 100 and local 64, the global size is 128; a count of zero still runs one group.
  const std::size_t global = RoundUp(std::max<std::size_t>(count, 1), local);
  cl_command_queue queue = ClTestDevice::Instance().queue();
  CheckCl(clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, &local, 0, nullptr, nullptr),
          "clEnqueueNDRangeKernel");
  CheckCl(clFinish(queue), "clFinish");
}

}  // namespace varnix::test
