// The manifests of every OpenCL program of the application, handed to Kilnworks once each.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kilnworks_export.h"
#include "opencl/programs/opencl_program_descriptor.h"

namespace varnix {

class KILNWORKS_EXPORT OpenClBackendProgramRegistry {
 public:
  struct ManifestSlot {
    OpenClProgramManifest manifest;
    // Its programs have been passed to Kilnworks.
    bool registered = false;
  };

  static OpenClBackendProgramRegistry& Instance();

  OpenClBackendProgramRegistry(const OpenClBackendProgramRegistry&) = delete;
  OpenClBackendProgramRegistry& operator=(const OpenClBackendProgramRegistry&) = delete;

  void RegisterManifest(OpenClProgramManifest manifest);
  // Passes the programs of every manifest not passed yet to Kilnworks::RegisterProgram.
  void RegisterAllPrograms();
  void RegisterProgramsForManifest(std::string_view name);
  std::vector<std::string> RegisteredManifestNames() const;

 private:
  OpenClBackendProgramRegistry() = default;
  ~OpenClBackendProgramRegistry() = default;

  static void RegisterSlotLocked(ManifestSlot& slot);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, ManifestSlot> manifests_;
};

}  // namespace varnix
