/*
 * Keeps named OpenCL programs in a process-wide singleton. RegisterProgram stores each descriptor
 * in a shared slot, and GetProgram builds a slot once on first request: it reads the sources,
 * compiles for the Devicore device and caches either the program or the exception. store_mutex_
 * guards the map and every slot's state, and each slot's condition variable lets other callers
 * wait out a build in progress, which runs without the lock. Build start and end go to an optional
 * trace sink under its own mutex, and programs are released only when the singleton is destroyed.
 */
#include "opencl/programs/kilnworks.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "opencl/context/devicore.h"
#include "opencl/context/opencl_api_counters.h"
#include "opencl/programs/opencl_source_paths.h"

namespace varnix {
namespace {

// Resolves and reads each registered path in order, taking the whole file as raw bytes; the first
// path that cannot be opened throws with its resolved form.
std::vector<std::string> LoadSources(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) throw std::runtime_error("Kilnworks: no source paths were registered.");
  std::vector<std::string> sources;
  sources.reserve(paths.size());
  for (const std::filesystem::path& registered : paths) {
    const std::filesystem::path resolved = detail::ResolveOpenClSourcePath(registered);
    std::ifstream file(resolved, std::ios::binary);
    // A directory opens as a stream on Linux but reads as empty text: refuse it like a missing file.
    std::error_code ignored;
    if (!file || std::filesystem::is_directory(resolved, ignored)) {
      throw std::runtime_error("Kilnworks: failed to open source file: " +
                               detail::FormatPathForOpenClDiagnostics(resolved));
    }
    sources.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return sources;
}

}  // namespace

// Function-local static: constructed on the first call, with initialisation the language makes
// thread-safe.
Kilnworks& Kilnworks::Instance() {
  static Kilnworks instance;
  return instance;
}

// Devicore must outlive the programs built on its context, so it is constructed first.
Kilnworks::Kilnworks() { Devicore::Instance(); }

// Only built programs are released; slots that failed or were never built hold null.
Kilnworks::~Kilnworks() {
  for (auto& [name, slot] : programs_) {
    if (slot->program != nullptr) clReleaseProgram(slot->program);
  }
  trace_sink_ = nullptr;
}

// Validation happens before locking. A duplicate name throws and the first registration stays
// unchanged.
void Kilnworks::RegisterProgram(OpenClProgramDescriptor descriptor) {
  if (descriptor.name.empty()) throw std::runtime_error("Kilnworks: program name must not be empty.");
  if (descriptor.source_paths.empty()) {
    throw std::runtime_error("Kilnworks: program must have at least one source path.");
  }
  auto slot = std::make_shared<ProgramSlot>();
  slot->name = descriptor.name;
  slot->source_paths = std::move(descriptor.source_paths);
  slot->build_options = std::move(descriptor.build_options);
  slot->required = descriptor.required;
  std::lock_guard lock(store_mutex_);
  // try_emplace leaves the map untouched when the name already exists.
  if (!programs_.try_emplace(descriptor.name, std::move(slot)).second) {
    throw std::runtime_error("Kilnworks: duplicate program registration: " + descriptor.name);
  }
}

// Returns the shared pointer so the slot stays alive after the lock is released.
std::shared_ptr<Kilnworks::ProgramSlot> Kilnworks::GetProgramSlot(const std::string& name) {
  std::lock_guard lock(store_mutex_);
  const auto it = programs_.find(name);
  if (it == programs_.end()) throw std::runtime_error("Kilnworks: program is not registered: " + name);
  return it->second;
}

// Each pass handles one state: built returns, failed rethrows, building waits. The loop rechecks
// after every wake, which also covers spurious wakeups.
cl_program Kilnworks::GetProgram(std::string_view name) {
  const std::shared_ptr<ProgramSlot> slot = GetProgramSlot(std::string(name));
  std::unique_lock lock(store_mutex_);
  for (;;) {
    if (slot->program != nullptr) return slot->program;
    if (slot->error) std::rethrow_exception(slot->error);
    if (!slot->building) break;
    slot->built_cv.wait(lock);
  }
  // Claimed under the lock, so exactly one thread builds a slot while others wait.
  slot->building = true;
  // The build runs unlocked so other programs can be registered, queried or built meanwhile.
  lock.unlock();
  try {
    cl_program program = BuildProgram(slot);
    lock.lock();
    slot->program = program;
    slot->building = false;
    slot->built_cv.notify_all();
    return program;
  } catch (...) {
    lock.lock();
    slot->error = std::current_exception();
    slot->building = false;
    slot->built_cv.notify_all();
    throw;
  }
}

// Requires an initialized Devicore. Sources load before the begin trace, so a missing file throws
// without any trace line.
cl_program Kilnworks::BuildProgram(const std::shared_ptr<ProgramSlot>& slot) {
  Devicore& devicore = Devicore::Instance();
  if (!devicore.IsInitialized()) throw std::runtime_error("Kilnworks: OpenCL context is not initialized.");
  const OpenClDeviceCapabilities& device = devicore.Capabilities();
  const std::string shown_options = slot->build_options.empty() ? "<none>" : slot->build_options;
  const std::vector<std::string> sources = LoadSources(slot->source_paths);

  const std::string description = "Kilnworks: program='" + slot->name + "', device='" + device.name + "', driver='" +
                                  device.driver_version + "', build_options='" + shown_options + "'";
  TraceBuild("opencl.program.build.begin " + description);
  const auto start = std::chrono::steady_clock::now();

  // The pointers point into `sources`, which lives until the function returns.
  std::vector<const char*> texts;
  std::vector<size_t> lengths;
  for (const std::string& source : sources) {
    texts.push_back(source.data());
    lengths.push_back(source.size());
  }
  cl_int status = CL_SUCCESS;
  cl_program program = clCreateProgramWithSource(devicore.Context(), static_cast<cl_uint>(texts.size()), texts.data(),
                                                 lengths.data(), &status);
  if (status != CL_SUCCESS || program == nullptr) {
    if (program != nullptr) clReleaseProgram(program);
    TraceBuild("opencl.program.build.end program='" + slot->name + "' create_error=" + std::to_string(status));
    throw std::runtime_error(description + ": failed to create program (OpenCL error " + std::to_string(status) + ").");
  }

  cl_device_id device_id = devicore.Device();
  // Builds for the single Devicore device only.
  status = clBuildProgram(program, 1, &device_id, slot->build_options.empty() ? nullptr : slot->build_options.c_str(),
                          nullptr, nullptr);
  // Counted whether the build succeeded or not.
  NoteOpenClProgramBuild();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The end trace is emitted for success and failure alike, before any build log is read.
  TraceBuild("opencl.program.build.end program='" + slot->name + "' error=" + std::to_string(status) +
             " ms=" + std::to_string(elapsed));
  if (status != CL_SUCCESS) {
    // The log is read before the program is released.
    const std::string log = GetBuildLog(program, device_id);
    clReleaseProgram(program);
    std::string message = description + ": failed to build program (OpenCL error " + std::to_string(status) + ").";
    if (!log.empty()) message += "\n" + log;
    throw std::runtime_error(message);
  }
  return program;
}

// Any query failure yields an empty log, so a build error still throws without one; the trailing
// null is dropped.
std::string Kilnworks::GetBuildLog(cl_program program, cl_device_id device) {
  size_t size = 0;
  if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) != CL_SUCCESS) return {};
  std::string log(size, '\0');
  if (size > 0 &&
      clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr) != CL_SUCCESS) {
    return {};
  }
  if (!log.empty() && log.back() == '\0') log.pop_back();
  return log;
}

void Kilnworks::TraceBuild(std::string_view line) {
  std::lock_guard lock(trace_mutex_);
  if (trace_sink_) trace_sink_(line);
}

// True only for a finished build; building or failed slots report false.
bool Kilnworks::IsProgramBuilt(std::string_view name) const {
  std::lock_guard lock(store_mutex_);
  const auto it = programs_.find(std::string(name));
  return it != programs_.end() && it->second->program != nullptr;
}

// Sorted because the map's order is unspecified.
std::vector<std::string> Kilnworks::RegisteredProgramNames() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(store_mutex_);
    names.reserve(programs_.size());
    for (const auto& entry : programs_) names.push_back(entry.first);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An unknown name yields an empty list, unlike GetProgram, which throws.
std::vector<std::filesystem::path> Kilnworks::RegisteredSourcePaths(std::string_view name) const {
  std::lock_guard lock(store_mutex_);
  const auto it = programs_.find(std::string(name));
  return it == programs_.end() ? std::vector<std::filesystem::path>{} : it->second->source_paths;
}

std::string Kilnworks::RegisteredBuildOptions(std::string_view name) const {
  std::lock_guard lock(store_mutex_);
  const auto it = programs_.find(std::string(name));
  return it == programs_.end() ? std::string{} : it->second->build_options;
}

void Kilnworks::SetBuildTraceSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(trace_mutex_);
  trace_sink_ = std::move(sink);
}

// Names are collected under the lock and built after releasing it, since GetProgram takes
// store_mutex_ itself. The first failure propagates and skips the rest.
void Kilnworks::WarmUpRequiredPrograms() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(store_mutex_);
    for (const auto& [name, slot] : programs_) {
      if (slot->required) names.push_back(name);
    }
  }
  for (const std::string& name : names) GetProgram(name);
}

// Builds in sorted name order; the first failure stops the loop.
void Kilnworks::WarmUpAllPrograms() {
  for (const std::string& name : RegisteredProgramNames()) GetProgram(name);
}

}  // namespace varnix
