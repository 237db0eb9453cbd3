// The silent-install command line of an NSIS installer.
#pragma once

#include <string>
#include <vector>

namespace varnix::update_helper {

// `path` made absolute against the working directory, with "." and ".." segments, repeated separators
// and a trailing separator removed, in native separators.
std::string CleanAbsolutePath(const std::string& path);

// {"/S", "/D=<clean absolute install dir>"}. NSIS wants "/D=" last and unquoted, spaces and all.
std::vector<std::string> InstallerArguments(const std::string& install_path);

}  // namespace varnix::update_helper
