// The update: verify the package, wait for the application to close, install, start the application.
#pragma once

#include <chrono>

#include "tools/update_helper/options.h"

namespace varnix::update_helper {

inline constexpr std::chrono::milliseconds kApplicationCloseLimit{120000};

// Runs the whole update and returns the process exit status: 0 when the installer succeeded and the
// application was started again, otherwise 1 after one line was written to the error file. Nothing is
// waited for or run before the package has been verified, and the installer that runs is the verified
// copy of the package, whatever happens to the file afterwards.
int RunUpdate(const UpdateOptions& options, std::chrono::milliseconds close_limit = kApplicationCloseLimit);

}  // namespace varnix::update_helper
