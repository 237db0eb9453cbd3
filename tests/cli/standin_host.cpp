// A stand-in for the editor host: honours the session contract (start arguments, socket, atomic
// record, ping/describe/shutdown, timeout_ms, error codes, start diagnostics) and offers a few demo
// methods. Options make it misbehave so the client's failure paths can be exercised.
#include "platform/descriptors.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSaveFile>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <optional>

namespace {

// Parsed command line. A non-empty exit_before_ready makes main log that text and exit 1, and
// ready_delay_ms postpones listening. never_answer and the four flags after it each make replies
// misbehave in one way.
struct HostOptions {
  bool headless = false;
  QString project_path;
  QString log_file;
  QString session;
  QString session_dir;
  QString exit_before_ready;  // message; the host exits with status 1 instead of listening
  int ready_delay_ms = 0;
  bool never_answer = false;
  bool invalid_line_first = false;
  bool wrong_id_first = false;
  bool split_writes = false;
  bool refuse_shutdown = false;
};

// --editor-backend, --viewport and --settings-dir are accepted, but their values are dropped.
constexpr char kUsage[] =
    "usage: varnix_standin_host [--headless] (--project <path> | --create <folder> <name>) --session <name>\n"
    "       --session-dir <dir> [--editor-backend <b>] [--viewport <wxh>] [--settings-dir <dir>]\n"
    "       [--log-file <path>] [--ready-delay-ms <ms>] [--exit-before-ready <message>] [--never-answer]\n"
    "       [--invalid-line-first] [--wrong-id-first] [--split-writes] [--refuse-shutdown]\n";

// Owns the listening server and the connected clients. main calls Listen once from the event loop
// and RemoveRecord after the loop ends. A request then flows from readyRead through ReadLines,
// HandleLine and Dispatch to Reply, and all writes go through Send.
class StandinHost {
 public:
  StandinHost(HostOptions options, std::vector<int> inherited)
      : options_(std::move(options)), inherited_(std::move(inherited)) {}

  // Diagnostics go to the log file when there is one, else to standard error (the start log).
  void Diagnose(const QString& text) const {
    const QByteArray line = (text + "\n").toUtf8();
    if (!options_.log_file.isEmpty()) {
      QFile file(options_.log_file);
      if (file.open(QIODevice::Append)) {
        file.write(line);
        return;
      }
    }
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
  }

  // The socket name holds both the session and the pid, so two hosts of one session name get
  // different sockets. The record is written only after listen succeeds, so a record always names
  // a listening socket.
  bool Listen() {
    const QString name =
        QString("varnix-standin-%1-%2").arg(options_.session, QString::number(QCoreApplication::applicationPid()));
    QLocalServer::removeServer(name);  // a socket file left by a crashed predecessor
    if (!server_.listen(name)) {
      Diagnose(QString("cannot listen on '%1': %2").arg(name, server_.errorString()));
      return false;
    }
    QObject::connect(&server_, &QLocalServer::newConnection, [this] { Accept(); });
    return WriteRecord();
  }

  // Removes our record, unless a newer session of the same name has replaced it.
  void RemoveRecord() const {
    QFile file(RecordPath());
    if (!file.open(QIODevice::ReadOnly)) return;
    // A record that cannot be parsed yields pid 0 from toInteger, which never matches, so that
    // file is kept.
    const QJsonValue pid = QJsonDocument::fromJson(file.readAll()).object().value("pid");
    file.close();
    if (pid.toInteger() == QCoreApplication::applicationPid()) file.remove();
  }

 private:
  QString RecordPath() const { return QDir(options_.session_dir).absoluteFilePath(options_.session + ".json"); }

  // mkpath also succeeds when the directory already exists. started_at is written in UTC with
  // milliseconds.
  bool WriteRecord() {
    if (!QDir().mkpath(options_.session_dir)) {
      Diagnose(QString("cannot create '%1'").arg(options_.session_dir));
      return false;
    }
    const QJsonObject record{
        {"protocol_version", 1},
        {"pid", QCoreApplication::applicationPid()},
        {"session_name", options_.session},
        {"socket_name", server_.fullServerName()},
        {"host_mode", options_.headless ? "headless" : "gui"},
        {"project_path", options_.project_path},
        {"started_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
    };
    // Temporary file and rename: a reader never sees half a record.
    QSaveFile file(RecordPath());
    // commit replaces the target only if every write succeeded; on failure, any earlier record
    // stays in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(record).toJson()) < 0 || !file.commit()) {
      Diagnose(QString("cannot write '%1': %2").arg(RecordPath(), file.errorString()));
      return false;
    }
    return true;
  }

  // Drains every pending connection in one signal. A socket is removed from clients_ when it
  // disconnects and deleted later, since the signal comes from inside that socket.
  void Accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      clients_.append(socket);
      QObject::connect(socket, &QLocalSocket::readyRead, [this, socket] { ReadLines(socket); });
      QObject::connect(socket, &QLocalSocket::disconnected, [this, socket] {
        clients_.removeAll(socket);
        socket->deleteLater();
      });
    }
  }

  // Only complete lines are taken; a partial one waits in the socket buffer for the next
  // readyRead. trimmed drops the newline along with any CR or spaces.
  void ReadLines(QLocalSocket* socket) {
    while (socket->canReadLine()) HandleLine(socket, socket->readLine().trimmed());
  }

  void Send(QLocalSocket* socket, const QByteArray& bytes) {
    if (!options_.split_writes) {
      socket->write(bytes);
      socket->flush();
      return;
    }
    // Small pieces with pauses, so the reader sees a line arrive in several reads.
    for (qsizetype offset = 0; offset < bytes.size(); offset += 5) {
      socket->write(bytes.mid(offset, 5));
      socket->waitForBytesWritten(1000);
      QThread::msleep(10);
    }
  }

  // One compact JSON object per line.
  static QByteArray Line(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
  }

  // answer holds only result or error; jsonrpc and id are added here. invalid_line_first puts an
  // unparseable line first. wrong_id_first puts first a result for another id: a numeric id gets
  // 1000 added (7 becomes 1007), and a string id gets "-other" appended. All the lines go out in
  // one Send.
  void Reply(QLocalSocket* socket, const QJsonValue& id, const QJsonObject& answer) {
    QJsonObject response = answer;
    response.insert("jsonrpc", "2.0");
    response.insert("id", id);
    QByteArray bytes;
    if (options_.invalid_line_first) bytes += "this is not a JSON-RPC line\n";
    if (options_.wrong_id_first) {
      QJsonObject other = response;
      other.insert("id", id.isDouble() ? QJsonValue(id.toDouble() + 1000) : QJsonValue(id.toString() + "-other"));
      // The decoy is always a success, even when the real answer is an error.
      other.remove("error");
      other.insert("result", "an answer to another request");
      bytes += Line(other);
    }
    bytes += Line(response);
    Send(socket, bytes);
  }

  static QJsonObject Result(const QJsonValue& result) { return {{"result", result}}; }

  // data is included only when defined, so Error(code, text) writes no data member.
  static QJsonObject Error(int code, const QString& message, const QJsonValue& data = QJsonValue::Undefined) {
    QJsonObject error{{"code", code}, {"message", message}};
    if (!data.isUndefined()) error.insert("data", data);
    return {{"error", error}};
  }

  // Goes to every connected client, not only to the one that asked.
  void Broadcast(const QString& method, const QJsonObject& params) {
    const QByteArray bytes = Line({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
    for (QLocalSocket* client : clients_) Send(client, bytes);
  }

  // Empty lines are skipped, and never_answer ignores everything. A syntax error is answered with
  // -32700 and a null id. A non-object, an empty or non-string method, or an id that is neither a
  // string nor a number is answered with -32600, but only if an id member was present or the
  // document was not an object; a usable id is kept, otherwise null.
  void HandleLine(QLocalSocket* socket, const QByteArray& line) {
    if (line.isEmpty() || options_.never_answer) return;
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
      return Reply(socket, QJsonValue::Null, Error(-32700, parse_error.errorString()));
    }
    const QJsonObject request = document.object();
    const QJsonValue id = request.value("id");
    const QString method = request.value("method").toString();
    if (!document.isObject() || method.isEmpty() || !(id.isString() || id.isDouble())) {
      if (request.contains("id") || !document.isObject()) {
        Reply(socket, id.isString() || id.isDouble() ? id : QJsonValue::Null, Error(-32600, "invalid request"));
      }
      return;  // a notification to the host needs no answer
    }
    // A missing or non-object params becomes an empty object.
    const QJsonObject params = request.value("params").toObject();
    Dispatch(socket, id, method, params);
  }

  // Only whole numbers count: 250 gives 250, while 2.5 or "250" gives no limit.
  static std::optional<qint64> TimeLimit(const QJsonObject& params) {
    const QJsonValue value = params.value("timeout_ms");
    if (!value.isDouble() || value.toDouble() != std::trunc(value.toDouble())) return std::nullopt;
    return static_cast<qint64>(value.toDouble());
  }

  // Matches exact method names; unknown names get -32601 with the name in the message. On shutdown
  // the reply is sent and the record removed, and exit is posted with a zero timer, so the current
  // handler returns before the loop stops.
  void Dispatch(QLocalSocket* socket, const QJsonValue& id, const QString& method, const QJsonObject& params) {
    if (method == "session.ping") return Reply(socket, id, Result(QJsonObject{{"pong", true}}));
    if (method == "session.describe") return Reply(socket, id, Result(QJsonObject{{"commands", Describe()}}));
    if (method == "session.shutdown" && options_.refuse_shutdown) {
      return Reply(socket, id, Error(-32005, "an export is running", QJsonObject{{"progress", 0.5}}));
    }
    if (method == "session.shutdown") {
      Reply(socket, id, Result(QJsonObject{{"shutting_down", true}}));
      RemoveRecord();
      QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
      return;
    }
    if (method == "demo.echo") return Reply(socket, id, Result(params));
    if (method == "demo.fail") {
      return Reply(socket, id,
                   Error(-32007, params.value("message").toString("the command failed as asked"),
                         QJsonObject{{"asked_with", params}}));
    }
    if (method == "demo.notify") {
      // count defaults to 1. The events are written before the reply, so on the asking socket they
      // arrive first.
      const int count = params.value("count").toInt(1);
      for (int i = 0; i < count; ++i) Broadcast("demo.event", {{"index", i}});
      return Reply(socket, id, Result(QJsonObject{{"sent", count}}));
    }
    if (method == "demo.process") return Reply(socket, id, Result(ProcessFacts()));
    if (method == "demo.sleep") return Sleep(socket, id, params);
    Reply(socket, id, Error(-32601, QString("method not found: %1").arg(method)));
  }

  // Sleeps "ms" milliseconds without blocking other connections; answers "timeout" when the
  // request's time limit runs out first.
  void Sleep(QLocalSocket* socket, const QJsonValue& id, const QJsonObject& params) {
    const qint64 wanted = params.value("ms").toInteger(0);
    const std::optional<qint64> limit = TimeLimit(params);
    // For example, ms 500 with timeout_ms 200 fires after 200 ms with -32006, and ms 100 with
    // timeout_ms 200 answers slept_ms 100. A negative delay becomes 0.
    const bool times_out = limit && *limit < wanted;
    const qint64 delay = std::max<qint64>(0, times_out ? *limit : wanted);
    // If the client disconnects and its socket is deleted before the timer fires, target is null
    // and the reply is dropped.
    QPointer<QLocalSocket> target(socket);
    QTimer::singleShot(static_cast<int>(delay), [this, target, id, times_out, delay, limit] {
      if (!target) return;
      Reply(target, id,
            times_out ? Error(-32006, QString("the command did not finish within %1 ms").arg(*limit))
                      : Result(QJsonObject{{"slept_ms", delay}}));
    });
  }

  // The command list returned by session.describe; changes_state is true only for
  // session.shutdown.
  static QJsonArray Describe() {
    const auto command = [](const char* method, const char* description, bool changes_state) {
      return QJsonObject{{"method", method}, {"description", description}, {"changes_state", changes_state}};
    };
    return {command("session.ping", "Check that the session answers.", false),
            command("session.describe", "List the commands of the session.", false),
            command("session.shutdown", "End the session.", true),
            command("demo.echo", "Answer with the params.", false),
            command("demo.sleep", "Wait \"ms\" milliseconds within the time limit.", false),
            command("demo.fail", "Fail with error data.", false),
            command("demo.notify", "Send \"count\" notifications to every connection.", false),
            command("demo.process", "Describe the host process.", false)};
  }

  // The descriptors are the ones open before the application started, so a test can see what the
  // launcher passed on.
  QJsonObject ProcessFacts() const {
    QJsonArray descriptors;
    for (const int fd : inherited_) descriptors.append(fd);
    return {{"pid", QCoreApplication::applicationPid()},
            {"arguments", QJsonArray::fromStringList(QCoreApplication::arguments().mid(1))},
            {"working_directory", QDir::currentPath()},
            {"inherited_descriptors", descriptors}};
  }

  HostOptions options_;
  std::vector<int> inherited_;
  QLocalServer server_;
  QList<QLocalSocket*> clients_;
};

// Returns nullopt so that a caller can write return MissingValue(option).
std::nullopt_t MissingValue(const QString& option) {
  std::fprintf(stderr, "varnix_standin_host: option %s needs a value\n%s", qPrintable(option), kUsage);
  return std::nullopt;
}

// Returns the options or nullopt with a message on standard error.
std::optional<HostOptions> ParseHostOptions(const QStringList& arguments) {
  HostOptions options;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& option = arguments[i];
    // value(n) takes the next n arguments and moves i past them. If fewer than n remain, it
    // returns nullopt and leaves i unchanged. --create folder name resolves name against folder.
    const auto value = [&](int count = 1) -> std::optional<QStringList> {
      if (i + count >= arguments.size()) return std::nullopt;
      const QStringList values = arguments.mid(i + 1, count);
      i += count;
      return values;
    };
    std::optional<QStringList> values;
    if (option == "--headless") {
      options.headless = true;
    } else if (option == "--never-answer") {
      options.never_answer = true;
    } else if (option == "--invalid-line-first") {
      options.invalid_line_first = true;
    } else if (option == "--wrong-id-first") {
      options.wrong_id_first = true;
    } else if (option == "--split-writes") {
      options.split_writes = true;
    } else if (option == "--refuse-shutdown") {
      options.refuse_shutdown = true;
    } else if (option == "--create") {
      if (!(values = value(2))) return MissingValue(option);
      options.project_path = QDir(values->at(0)).absoluteFilePath(values->at(1));
    } else if (option == "--project" || option == "--session" || option == "--session-dir" || option == "--log-file" ||
               option == "--exit-before-ready" || option == "--ready-delay-ms" || option == "--editor-backend" ||
               option == "--viewport" || option == "--settings-dir") {
      if (!(values = value())) return MissingValue(option);
      const QString& text = values->at(0);
      if (option == "--project") options.project_path = text;
      if (option == "--session") options.session = text;
      if (option == "--session-dir") options.session_dir = text;
      if (option == "--log-file") options.log_file = text;
      if (option == "--exit-before-ready") options.exit_before_ready = text;
      // toInt gives 0 for non-numbers, so a bad delay means no delay.
      if (option == "--ready-delay-ms") options.ready_delay_ms = text.toInt();
    } else {
      std::fprintf(stderr, "varnix_standin_host: unknown option '%s'\n%s", qPrintable(option), kUsage);
      return std::nullopt;
    }
  }
  // Only --session and --session-dir are required.
  if (options.session.isEmpty() || options.session_dir.isEmpty()) {
    std::fprintf(stderr, "varnix_standin_host: --session and --session-dir need values\n%s", kUsage);
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before anything of our own is opened: what the starter let us inherit.
  std::vector<int> inherited = varnix::platform::ListOpenDescriptors();
  QCoreApplication application(argc, argv);
  // Exit status is 2 for bad arguments, 1 for exit_before_ready or a failed Listen, and otherwise
  // the status passed to exit.
  std::optional<HostOptions> options = ParseHostOptions(QCoreApplication::arguments().mid(1));
  if (!options) return 2;
  StandinHost host(*options, std::move(inherited));
  if (!options->exit_before_ready.isEmpty()) {
    host.Diagnose(options->exit_before_ready);
    return 1;
  }
  // Listen runs from the event loop after ready_delay_ms, so for that time the process runs with
  // no socket and no record.
  QTimer::singleShot(options->ready_delay_ms, [&host] {
    if (!host.Listen()) QCoreApplication::exit(1);
  });
  const int status = QCoreApplication::exec();
  // Runs after any end of the event loop. RemoveRecord compares pids, so a newer host's record
  // survives.
  host.RemoveRecord();
  return status;
}
