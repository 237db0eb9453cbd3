/*
 * Builds the NSIS silent-install arguments, normalising the install directory so that "/D=" gets
 * one absolute path in native separators.
 */
#include "tools/update_helper/installer_arguments.h"

#include <filesystem>

namespace varnix::update_helper {

std::string CleanAbsolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  std::filesystem::path clean = absolute.lexically_normal();
  // lexically_normal keeps a trailing separator ("dir/"), which names the same directory.
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean.make_preferred().string();
}

std::vector<std::string> InstallerArguments(const std::string& install_path) {
  return {"/S", "/D=" + CleanAbsolutePath(install_path)};
}

}  // namespace varnix::update_helper
