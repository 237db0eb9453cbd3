// Running a sealed image as a child process and waiting for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/sealed_image.h"

namespace varnix::platform {

struct ChildOutcome {
  bool started = false;           // false when the image could not be executed at all
  std::optional<int> exit_code;   // empty when the child did not exit normally (killed by a signal)
};

// Executes exactly the bytes of `image` (a program or a "#!" script) with argv[0] = `name` followed by
// `arguments`, and waits for it without a time limit. The child inherits the environment, the working
// directory and the standard streams, and no other descriptor; its signals start at their defaults,
// none blocked. A caller that ignores SIGCHLD gets the default disposition back, or no exit status
// could be read.
ChildOutcome RunSealedImage(const SealedImage& image, const std::string& name, const std::vector<std::string>& arguments);

}  // namespace varnix::platform
