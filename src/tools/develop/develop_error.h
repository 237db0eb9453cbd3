// Failures of varnix-develop, each with its own exit status (listed in --help and the README).
#pragma once

#include <stdexcept>
#include <string>

namespace varnix::develop {

enum class ExitCode : int {
  kOk = 0,
  kFailed = 1,            // anything not listed below (a GPU or library failure)
  kUsage = 2,             // bad command line
  kInputUnreadable = 3,   // input missing, not a regular file, or unreadable
  kNotRaw = 4,            // not a camera raw file LibRaw knows, or its raw data is missing or damaged
  kNoMosaic = 5,          // a raw file without a 3-colour mosaic: linear DNG, Foveon, 4-colour CFA
  kWeightsMissing = 6,    // the demosaic network's weight file is missing or unusable
  kOutputUnwritable = 7,  // the output cannot be written
  kOutputExists = 8,      // the output exists and --force was not given
};

class DevelopError : public std::runtime_error {
 public:
  DevelopError(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ExitCode code() const { return code_; }

 private:
  ExitCode code_;
};

}  // namespace varnix::develop
