// The check run of varnix-gpu-check: assets, program inventory, then a build of every registered program.
#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <ostream>

namespace varnix::gpu_check {

struct GpuCheckSetup {
  // Folder holding the installed sources and "runtime-assets.sha256".
  QString asset_folder;
  // Root that registered source paths must lie below (the build-time source root).
  std::filesystem::path source_root;
  // Registers the programs to check.
  std::function<void()> register_programs;
};

// Runs the command line `arguments` (without the program name). Progress goes to `out`, the failure
// report to `err`. Returns the exit status: 0 after the summary line, 1 after any failure.
int RunGpuCheck(const QStringList& arguments, const GpuCheckSetup& setup, std::ostream& out, std::ostream& err);

}  // namespace varnix::gpu_check
