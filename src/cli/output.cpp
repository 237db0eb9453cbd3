/*
 * Holds the usage text and the only writers to the console. Every write is encoded as UTF-8 and
 * flushed at once. A usage error prints the usage text and yields exit code 4. JsonToText turns
 * any JSON value into one printable string without a trailing line feed.
 */
#include "cli/output.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace varnix::cli {

// The exit codes listed here are the ones the commands return: 2 from session selection, 3 from
// connection failures and 4 from PrintUsageError.
const char kUsageText[] =
    "Usage: varnix-cli [global options] <command> [arguments]\n"
    "\n"
    "Global options:\n"
    "  --session <name>      Use this session. Also: the VARNIX_SESSION environment variable.\n"
    "  --session-dir <dir>   Directory of the session files.\n"
    "  --json                Print the JSON-RPC result or error object.\n"
    "  --timeout <ms>        Time limit for the command (timeout_ms).\n"
    "\n"
    "Commands:\n"
    "  call <method> [<params-json>]   Send one command.\n"
    "  batch                           Read one request per stdin line ({\"method\": ...,\n"
    "                                  \"params\": {...}}), send each over one connection, and\n"
    "                                  print one JSON line per request.\n"
    "  schema                          Print the command schemas.\n"
    "  session start --headless (--project <path> | --create <folder>,<name>)\n"
    "        [--editor-backend cuda|opencl|metal] [--viewport <w>x<h>] [--settings-dir <dir>]\n"
    "        [--log-file <path>] [--host-binary <path>]\n"
    "                                  Start a headless session and wait until it answers.\n"
    "  session stop                    Shut the session down and wait for its process to exit.\n"
    "  session list                    List the session files and their state.\n"
    "  session prune                   Remove the stale session records. Keep every other file\n"
    "                                  and report why it was skipped.\n"
    "  watch                           Print notifications until interrupted.\n"
    "  version                         Print the Varnix Studio version. Also: --version.\n"
    "  help                            Print this text.\n"
    "\n"
    "Exit codes: 0 success, 1 command error, 2 session selection error, 3 connection error,\n"
    "4 usage error.\n";

namespace {

void WriteAll(std::FILE* stream, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
  // Flushing after each write keeps standard output and error in the order they were written, and
  // shows batch answers line by line.
  std::fflush(stream);
}

}  // namespace

void WriteStdout(const QString& text) { WriteAll(stdout, text); }

void WriteStderr(const QString& text) { WriteAll(stderr, text); }

int PrintUsageError(const QString& message) {
  WriteStderr(QString("varnix-cli: %1\n\n").arg(message) + QString::fromLatin1(kUsageText));
  return 4;
}

QString JsonToText(const QJsonValue& value, bool compact) {
  const auto format = compact ? QJsonDocument::Compact : QJsonDocument::Indented;
  // toJson ends with a line feed, which is trimmed here so callers add their own.
  if (value.isObject()) return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(format)).trimmed();
  if (value.isArray()) return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(format)).trimmed();
  // An undefined value, such as a result that was never set, prints as null.
  if (value.isUndefined()) return "null";
  // A scalar has no document form of its own: render it as the only element of an array.
  const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  // Example: 42 becomes "[42]", and cutting the first and last bytes leaves "42"; a string keeps
  // its quotes.
  return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

}  // namespace varnix::cli
