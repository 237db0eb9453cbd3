#include "cli_test_support.h"

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/termination.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <thread>

namespace varnix::cli::testing {

QString BinaryDirectory() { return QString::fromStdString(platform::ExecutableDirectory().string()); }

QString ClientPath() { return BinaryDirectory() + "/varnix-cli"; }

QString StandinHostPath() { return BinaryDirectory() + "/varnix_standin_host"; }

// The pid is only written into the record; no process is checked, so callers choose whether it
// names a live, ended or foreign process.
QJsonObject ValidRecord(const QString& name, int64_t pid, const QString& socket_name) {
  return {{"protocol_version", 1},
          {"pid", static_cast<qint64>(pid)},
          {"session_name", name},
          {"socket_name", socket_name},
          {"host_mode", "headless"},
          {"project_path", "/projects/" + name + ".vxp"},
          {"started_at", "2026-01-02T03:04:05.678Z"}};
}

void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  // A short write counts as failure, so a record is never left truncated on disk while the test
  // carries on.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
    qFatal("cannot write %s", qPrintable(path));
  }
}

QString WriteRecord(const QString& dir, const QString& file_stem, const QJsonObject& record) {
  // mkpath also creates missing parent directories, so tests may point at a session directory that
  // does not exist yet.
  QDir().mkpath(dir);
  const QString path = QDir(dir).absoluteFilePath(file_stem + ".json");
  WriteFile(path, QJsonDocument(record).toJson());
  return path;
}

// The bad option makes the host exit at once, and waitForFinished reaps it, so its id no longer
// names a running child.
int64_t EndedProcessId() {
  QProcess process;
  process.start(StandinHostPath(), {"--no-such-option"});
  process.waitForFinished(60000);
  // A non-positive id falls back to a fixed large value instead of returning zero or a negative
  // id.
  return process.processId() > 0 ? process.processId() : 999999999;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The condition is checked before the deadline, so it always runs at least once, even with a
    // zero limit.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

CliRun Finish(QProcess& process, const QByteArray& input, std::chrono::milliseconds limit) {
  CliRun run;
  // If the program cannot start, the result keeps exit code -1 and empty output.
  if (!process.waitForStarted(60000)) return run;
  process.write(input);
  // Closing the write channel gives the child end-of-file on standard input, so a client that
  // reads all its input does not wait forever.
  process.closeWriteChannel();
  // On a timeout exit_code stays -1, and the marker in err tells a kill apart from a crash.
  if (!process.waitForFinished(static_cast<int>(limit.count()))) {
    process.kill();
    process.waitForFinished(60000);
    run.err = QString::fromUtf8(process.readAllStandardError()) + "<killed: still running after the limit>";
    return run;
  }
  // A crash also reports -1, so -1 alone does not show whether the client exited itself.
  run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = QString::fromUtf8(process.readAllStandardOutput());
  run.err = QString::fromUtf8(process.readAllStandardError());
  return run;
}

}  // namespace

CliRun RunClient(const QStringList& arguments, const QByteArray& input, const QProcessEnvironment& environment,
                 std::chrono::milliseconds limit) {
  QProcessEnvironment env = environment;
  // This equality is how the default environment is detected. A caller that sets VARNIX_SESSION to
  // a different value keeps it, but one that sets the same value as the test's own environment
  // loses it.
  if (environment.value("VARNIX_SESSION") == QProcessEnvironment::systemEnvironment().value("VARNIX_SESSION")) {
    env.remove("VARNIX_SESSION");
  }
  QProcess process;
  process.setProcessEnvironment(env);
  process.start(ClientPath(), arguments);
  return Finish(process, input, limit);
}

CliRun RunProgram(const QString& program, const QStringList& arguments, const QString& working_directory) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("VARNIX_SESSION");
  QProcess process;
  process.setProcessEnvironment(env);
  process.setWorkingDirectory(working_directory);
  process.start(program, arguments);
  return Finish(process, {}, kRunLimit);
}

QString WriteHostWrapper(const QString& path, const QStringList& options, const QString& started_list) {
  QString script = "#!/bin/sh\n";
  // $$ is read before exec replaces the shell with the host, so the id written is the host's own.
  if (!started_list.isEmpty()) script += "echo $$ >> '" + started_list + "'\n";
  script += "exec '" + StandinHostPath() + "'";
  // Each option is single-quoted, and "$@" then appends whatever arguments the client passed to
  // the wrapper.
  for (const QString& option : options) script += " '" + option + "'";
  WriteFile(path, (script + " \"$@\"\n").toUtf8());
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

StandinHost::StandinHost(const QString& session_dir, const QString& name, const QStringList& extra_arguments)
    : record_path_(QDir(session_dir).absoluteFilePath(name + ".json")) {
  // The host's standard error goes straight to the test's output, while standard output stays
  // captured by the QProcess.
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(StandinHostPath(), QStringList{"--headless", "--project", "/projects/standin.vxp", "--session", name,
                                                "--session-dir", session_dir} +
                                        extra_arguments);
}

StandinHost::~StandinHost() {
  process_.kill();
  process_.waitForFinished(60000);
}

bool StandinHost::WaitUntilListening() {
  return WaitFor([this] {
           // Returning true when the host has ended stops the wait early; the state check after
           // WaitFor then turns that into false.
           if (process_.state() == QProcess::NotRunning) return true;
           QFile file(record_path_);
           // The record must carry this child's pid, so a leftover record with the same name from
           // an earlier host is not mistaken for readiness.
           return file.open(QIODevice::ReadOnly) &&
                  QJsonDocument::fromJson(file.readAll()).object().value("pid").toInteger() == process_.processId();
         }) &&
         process_.state() != QProcess::NotRunning;
}

int64_t StandinHost::pid() const { return process_.processId(); }

QString StandinHost::socket_name() const {
  QFile file(record_path_);
  // Returns an empty string while the record is missing or unreadable.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object().value("socket_name").toString();
}

void KillRecordedProcesses(const QString& dir) {
  for (const QFileInfo& file : QDir(dir).entryInfoList({"*.json"}, QDir::Files)) {
    if (!file.isFile()) continue;  // the listing keeps links to FIFOs, whose open would block
    QFile record(file.absoluteFilePath());
    if (!record.open(QIODevice::ReadOnly)) continue;
    const QJsonObject object = QJsonDocument::fromJson(record.readAll()).object();
    const int64_t pid = object.value("pid").toInteger();
    // Only records our stand-in host wrote: hand-written ones name arbitrary processes.
    if (!object.value("socket_name").toString().contains("varnix-standin-") || pid == platform::CurrentProcessId()) {
      continue;
    }
    platform::KillProcess(pid);
    // Waiting for each kill to take effect means no host is still alive when the directory is
    // reused or removed.
    WaitFor([pid] { return !platform::IsProcessAlive(pid); });
  }
}

}  // namespace varnix::cli::testing
