// The message of the std::runtime_error an action throws, or "(no error)": lets a table of cases
// compare exact error texts.
#pragma once

#include <stdexcept>
#include <string>

namespace varnix::test {

template <typename F>
std::string ErrorOf(F&& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace varnix::test
