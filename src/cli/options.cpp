/*
 * Parses varnix-cli's command line into CliOptions. The value options --session, --session-dir and
 * --timeout, and the --json flag, are taken out wherever they stand, and every other word is kept
 * in order as the command and its arguments. A repeated option keeps its last value. Unset values
 * fall back to the default directory and the VARNIX_SESSION variable.
 */
#include "cli/options.h"

#include "platform/environment.h"

#include <QStandardPaths>

namespace varnix::cli {
namespace {

enum class Match { No, Value, MissingValue };

// Matches "--name value" and "--name=value"; the separate value is taken whatever it looks like.
Match MatchValueOption(const QStringList& arguments, qsizetype& index, const QString& name, QString& value) {
  const QString& argument = arguments[index];
  if (argument.startsWith(name + "=")) {
    value = argument.mid(name.size() + 1);
    return Match::Value;
  }
  // Neither form mistakes --session-dir for --session: the prefix includes "=", and the bare form
  // must match exactly.
  if (argument != name) return Match::No;
  if (index + 1 >= arguments.size()) return Match::MissingValue;
  // Moves the caller's index past the value, so the outer loop does not read the value again as a
  // word.
  value = arguments[++index];
  return Match::Value;
}

}  // namespace

QString DefaultSessionDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/automation/sessions";
}

bool ParseGlobalOptions(const QStringList& arguments, CliOptions& options, QString& error) {
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    bool handled = false;
    for (const QString name : {"--session", "--session-dir", "--timeout"}) {
      QString value;
      const Match match = MatchValueOption(arguments, i, name, value);
      if (match == Match::No) continue;
      if (match == Match::MissingValue) {
        error = QString("option %1 needs a value").arg(name);
        return false;
      }
      if (name == "--session") {
        options.session = value;
      } else if (name == "--session-dir") {
        options.session_dir = value;
      } else {
        bool ok = false;
        const int milliseconds = value.toInt(&ok, 10);
        // "0", "-5", "12ms" and values beyond the int range are all rejected.
        if (!ok || milliseconds < 1) {
          error = "--timeout needs a positive number of milliseconds";
          return false;
        }
        options.timeout_ms = milliseconds;
      }
      handled = true;
      break;
    }
    if (handled) continue;
    if (arguments[i] == "--json") {
      options.json = true;
    } else {
      options.arguments.append(arguments[i]);
    }
  }
  if (options.session_dir.isEmpty()) options.session_dir = DefaultSessionDirectory();
  if (options.session.isEmpty()) {
    options.session = QString::fromStdString(platform::GetEnv("VARNIX_SESSION").value_or(std::string()));
  }
  return true;
}

}  // namespace varnix::cli
