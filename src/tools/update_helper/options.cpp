/*
 * Reads the helper's five options from the argument list by exact match, turning the process id
 * into a number and keeping the rest as text.
 */
#include "tools/update_helper/options.h"

#include <QString>
#include <algorithm>

namespace varnix::update_helper {
namespace {

std::string ValueOf(const std::vector<std::string>& arguments, const std::string& option) {
  const auto found = std::find(arguments.begin(), arguments.end(), option);
  if (found == arguments.end() || std::next(found) == arguments.end()) return {};
  return *std::next(found);
}

int64_t ParseProcessId(const std::string& text) {
  bool ok = false;
  const qlonglong value = QString::fromStdString(text).toLongLong(&ok, 10);
  // Empty or malformed text such as "12x" becomes 0, which ApplicationClosed treats as a process
  // that never closed.
  return ok ? value : 0;
}

}  // namespace

UpdateOptions ParseOptions(const std::vector<std::string>& arguments) {
  return UpdateOptions{
      .wait_pid = ParseProcessId(ValueOf(arguments, "--wait-pid")),
      .package = ValueOf(arguments, "--package"),
      .sha256 = ValueOf(arguments, "--sha256"),
      .install_path = ValueOf(arguments, "--install-path"),
      .app_executable = ValueOf(arguments, "--app-executable"),
  };
}

}  // namespace varnix::update_helper
