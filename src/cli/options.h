// Global options of varnix-cli; they may stand anywhere on the command line.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace varnix::cli {

struct CliOptions {
  QString session;      // --session, else VARNIX_SESSION, else empty
  QString session_dir;  // never empty after parsing
  bool json = false;
  std::optional<int32_t> timeout_ms;  // at least 1 when present
  QStringList arguments;              // everything else, in order; the first is the command word
};

// Default directory of the session records, inside the per-user application data location.
QString DefaultSessionDirectory();

bool ParseGlobalOptions(const QStringList& arguments, CliOptions& options, QString& error);

}  // namespace varnix::cli
