// Kilnworks: the process's store of named OpenCL programs, each built once on first use and kept until exit.
#pragma once

#include <CL/cl.h>

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kilnworks_export.h"
#include "opencl/programs/opencl_program_descriptor.h"

namespace varnix {

class KILNWORKS_EXPORT Kilnworks {
 public:
  static Kilnworks& Instance();

  Kilnworks(const Kilnworks&) = delete;
  Kilnworks& operator=(const Kilnworks&) = delete;

  void RegisterProgram(OpenClProgramDescriptor descriptor);
  // Builds on first use; other threads asking meanwhile wait for that build. A failed build is
  // permanent: every later call rethrows it.
  cl_program GetProgram(std::string_view name);
  bool IsProgramBuilt(std::string_view name) const;
  std::vector<std::string> RegisteredProgramNames() const;
  std::vector<std::filesystem::path> RegisteredSourcePaths(std::string_view name) const;
  std::string RegisteredBuildOptions(std::string_view name) const;
  // The sink runs on the building thread under the trace lock; it must not replace itself.
  void SetBuildTraceSink(std::function<void(std::string_view)> sink);
  void WarmUpRequiredPrograms();
  void WarmUpAllPrograms();

 private:
  struct ProgramSlot {
    std::string name;
    std::vector<std::filesystem::path> source_paths;
    std::string build_options;
    bool required = false;
    cl_program program = nullptr;
    bool building = false;
    std::exception_ptr error;
    std::condition_variable built_cv;
  };

  Kilnworks();
  ~Kilnworks();

  std::shared_ptr<ProgramSlot> GetProgramSlot(const std::string& name);
  cl_program BuildProgram(const std::shared_ptr<ProgramSlot>& slot);
  static std::string GetBuildLog(cl_program program, cl_device_id device);
  void TraceBuild(std::string_view line);

  mutable std::mutex store_mutex_;
  std::unordered_map<std::string, std::shared_ptr<ProgramSlot>> programs_;
  std::mutex trace_mutex_;
  std::function<void(std::string_view)> trace_sink_;
};

}  // namespace varnix
