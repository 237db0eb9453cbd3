// Shared pieces of the varnix-cli tests: record files, processes of the client and the stand-in
// host, and waiting for conditions.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace varnix::cli::testing {

// Directory of the test programs, the client and the stand-in host.
QString BinaryDirectory();
QString ClientPath();
QString StandinHostPath();

// A complete, valid record; tests change members to make it invalid.
QJsonObject ValidRecord(const QString& name, int64_t pid, const QString& socket_name = "no-such-socket");
void WriteFile(const QString& path, const QByteArray& bytes);
// Writes `record` as "<dir>/<file_stem>.json".
QString WriteRecord(const QString& dir, const QString& file_stem, const QJsonObject& record);

// The id of a process that has ended (a child that ran and was reaped).
int64_t EndedProcessId();

// Polls `condition` every 20 ms until it holds or `limit` passes; returns whether it held.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));

struct CliRun {
  int exit_code = -1;
  QString out;
  QString err;
};

// Generous: the slowest commands wait for a host that is busy on a loaded machine.
inline constexpr std::chrono::milliseconds kRunLimit = std::chrono::minutes(3);

// Runs the client to its end with the given arguments and standard input. VARNIX_SESSION is removed
// from the environment unless `environment` sets it. A client still running after `limit` is killed
// and reported with exit code -1.
CliRun RunClient(const QStringList& arguments, const QByteArray& input = {},
                 const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                 std::chrono::milliseconds limit = kRunLimit);
// Runs any program to its end in `working_directory`, without VARNIX_SESSION in its environment.
CliRun RunProgram(const QString& program, const QStringList& arguments, const QString& working_directory);
// Writes an executable shell script that runs the stand-in host with `options` before the
// arguments it is given, so the client can start a misbehaving host. With `started_list`, each run
// first appends its process id (the host's, as the script execs it) to that file.
QString WriteHostWrapper(const QString& path, const QStringList& options, const QString& started_list = {});

// A stand-in host started directly (as our child), for tests that need a misbehaving session or
// one that is not started by the client. Killed when destroyed.
class StandinHost {
 public:
  StandinHost(const QString& session_dir, const QString& name, const QStringList& extra_arguments = {});
  ~StandinHost();
  // Waits until the host has written its record; false if it ended or did not within a minute.
  bool WaitUntilListening();
  int64_t pid() const;
  QString socket_name() const;

 private:
  QString record_path_;
  QProcess process_;
};

// Kills the processes named by the stand-in host records in `dir` that still run: sessions started
// detached by the client must not outlive a test.
void KillRecordedProcesses(const QString& dir);

}  // namespace varnix::cli::testing
