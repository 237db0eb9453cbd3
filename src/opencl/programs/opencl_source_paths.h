// Where a registered OpenCL source is read from: the installed asset folder beside the executable when
// it carries the checksum list, else the source tree the library was built from.
#pragma once

#include <filesystem>
#include <string>

#include "kilnworks_export.h"

namespace varnix::detail {

// Absolute path of the source tree's src directory on the machine that built the library.
KILNWORKS_EXPORT std::filesystem::path OpenClSourceRoot();

KILNWORKS_EXPORT std::filesystem::path GetExecutableDir();

// `path` lexically relative to `root`; empty when it is not below the root.
KILNWORKS_EXPORT std::filesystem::path RelativeOpenClSourcePath(const std::filesystem::path& path,
                                                                const std::filesystem::path& root);
KILNWORKS_EXPORT std::filesystem::path RelativeOpenClSourcePath(const std::filesystem::path& path);

// Tries <executable_dir>/opencl, then <executable_dir>/Resources/opencl: the first holding a regular
// "runtime-assets.sha256" receives the relative part. Otherwise `path` unchanged.
KILNWORKS_EXPORT std::filesystem::path ResolveOpenClSourcePath(const std::filesystem::path& path,
                                                               const std::filesystem::path& root,
                                                               const std::filesystem::path& executable_dir);
KILNWORKS_EXPORT std::filesystem::path ResolveOpenClSourcePath(const std::filesystem::path& path);

KILNWORKS_EXPORT bool IsRegularFile(const std::filesystem::path& path);

// The path as UTF-8 text for messages; throws utf8::invalid_utf8 on a byte sequence that is not UTF-8.
KILNWORKS_EXPORT std::string FormatPathForOpenClDiagnostics(const std::filesystem::path& path);

}  // namespace varnix::detail
