// Runs varnix-develop as a process and collects its exit status and output.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/scratch_dir.h"

namespace varnix::develop::test {

// Runs the develop program through std::system with every argument shell-quoted and the caller's
// environment assignments in front. Its standard output and error are redirected into two files in
// the scratch directory, read back into the result and then removed, so repeated runs in one
// directory start from nothing.
struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// `environment`: assignments put before the command ("NAME=value ..."), already quoted.
inline ProgramRun RunDevelop(const varnix::testing::ScratchDir& dir, const std::vector<std::string>& arguments,
                             const std::string& environment = "") {
  using varnix::testing::ShellQuote;
  std::string command = environment + " " + ShellQuote(VARNIX_DEVELOP_PROGRAM);
  for (const std::string& argument : arguments) command += " " + ShellQuote(argument);
  command += " > " + ShellQuote((dir / "stdout").string()) + " 2> " + ShellQuote((dir / "stderr").string());
  const int status = std::system(command.c_str());
  ProgramRun run;
  // WEXITSTATUS is only meaningful after a normal exit, so a process ended by a signal is reported
  // as -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = varnix::testing::ReadFile(dir / "stdout");
  run.err = varnix::testing::ReadFile(dir / "stderr");
  std::filesystem::remove(dir / "stdout");
  std::filesystem::remove(dir / "stderr");
  return run;
}

}  // namespace varnix::develop::test
