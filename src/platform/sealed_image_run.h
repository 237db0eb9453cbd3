// Running a sealed image as a child process and waiting for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/sealed_image.h"

namespace varnix::platform {

struct ChildOutcome {
  bool started = false;          // false when the image could not be executed at all
  std::optional<int> exit_code;  // empty when the child did not exit normally (killed by a signal),
                                 // or on Windows when its exit code could not be read
};

// Executes exactly the bytes of `image` (a program or a "#!" script) with argv[0] = `name` followed by
// `arguments`, and waits for it without a time limit. The child inherits the environment, the working
// directory and the standard streams, and no other descriptor; its signals start at their defaults,
// none blocked. A caller that ignores SIGCHLD gets the default disposition back, or no exit status
// could be read.
// Windows runs an installer elevated: ShellExecuteExW with the verb "runas" on the image's file (the
// user may be asked to consent; declining means not started). `name` is not used: Windows passes no
// separate program name. The program gets one parameter string, `arguments` joined by single blanks
// as they are, unquoted: installers parse their own command line (NSIS wants "/D=" last and unquoted,
// spaces and all). The elevated program inherits no handle of ours, not even the standard ones, and
// its exit code is whatever it ended with (a killed process has one too).
ChildOutcome RunSealedImage(const SealedImage& image, const std::string& name,
                            const std::vector<std::string>& arguments);

}  // namespace varnix::platform
