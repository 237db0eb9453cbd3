/*
 * Implements the commands that talk to a running editor session and the ones that read the session
 * directory. Session commands first select and connect to one session, exiting with 2 or 3 on
 * failure. They then send JSON-RPC requests and wait for each answer for the request's time limit
 * plus a grace period. call and schema send one request through RunRequest, batch reuses one
 * connection for many requests, and watch only reads. list and prune never connect: they work on
 * the probed session files.
 */
#include "cli/commands.h"

#include "cli/output.h"
#include "cli/session_connection.h"
#include "cli/session_records.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <iostream>
#include <string>

namespace varnix::cli {
namespace {

// Builds the JSON-RPC error member. Code and message are always present; data is added only when
// the session sent one, so an absent data stays absent in the printed output.
QJsonObject ErrorObject(const automation::AutomationError& error) {
  QJsonObject object{{"code", error.code}, {"message", error.message}};
  if (!error.data.isUndefined()) object.insert("data", error.data);
  return object;
}

// Selects the session and connects to it, printing the failure; returns 0 or the exit code.
int OpenSelectedSession(const CliOptions& options, SessionConnection& connection, SessionRecord& record) {
  QString error;
  const auto selected = SelectSession(options, error);
  if (!selected) {
    WriteStderr(QString("varnix-cli: %1\n").arg(error));
    return 2;
  }
  record = *selected;
  if (!ConnectSession(connection, record.socket_name, kCommandConnectMs)) {
    WriteStderr(QString("varnix-cli: %1\n").arg(connection.error));
    return 3;
  }
  return 0;
}

int PrintTransportFailure(const SessionRecord& record, const SessionConnection& connection) {
  WriteStderr(QString("varnix-cli: socket '%1': %2\n").arg(record.socket_name, connection.error));
  return 3;
}

// Lists and probes the session directory, as "session list" and "session prune" see it.
QList<SessionFileEntry> ProbedSessionFiles(const CliOptions& options) {
  QList<SessionFileEntry> entries = ListSessionFiles(options.session_dir);
  ProbeSessionFiles(entries);
  return entries;
}

// A session may have replaced the file since it was listed: only the record that was found stale
// may be removed.
bool StillStale(const SessionFileEntry& entry) {
  // The file is kept when it no longer reads as a record, or when its pid or start time differs
  // from the listed one.
  const auto current = ReadSessionRecord(entry.path, nullptr);
  return current && current->pid == entry.record->pid && current->started_at == entry.record->started_at;
}

}  // namespace

// A usable "timeout_ms" already in the params wins. An integral number within 32-bit range is
// returned as it is, negatives included, and the params are left untouched. Otherwise --timeout is
// returned, and it is copied into the params if they lack the key. Example: params {} with
// --timeout 3000 become {"timeout_ms": 3000} and return 3000. Params {"timeout_ms": 2.5} with
// --timeout 500 keep 2.5 and return 500.
int64_t ApplyTimeLimit(const CliOptions& options, QJsonObject& params) {
  const QJsonValue requested = params.value("timeout_ms");
  if (requested.isDouble()) {
    const double value = requested.toDouble();
    if (value == std::trunc(value) && value >= -2147483648.0 && value <= 2147483647.0) {
      return static_cast<int64_t>(value);
    }
  }
  if (!options.timeout_ms) return kDefaultTimeLimitMs;
  if (!params.contains("timeout_ms")) params.insert("timeout_ms", *options.timeout_ms);
  return *options.timeout_ms;
}

// Example: a limit of 3000 waits 8000 ms, and a limit of -10 is clamped to 0 and waits 5000 ms.
int64_t AnswerWaitMs(int64_t time_limit_ms) {
  // A negative limit must not turn into "wait forever" (a negative wait has no deadline).
  return std::max<int64_t>(time_limit_ms, 0) + kAnswerGraceMs;
}

int RunRequest(const CliOptions& options, const QString& method, QJsonObject params,
               const ResponseHandler& on_response) {
  SessionConnection connection;
  SessionRecord record;
  if (const int code = OpenSelectedSession(options, connection, record); code != 0) return code;
  const int64_t limit = ApplyTimeLimit(options, params);
  const auto response = CallSession(connection, method, params, AnswerWaitMs(limit));
  // No response is a transport failure: exit 3, with the socket name and the connection's error
  // text.
  if (!response) return PrintTransportFailure(record, connection);
  return on_response(*response);
}

// An error answer exits 1. With --json the error object goes compact to standard output under
// "error". Otherwise a line "error <code> <name>: <message>", plus the compact data, goes to
// standard error. A result exits 0 and prints indented, or compact under --json.
int PrintResponse(const CliOptions& options, const automation::AutomationResponse& response) {
  if (response.error) {
    const automation::AutomationError& error = *response.error;
    if (options.json) {
      WriteStdout(JsonToText(QJsonObject{{"error", ErrorObject(error)}}, true) + "\n");
    } else {
      QString text = QString("error %1 %2: %3\n")
                         .arg(QString::number(error.code), automation::AutomationErrorName(error.code), error.message);
      if (!error.data.isUndefined()) text += JsonToText(error.data, false) + "\n";
      WriteStderr(text);
    }
    return 1;
  }
  WriteStdout(JsonToText(response.result, options.json) + "\n");
  return 0;
}

int RunCall(const CliOptions& options) {
  const QStringList& arguments = options.arguments;
  if (arguments.size() < 2 || arguments.size() > 3) {
    return PrintUsageError("call needs <method> and optional <params-json>");
  }
  QJsonObject params;
  if (arguments.size() == 3) {
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(arguments[2].toUtf8(), &parse_error);
    // Only an object is accepted: '[1]' or '"x"' parse, but are still rejected as usage errors
    // (exit 4).
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
      return PrintUsageError("<params-json> must be a JSON object");
    }
    params = document.object();
  }
  return RunRequest(options, arguments[1], params, [&options](const automation::AutomationResponse& response) {
    return PrintResponse(options, response);
  });
}

int RunSchema(const CliOptions& options) {
  return RunRequest(
      options, "session.describe", QJsonObject(), [&options](const automation::AutomationResponse& response) {
        // Under --json or on an error, the result is narrowed to its "commands" member, so both
        // forms go through PrintResponse.
        if (response.error || options.json) {
          automation::AutomationResponse commands = response;
          if (!response.error) commands.result = response.result.toObject().value("commands");
          return PrintResponse(options, commands);
        }
        QString text;
        for (const QJsonValue& command : response.result.toObject().value("commands").toArray()) {
          const QJsonObject object = command.toObject();
          // Each command prints as its method, " (changes state)" when flagged, and its
          // description on a second line indented by four blanks.
          text += QString("%1%2\n    %3\n")
                      .arg(object.value("method").toString(),
                           object.value("changes_state").toBool() ? QString(" (changes state)") : QString(),
                           object.value("description").toString());
        }
        WriteStdout(text);
        return 0;
      });
}

int RunBatch(const CliOptions& options) {
  if (options.arguments.size() != 1) {
    return PrintUsageError("batch takes no arguments; it reads requests from stdin");
  }
  SessionConnection connection;
  SessionRecord record;
  if (const int code = OpenSelectedSession(options, connection, record); code != 0) return code;

  // Set by any failed line, so the exit code becomes 1; the later lines are still sent.
  bool any_failed = false;
  qint64 line_number = 0;
  std::string raw_line;
  // Each non-blank stdin line is one request. Its answer is printed as one compact JSON line
  // before the next line is read.
  while (std::getline(std::cin, raw_line)) {
    ++line_number;
    const QByteArray line = QByteArray::fromStdString(raw_line).trimmed();
    if (line.isEmpty()) continue;

    QJsonObject output{{"id", line_number}};
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &parse_error);
    const bool is_object = parse_error.error == QJsonParseError::NoError && document.isObject();
    const QJsonObject request = document.object();
    if (is_object && request.contains("id")) output.insert("id", request.value("id"));

    const QJsonValue method = request.value("method");
    const bool valid = is_object && method.isString() && !method.toString().isEmpty() &&
                       (!request.contains("params") || request.value("params").isObject());
    // An invalid line gets a -32600 error and is not sent, and the batch goes on.
    if (!valid) {
      output.insert("error", QJsonObject{{"code", -32600},
                                         {"message",
                                          "a batch line must be a JSON object with 'method' (a string) "
                                          "and optional 'params' (an object)"}});
      any_failed = true;
    } else {
      QJsonObject params = request.value("params").toObject();
      const int64_t limit = ApplyTimeLimit(options, params);
      const auto response = CallSession(connection, method.toString(), params, AnswerWaitMs(limit));
      // A transport failure ends the whole batch with exit 3. The answers already printed stay,
      // and the rest of stdin is not read.
      if (!response) return PrintTransportFailure(record, connection);
      if (response->error) {
        output.insert("error", ErrorObject(*response->error));
        any_failed = true;
      } else {
        output.insert("result", response->result);
      }
    }
    WriteStdout(JsonToText(output, true) + "\n");
  }
  return any_failed ? 1 : 0;
}

int RunWatch(const CliOptions& options) {
  SessionConnection connection;
  SessionRecord record;
  if (const int code = OpenSelectedSession(options, connection, record); code != 0) return code;
  // The loop ends only on a transport failure (exit 3), so watch runs until the connection breaks
  // or the process is stopped.
  const QDeadlineTimer no_deadline(QDeadlineTimer::Forever);
  for (;;) {
    const auto message = ReadMessage(connection, no_deadline);
    if (!message) return PrintTransportFailure(record, connection);
    const auto* notification = std::get_if<automation::AutomationNotification>(&*message);
    if (notification == nullptr) continue;
    // In JSON mode the encoded line already ends in a line feed. The text form is the method
    // followed by its compact params.
    WriteStdout(options.json ? QString::fromUtf8(automation::EncodeAutomationMessage(*notification))
                             : QString("%1 %2\n").arg(notification->method, JsonToText(notification->params, true)));
  }
}

int RunSessionList(const CliOptions& options) {
  const QList<SessionFileEntry> entries = ProbedSessionFiles(options);
  if (options.json) {
    QJsonArray array;
    for (const SessionFileEntry& entry : entries) {
      // Each entry gets its path and state. A readable entry adds the record's fields; an
      // unreadable one adds the reason it could not be read.
      QJsonObject object{{"path", entry.path}, {"state", SessionStateName(entry)}};
      if (entry.record) {
        object.insert("session_name", entry.record->session_name);
        object.insert("socket_name", entry.record->socket_name);
        object.insert("pid", static_cast<qint64>(entry.record->pid));
        object.insert("host_mode", entry.record->host_mode);
        object.insert("project_path", entry.record->project_path);
        object.insert("protocol_version", entry.record->protocol_version);
      } else {
        object.insert("error", entry.error);
      }
      array.append(object);
    }
    WriteStdout(JsonToText(array, true) + "\n");
    return 0;
  }
  if (entries.isEmpty()) {
    WriteStdout(QString("no session files in '%1'\n").arg(options.session_dir));
    return 0;
  }
  QString text;
  for (const SessionFileEntry& entry : entries) {
    if (entry.record) {
      text += QString("%1\t%2\t%3\tpid %4\t%5\n")
                  .arg(entry.record->session_name, SessionStateName(entry), entry.record->host_mode,
                       QString::number(entry.record->pid), entry.record->project_path);
    } else {
      text += QString("%1\tunreadable\t%2\n").arg(entry.path, entry.error);
    }
  }
  WriteStdout(text);
  return 0;
}

int RunSessionPrune(const CliOptions& options) {
  QJsonArray removed;
  QJsonArray skipped;
  QString removed_text;
  QString skipped_text;
  // An unreadable file is reported as skipped. A readable file that is not stale is left alone and
  // not reported.
  for (const SessionFileEntry& entry : ProbedSessionFiles(options)) {
    if (!entry.record) {
      skipped.append(QJsonObject{{"path", entry.path}, {"reason", entry.error}});
      skipped_text += QString("skipped %1: %2\n").arg(entry.path, entry.error);
    } else if (entry.stale) {
      if (!StillStale(entry)) continue;
      if (QFile::remove(entry.path)) {
        removed.append(entry.path);
        removed_text += QString("removed %1\n").arg(entry.path);
      } else {
        // A failed removal is reported on standard error, but the exit code stays 0.
        WriteStderr(QString("varnix-cli: cannot remove '%1'\n").arg(entry.path));
      }
    }
  }
  if (options.json) {
    WriteStdout(JsonToText(QJsonObject{{"removed", removed}, {"skipped", skipped}}, true) + "\n");
  } else {
    WriteStdout((removed.isEmpty() ? QString("no stale session files\n") : removed_text) + skipped_text);
  }
  return 0;
}

}  // namespace varnix::cli
