// Verification of the installed OpenCL asset folder against its "runtime-assets.sha256" list.
#pragma once

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

namespace varnix::gpu_check {

// One line of the checksum list: 64 digest characters, two spaces, a relative path.
struct GpuAssetEntry {
  QByteArray digest;
  QString path;
};

// Parses one line (surrounding white space is ignored). Throws std::runtime_error with
// "Invalid GPU asset checksum entry" for a bad layout and "Invalid GPU asset path: <path>" for an
// absolute path or one with a ".." part.
GpuAssetEntry ParseGpuAssetChecksumLine(const QByteArray& line);

// Checks every entry of the folder's checksum list (layout, path, duplicates, presence, SHA-256) and
// returns the listed paths in file order. Throws std::runtime_error at the first failure.
std::vector<std::string> VerifyGpuAssetFolder(const QString& asset_folder);

}  // namespace varnix::gpu_check
