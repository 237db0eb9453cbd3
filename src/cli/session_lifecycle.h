// "session start" and "session stop": launching a headless host and shutting a session down.
#pragma once

#include "cli/options.h"

#include <QString>
#include <QStringList>

namespace varnix::cli {

inline constexpr char kHostProgramName[] = "varnix_main";
inline constexpr int kStopWaitMs = 60000;
inline constexpr int kStartPollMs = 100;

// Parses the options after "session start" into the arguments forwarded to the host.
bool ParseStartOptions(const QStringList& arguments, QStringList& host_arguments, QString& host_binary,
                       QString& log_file, QString& error);
// Absolute path of the host program, or an empty text with `error` set.
QString FindHostBinary(const QString& host_binary_option, QString& error);
// The last 4000 bytes of a file, trimmed; empty when it cannot be opened.
QString ReadLogTail(const QString& path);

int RunSessionStart(const CliOptions& options);
int RunSessionStop(const CliOptions& options);

}  // namespace varnix::cli
