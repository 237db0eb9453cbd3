/*
 * Runs the OpenCL kernel check, which only accepts the single argument "--opencl". The asset
 * folder is verified first. Then the setup's callback registers the programs, and every registered
 * source must appear in the verified inventory. Only after that does any OpenCL work start: a
 * build-trace sink is installed, the device is initialised and reported, and each program's
 * kernels are created, counted and released. Progress lines go to `out`. Any exception becomes one
 * line on `err` and exit code 1, and success returns 0.
 */
#include "tools/gpu_check/gpu_check.h"

#include <CL/cl.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "opencl/context/devicore.h"
#include "opencl/programs/kilnworks.h"
#include "opencl/programs/opencl_source_paths.h"
#include "tools/gpu_check/gpu_asset_folder.h"

namespace varnix::gpu_check {
namespace {

// Each line is flushed so output already written stays visible if a later step fails.
void WriteLine(std::ostream& out, std::string_view line) { out << line << '\n' << std::flush; }

// Every registered source must be packaged; checked before any OpenCL work.
void VerifyProgramInventory(const std::vector<std::string>& program_names, const std::filesystem::path& source_root,
                            const std::vector<std::string>& inventory) {
  for (const std::string& name : program_names) {
    const std::vector<std::filesystem::path> paths = Kilnworks::Instance().RegisteredSourcePaths(name);
    if (paths.empty()) throw std::runtime_error("OpenCL program has no sources: " + name);
    for (const std::filesystem::path& path : paths) {
      // The source is made relative to the source root, and an empty result marks a source outside
      // it.
      const std::filesystem::path relative = detail::RelativeOpenClSourcePath(path, source_root);
      if (relative.empty()) throw std::runtime_error("OpenCL source is outside the source root: " + name);
      // Generic form uses "/" separators, matching the paths as the checksum list writes them.
      const std::string listed = relative.generic_string();
      if (std::find(inventory.begin(), inventory.end(), listed) == inventory.end()) {
        throw std::runtime_error("OpenCL source is absent from the package inventory: " + listed);
      }
    }
  }
}

cl_uint CountKernels(const std::string& name, cl_program program) {
  cl_uint count = 0;
  // A first call with no buffer only asks for the kernel count, and a program with no kernels is
  // treated as a failure.
  const cl_int status = clCreateKernelsInProgram(program, 0, nullptr, &count);
  if (status != CL_SUCCESS || count == 0) {
    throw std::runtime_error("Cannot enumerate kernels in " + name + ": OpenCL error " + std::to_string(status));
  }
  std::vector<cl_kernel> kernels(count, nullptr);
  cl_uint created = 0;
  const cl_int create_status = clCreateKernelsInProgram(program, count, kernels.data(), &created);
  // Only the count is needed, so every created kernel is released at once, before the status
  // check, so none stay behind on failure.
  for (cl_kernel kernel : kernels) {
    if (kernel != nullptr) clReleaseKernel(kernel);
  }
  if (create_status != CL_SUCCESS) {
    throw std::runtime_error("Cannot create kernels in " + name + ": OpenCL error " + std::to_string(create_status));
  }
  return count;
}

// Installs the trace sink for the run and removes it afterwards, whatever happens.
class TraceToStream {
 public:
  explicit TraceToStream(std::ostream& out) {
    // The sink keeps a reference to `out`, and the destructor removes it before this object's
    // scope ends.
    Kilnworks::Instance().SetBuildTraceSink([&out](std::string_view line) { WriteLine(out, line); });
  }
  ~TraceToStream() { Kilnworks::Instance().SetBuildTraceSink({}); }
  TraceToStream(const TraceToStream&) = delete;
  TraceToStream& operator=(const TraceToStream&) = delete;
};

void VerifyOpenCl(const GpuCheckSetup& setup, std::ostream& out) {
  const std::vector<std::string> inventory = VerifyGpuAssetFolder(setup.asset_folder);
  setup.register_programs();
  const std::vector<std::string> names = Kilnworks::Instance().RegisteredProgramNames();
  if (names.empty()) throw std::runtime_error("No OpenCL programs are registered");
  VerifyProgramInventory(names, setup.source_root, inventory);

  // Installed before device initialisation and program retrieval, so their build traces reach
  // `out`.
  TraceToStream trace(out);
  Devicore::Instance().Initialize({});
  const OpenClDeviceCapabilities& device = Devicore::Instance().Capabilities();
  WriteLine(out, "OpenCL device=" + device.name + " driver=" + device.driver_version);

  uint64_t total_kernels = 0;
  for (const std::string& name : names) {
    const cl_uint kernels = CountKernels(name, Kilnworks::Instance().GetProgram(name));
    total_kernels += kernels;
    WriteLine(out, "OpenCL program=" + name + " kernels=" + std::to_string(kernels));
  }
  // For example, three programs with 17 kernels in all print "gpu.kernels.ok=opencl programs=3
  // kernels=17".
  WriteLine(out, "gpu.kernels.ok=opencl programs=" + std::to_string(names.size()) +
                     " kernels=" + std::to_string(total_kernels));
}

}  // namespace

int RunGpuCheck(const QStringList& arguments, const GpuCheckSetup& setup, std::ostream& out, std::ostream& err) {
  try {
    // The usage names "--metal", but only "--opencl" is accepted; any other argument fails as a
    // backend that is not built.
    if (arguments.size() != 1) throw std::runtime_error("Usage: varnix-gpu-check --opencl|--metal");
    if (arguments.front() != QLatin1String("--opencl")) {
      throw std::runtime_error("Requested GPU backend is not built: " + arguments.front().toStdString());
    }
    VerifyOpenCl(setup, out);
    return 0;
  } catch (const std::exception& e) {
    err << "GPU kernel verification failed: " << e.what() << '\n' << std::flush;
  } catch (...) {
    err << "GPU kernel verification failed: unknown error\n" << std::flush;
  }
  return 1;
}

}  // namespace varnix::gpu_check
