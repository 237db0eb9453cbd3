// Entry of varnix-cli: option parsing and command dispatch.
#pragma once

#include <QStringList>

namespace varnix::cli {

inline constexpr char kVersionText[] = "0.3.7\n";

// Runs one command line (without the program path) and returns the process exit code.
int RunCli(const QStringList& arguments);

}  // namespace varnix::cli
