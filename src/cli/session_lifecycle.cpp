/*
 * Implements "session start" and "session stop". Start turns the options into host arguments and
 * refuses when the name's record names a running process. It then finds the host program, takes a
 * per-name start lock and checks again. Next it launches the host detached, with stderr going to a
 * start log, and polls until a record with the new pid answers a ping. Stop selects one session,
 * asks it over its socket to shut down, then polls until its process is gone. Both return 0 on
 * success, 2 on a conflict or when no session can be selected, and 3 on system failures and
 * timeouts.
 */
#include "cli/session_lifecycle.h"

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/session_connection.h"
#include "cli/session_records.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "platform/process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <chrono>
#include <thread>

namespace varnix::cli {
namespace {

constexpr qint64 kLogTailBytes = 4000;

// Relative paths are resolved against this program's current directory, because the host runs in
// its own binary's directory.
QString Absolute(const QString& path) { return QFileInfo(QDir::current(), path).absoluteFilePath(); }

// One fixed pause of kStartPollMs, shared by the start and stop polling loops.
void PollPause() { std::this_thread::sleep_for(std::chrono::milliseconds(kStartPollMs)); }

enum class StartOutcome { Ready, DidNotAnswer, Exited };

// Polls until the started process has written its record and answers a ping, has ended, or the
// deadline passes. A slow ping may overrun the deadline by its own limits.
StartOutcome WaitUntilReady(const QString& record_path, qint64 pid, int wait_ms, SessionRecord& record) {
  const QDeadlineTimer deadline(wait_ms);
  for (;;) {
    // A zero wait returns here before any record is read.
    if (deadline.hasExpired()) return StartOutcome::DidNotAnswer;
    const auto current = ReadSessionRecord(record_path, nullptr);
    // Requiring the new pid keeps a record left by an earlier host of the same name from passing
    // as ready.
    if (current && current->pid == pid && PingSession(*current)) {
      record = *current;
      return StartOutcome::Ready;
    }
    // Without a usable pid the process cannot be watched, so that case is reported as exited.
    if (pid < 1 || !IsProcessRunning(pid)) return StartOutcome::Exited;
    PollPause();
    // Checked again after the pause so no read or ping begins after the deadline.
    if (deadline.hasExpired()) return StartOutcome::DidNotAnswer;
  }
}

// Reports a session of that name whose record names a running process; true if there is one.
bool ReportIfRunning(const QString& record_path, const QString& name) {
  const auto existing = ReadSessionRecord(record_path, nullptr);
  // A missing or unreadable record, or one whose process is gone, leaves the name free.
  if (!existing || !IsProcessRunning(existing->pid)) return false;
  WriteStderr(
      QString("varnix-cli: session '%1' already runs (process %2)\n").arg(name, QString::number(existing->pid)));
  return true;
}

}  // namespace

bool ParseStartOptions(const QStringList& arguments, QStringList& host_arguments, QString& host_binary,
                       QString& log_file, QString& error) {
  // Each of these takes the next argument as its value. --headless is the only flag.
  static const QStringList kValueOptions = {"--project",      "--create",   "--editor-backend", "--viewport",
                                            "--settings-dir", "--log-file", "--host-binary"};
  bool headless = false;
  bool has_project = false;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& option = arguments[i];
    if (option == "--headless") {
      headless = true;
      continue;
    }
    if (!kValueOptions.contains(option)) {
      error = QString("unknown session start option '%1'").arg(option);
      return false;
    }
    if (i + 1 >= arguments.size()) {
      error = QString("option %1 needs a value").arg(option);
      return false;
    }
    // The pre-increment consumes the value, so the loop resumes after it.
    const QString value = arguments[++i];
    if (option == "--project") {
      host_arguments << option << Absolute(value);
      has_project = true;
    } else if (option == "--create") {
      // The last comma splits, so the folder may contain commas. "/tmp/a,b,proj" gives folder
      // "/tmp/a,b" and name "proj". No comma gives -1, a leading comma gives 0, and a trailing
      // comma leaves an empty name, so all three are refused.
      const qsizetype comma = value.lastIndexOf(',');
      if (comma <= 0 || comma == value.size() - 1) {
        error = "--create needs <folder>,<name>";
        return false;
      }
      host_arguments << option << Absolute(value.left(comma)) << value.mid(comma + 1);
      has_project = true;
    } else if (option == "--settings-dir") {
      host_arguments << option << Absolute(value);
    } else if (option == "--log-file") {
      // Kept so that its tail can be shown if the host exits early.
      log_file = Absolute(value);
      host_arguments << option << log_file;
    } else if (option == "--host-binary") {
      // Used only by this program to find the host. It is not forwarded.
      host_binary = value;
    } else {
      // --editor-backend and --viewport pass through unchanged.
      host_arguments << option << value;
    }
  }
  // Required only after the loop, so options may come in any order. RunSessionStart already puts
  // --headless first in the host arguments, so it is not added again here.
  if (!headless) {
    error = "session start needs --headless";
    return false;
  }
  if (!has_project) {
    error = "session start needs --project <path> or --create <folder>,<name>";
    return false;
  }
  return true;
}

QString FindHostBinary(const QString& host_binary_option, QString& error) {
  if (!host_binary_option.isEmpty()) {
    const QFileInfo given(host_binary_option);
    // The given path must be a regular file with execute permission, and it is returned as an
    // absolute path.
    if (!given.isFile() || !given.isExecutable()) {
      error = QString("--host-binary '%1' is not an executable file").arg(host_binary_option);
      return {};
    }
    return given.absoluteFilePath();
  }
  // Without the option, the host is looked for in the directory of this program's own executable.
  const QDir client_dir(QString::fromStdString(platform::ExecutableDirectory().string()));
  const QFileInfo nearby(client_dir.absoluteFilePath(kHostProgramName));
  if (!nearby.isFile() || !nearby.isExecutable()) {
    error = QString("cannot find %1 near '%2'; use --host-binary").arg(kHostProgramName, client_dir.absolutePath());
    return {};
  }
  return nearby.absoluteFilePath();
}

QString ReadLogTail(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // A 10000-byte file is read from offset 6000. A cut through a UTF-8 sequence can leave
  // replacement characters at the start.
  if (file.size() > kLogTailBytes) file.seek(file.size() - kLogTailBytes);
  return QString::fromUtf8(file.readAll()).trimmed();
}

int RunSessionStart(const CliOptions& options) {
  QStringList host_arguments{"--headless"};
  QString host_binary_option;
  QString log_file;
  QString error;
  // The first two arguments are skipped, since the parser takes only the options after them.
  if (!ParseStartOptions(options.arguments.mid(2), host_arguments, host_binary_option, log_file, error)) {
    return PrintUsageError(error);
  }
  const QString name = options.session.isEmpty() ? QString("default") : options.session;
  if (!IsValidSessionName(name)) return PrintUsageError(QString("invalid session name '%1'").arg(name));
  const QString session_dir = QDir(options.session_dir).absolutePath();
  // The directory is made absolute because the host's working directory differs from ours.
  host_arguments << "--session" << name << "--session-dir" << session_dir;

  const QString record_path = SessionRecordPath(session_dir, name);
  // This early check refuses a running session before any search, directory creation or locking.
  if (ReportIfRunning(record_path, name)) return 2;
  const QString host_binary = FindHostBinary(host_binary_option, error);
  if (host_binary.isEmpty()) {
    WriteStderr(QString("varnix-cli: %1\n").arg(error));
    return 3;
  }
  // Created before locking, because the lock file lives in it.
  if (!QDir().mkpath(session_dir)) {
    WriteStderr(QString("varnix-cli: cannot create the session directory '%1'\n").arg(session_dir));
    return 3;
  }
  // One start of a name at a time, until this function returns: a second host would replace the first
  // one's record and leave it running unreachable. The system drops the lock with this process.
  const QString lock_path = QDir(session_dir).absoluteFilePath(name + ".start.lock");
  const auto lock = platform::ExclusiveFileLock::TryAcquire(QFile::encodeName(lock_path).toStdString());
  if (lock.status() == platform::ExclusiveFileLock::Status::Busy) {
    WriteStderr(QString("varnix-cli: another varnix-cli is starting session '%1'\n").arg(name));
    return 2;
  }
  if (lock.status() == platform::ExclusiveFileLock::Status::Failed) {
    WriteStderr(QString("varnix-cli: cannot lock '%1': %2\n").arg(lock_path, QString::fromStdString(lock.error())));
    return 3;
  }
  // A start that ended while we were not holding the lock has left its record by now.
  if (ReportIfRunning(record_path, name)) return 2;
  const QString start_log = QDir(session_dir).absoluteFilePath(name + ".start.log");
  // Removed, and truncated again on launch, so the tail shown on failure comes only from this
  // start.
  QFile::remove(start_log);

  QProcess process;
  process.setProgram(host_binary);
  process.setArguments(host_arguments);
  // The host runs in the directory of its own binary.
  process.setWorkingDirectory(QFileInfo(host_binary).absolutePath());
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice(), QIODevice::Truncate);
  process.setStandardErrorFile(start_log, QIODevice::Truncate);

  // The host must inherit nothing but its standard streams: none of our files, sockets or pipes.
  if (!platform::MarkInheritedDescriptorsCloseOnExec()) {
    WriteStderr(QString("varnix-cli: cannot create the handle list of the session process (error %1)\n")
                    .arg(QString::number(errno)));
    return 3;
  }
  qint64 pid = 0;
  // The host is not a child that this program waits for, and it keeps running after this program
  // exits.
  if (!process.startDetached(&pid)) {
    WriteStderr(QString("varnix-cli: cannot start '%1': %2\n").arg(host_binary, process.errorString()));
    return 3;
  }

  // The same limit bounds the wait for the host to become ready.
  const int wait_ms = options.timeout_ms.value_or(kDefaultTimeLimitMs);
  SessionRecord record;
  switch (WaitUntilReady(record_path, pid, wait_ms, record)) {
    case StartOutcome::Ready:
      if (options.json) {
        WriteStdout(JsonToText(QJsonObject{{"session_name", record.session_name},
                                           {"socket_name", record.socket_name},
                                           {"pid", static_cast<qint64>(record.pid)},
                                           {"host_mode", record.host_mode},
                                           {"project_path", record.project_path},
                                           {"session_file", record_path}},
                               true) +
                    "\n");
      } else {
        WriteStdout(QString("session '%1' started (process %2, project %3)\n")
                        .arg(record.session_name, QString::number(record.pid), record.project_path));
      }
      return 0;
    // The host is left running, and the start lock is released when this function returns.
    case StartOutcome::DidNotAnswer:
      WriteStderr(QString("varnix-cli: session '%1' did not answer within %2 ms (process %3 still runs)\n")
                      .arg(name, QString::number(wait_ms), QString::number(pid)));
      return 3;
    case StartOutcome::Exited: break;
  }
  // The start log comes first. If the host wrote nothing to stderr, the tail of the --log-file
  // given at start is shown instead.
  QString tail = ReadLogTail(start_log);
  if (tail.isEmpty() && !log_file.isEmpty()) tail = ReadLogTail(log_file);
  WriteStderr(
      QString("varnix-cli: the session process %1 exited before it was ready\n%2\n").arg(QString::number(pid), tail));
  return 3;
}

int RunSessionStop(const CliOptions& options) {
  QString error;
  const auto record = SelectSession(options, error);
  if (!record) {
    WriteStderr(QString("varnix-cli: %1\n").arg(error));
    return 2;
  }
  QJsonObject params;
  // The host gets a time limit only when one was given, but the local wait for its answer always
  // derives from a limit.
  if (options.timeout_ms) params.insert("timeout_ms", *options.timeout_ms);
  const int limit = options.timeout_ms.value_or(kDefaultTimeLimitMs);

  SessionConnection connection;
  if (!ConnectSession(connection, record->socket_name, kCommandConnectMs)) {
    WriteStderr(QString("varnix-cli: %1\n").arg(connection.error));
    return 3;
  }
  const auto response = CallSession(connection, "session.shutdown", params, AnswerWaitMs(limit));
  if (!response) {
    WriteStderr(QString("varnix-cli: socket '%1': %2\n").arg(record->socket_name, connection.error));
    return 3;
  }
  // A refused shutdown is printed as the host's response, without waiting for the process.
  if (response->error) return PrintResponse(options, *response);

  // Only an accepted shutdown leads here. The loop then waits up to kStopWaitMs for the pid to
  // disappear, checking every kStartPollMs.
  const QDeadlineTimer deadline(kStopWaitMs);
  while (IsProcessRunning(record->pid)) {
    if (deadline.hasExpired()) {
      WriteStderr(QString("varnix-cli: session process %1 did not exit within %2 ms\n")
                      .arg(QString::number(record->pid), QString::number(kStopWaitMs)));
      return 3;
    }
    PollPause();
  }
  if (options.json) {
    WriteStdout(JsonToText(QJsonObject{{"session_name", record->session_name}, {"stopped", true}}, true) + "\n");
  } else {
    WriteStdout(QString("session '%1' stopped\n").arg(record->session_name));
  }
  return 0;
}

}  // namespace varnix::cli
