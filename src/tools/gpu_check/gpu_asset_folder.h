// Verification of the installed OpenCL asset folder against its "runtime-assets.sha256" list.
#pragma once

#include <QString>

#include <string>
#include <vector>

namespace varnix::gpu_check {

// Checks every entry of the folder's checksum list (layout, path, duplicates, presence, SHA-256) and
// returns the listed paths in file order. Throws std::runtime_error at the first failure.
std::vector<std::string> VerifyGpuAssetFolder(const QString& asset_folder);

}  // namespace varnix::gpu_check
