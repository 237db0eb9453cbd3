/*
 * Keeps named program manifests in a map guarded by one mutex and hands their programs to
 * Kilnworks at most once per manifest. RegisterManifest only stores a manifest after checking it;
 * nothing reaches Kilnworks until RegisterAllPrograms or RegisterProgramsForManifest runs. Both of
 * those take the lock and then call RegisterSlotLocked, which marks each slot as passed, so
 * repeated calls are cheap and do not pass a manifest twice. A manifest registered later is picked
 * up by the next RegisterAllPrograms call.
 */
#include "opencl/programs/opencl_program_registry.h"

#include <algorithm>
#include <stdexcept>

#include "opencl/programs/kilnworks.h"

namespace varnix {

OpenClBackendProgramRegistry& OpenClBackendProgramRegistry::Instance() {
  // A function-local static is initialised once, and that initialisation is thread-safe, so
  // concurrent first calls all get the same registry.
  static OpenClBackendProgramRegistry instance;
  return instance;
}

void OpenClBackendProgramRegistry::RegisterManifest(OpenClProgramManifest manifest) {
  if (manifest.name.empty()) {
    throw std::runtime_error("OpenClBackendProgramRegistry: manifest name must not be empty.");
  }
  if (manifest.programs.empty()) {
    throw std::runtime_error("OpenClBackendProgramRegistry: manifest must contain programs: " + manifest.name);
  }
  // The checks above read only the argument, so the lock is taken just for the lookup and insert
  // that touch shared state.
  std::lock_guard lock(mutex_);
  if (manifests_.contains(manifest.name)) {
    throw std::runtime_error("OpenClBackendProgramRegistry: duplicate manifest registration: " + manifest.name);
  }
  // The name is copied first because building the ManifestSlot argument moves `manifest`, and with
  // it `manifest.name`, before emplace uses the key.
  std::string name = manifest.name;
  manifests_.emplace(std::move(name), ManifestSlot{std::move(manifest), false});
}

void OpenClBackendProgramRegistry::RegisterSlotLocked(ManifestSlot& slot) {
  // If a RegisterProgram call below throws, the flag stays false, and a later call passes the
  // whole manifest again, including the programs that were already passed.
  if (slot.registered) return;
  for (const OpenClProgramDescriptor& program : slot.manifest.programs) Kilnworks::Instance().RegisterProgram(program);
  slot.registered = true;
}

void OpenClBackendProgramRegistry::RegisterAllPrograms() {
  std::lock_guard lock(mutex_);
  for (auto& entry : manifests_) RegisterSlotLocked(entry.second);
}

void OpenClBackendProgramRegistry::RegisterProgramsForManifest(std::string_view name) {
  std::lock_guard lock(mutex_);
  const auto it = manifests_.find(std::string(name));
  if (it == manifests_.end()) {
    throw std::runtime_error("OpenClBackendProgramRegistry: manifest is not registered: " + std::string(name));
  }
  RegisterSlotLocked(it->second);
}

std::vector<std::string> OpenClBackendProgramRegistry::RegisteredManifestNames() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : manifests_) names.push_back(entry.first);
  }
  // unordered_map order is unspecified, so the names are sorted to give a stable result; sorting
  // happens after the lock is released.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace varnix
