// The helper's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnix::update_helper {

struct UpdateOptions {
  int64_t wait_pid = 0;        // "--wait-pid"; 0 when absent or not a base-10 64-bit integer
  std::string package;         // "--package": the installer to verify and run
  std::string sha256;          // "--sha256": expected digest of the package, in hexadecimal
  std::string install_path;    // "--install-path": the installer's target directory
  std::string app_executable;  // "--app-executable": started again after the installer
};

// Each option's value is the argument right after its first exact occurrence; an option that is
// missing or last has the empty value. Unknown arguments are ignored. `arguments` excludes argv[0].
UpdateOptions ParseOptions(const std::vector<std::string>& arguments);

}  // namespace varnix::update_helper
