/*
 * Dispatches one varnix-cli command line. RunCli parses the global options first, so they may
 * stand anywhere, then picks a handler by the first remaining word and returns its exit code. A
 * command that takes no arguments gets a usage error (exit 4) when more words follow it, and
 * "session" goes through a second dispatch on its sub-command.
 */
#include "cli/cli.h"

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/session_lifecycle.h"

namespace varnix::cli {
namespace {

int RunSessionCommand(const CliOptions& options) {
  const QStringList& arguments = options.arguments;
  // With no sub-command this stays empty, and the call ends in the "unknown session command" usage
  // error.
  const QString sub_command = arguments.size() > 1 ? arguments[1] : QString();
  if (sub_command == "start") return RunSessionStart(options);
  // "start" reads its own options from the remaining words. List, prune and stop run only when
  // nothing follows them, so "session list extra" is reported as unknown.
  if (arguments.size() == 2) {
    if (sub_command == "list") return RunSessionList(options);
    if (sub_command == "prune") return RunSessionPrune(options);
    if (sub_command == "stop") return RunSessionStop(options);
  }
  return PrintUsageError(QString("unknown session command '%1'").arg(sub_command));
}

}  // namespace

int RunCli(const QStringList& arguments) {
  CliOptions options;
  QString error;
  if (!ParseGlobalOptions(arguments, options, error)) return PrintUsageError(error);
  if (options.arguments.isEmpty()) return PrintUsageError("no command");

  const QString command = options.arguments.first();
  const qsizetype count = options.arguments.size();
  if (command == "help" || command == "--help" || command == "-h") {
    WriteStdout(QString::fromLatin1(kUsageText));
    return 0;
  }
  if (command == "version" || command == "--version") {
    WriteStdout(kVersionText);
    return 0;
  }
  if (command == "call") return RunCall(options);
  if (command == "schema") return count == 1 ? RunSchema(options) : PrintUsageError("schema takes no arguments");
  if (command == "batch") return RunBatch(options);
  if (command == "watch") return count == 1 ? RunWatch(options) : PrintUsageError("watch takes no arguments");
  if (command == "session") return RunSessionCommand(options);
  return PrintUsageError(QString("unknown command '%1'").arg(command));
}

}  // namespace varnix::cli
