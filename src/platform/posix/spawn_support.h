// Building blocks for starting programs with fork and exec. Everything that runs in the forked child
// is async-signal-safe: the argument vector is built before the fork.
#pragma once

#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace varnix::platform::spawn {

// NUL-terminated argv array over owned copies of the strings.
class ArgumentVector {
 public:
  explicit ArgumentVector(std::vector<std::string> arguments);
  char* const* data() const { return pointers_.data(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// Tells the parent whether its child reached exec. The write end is close-on-exec, so a successful
// exec closes it silently; a failed one sends the errno.
class ExecReport {
 public:
  // False when the pipe cannot be made (errno set).
  bool Open();
  // Child, after a failed exec.
  void SendFailure(int error) const;
  // Parent, after the fork: 0 when the child has exec'd, else the errno it sent.
  int Receive();

 private:
  UniqueFd read_;
  UniqueFd write_;
};

// Child: every inherited descriptor from 3 upwards, except `keep` (-1 for none), becomes
// close-on-exec, so the new program sees only the standard streams (and `keep`).
void LimitInheritedDescriptors(int keep);

// Child: default dispositions for every signal and nothing blocked, whatever the starter had set;
// ignored signals and the signal mask would otherwise survive exec.
void ResetSignals();

// Parent: with SIGCHLD ignored the kernel reaps children on its own and their exit status is lost,
// so a caller that waits for a child's status first restores the default disposition.
void KeepChildExitStatus();

// Parent: waitpid without giving up on signals; false if the child cannot be waited for.
bool WaitForChild(int pid, int* status);

}  // namespace varnix::platform::spawn
