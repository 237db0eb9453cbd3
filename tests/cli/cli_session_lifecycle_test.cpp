// "session start" and "session stop" with real detached hosts.
#include "cli_test_support.h"
#include "platform/process.h"
#include "platform/termination.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>

namespace varnix::cli {
namespace {

using testing::CliRun;
using testing::RunClient;

class SessionLifecycle : public ::testing::Test {
 protected:
  void TearDown() override { testing::KillRecordedProcesses(SessionDir()); }

  QString SessionDir() const { return root_.filePath("sessions"); }
  QString RecordPath(const QString& name) const { return QDir(SessionDir()).absoluteFilePath(name + ".json"); }
  QStringList In(QStringList arguments) const { return QStringList{"--session-dir", SessionDir()} + arguments; }
  QStringList Start(const QString& host, QStringList options = {}) const {
    return In(QStringList{"session", "start", "--headless", "--project", "/projects/p.vxp", "--host-binary", host} +
              options);
  }
  int64_t RecordedPid(const QString& name) const {
    if (!QFileInfo(RecordPath(name)).isFile()) return 0;  // a FIFO would block the open
    QFile file(RecordPath(name));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return QJsonDocument::fromJson(file.readAll()).object().value("pid").toInteger();
  }
  // The pid in a "exited before it was ready" or "did not answer" message.
  static int64_t PidIn(const QString& text, const QString& pattern) {
    const QRegularExpressionMatch match = QRegularExpression(pattern).match(text);
    return match.hasMatch() ? match.captured(1).toLongLong() : 0;
  }

  QTemporaryDir root_;
};

TEST_F(SessionLifecycle, StartsAHostThatInheritsOnlyItsStandardStreamsAndStopsIt) {
  QDir(root_.path()).mkpath("work");
  const QString work = root_.filePath("work");
  // The client is started with two extra open descriptors that it must not pass on.
  const CliRun started = testing::RunProgram(
      "/bin/sh",
      QStringList{"-c", "exec 7</dev/null 9>>inherited.txt; exec \"$@\"", "sh", testing::ClientPath(), "--session",
                  "s1", "--session-dir", SessionDir(), "session", "start", "--viewport", "640x480", "--headless",
                  "--project", "rel/p.vxp", "--host-binary", testing::StandinHostPath()},
      work);
  ASSERT_EQ(started.exit_code, 0) << started.err.toStdString();
  const int64_t pid = RecordedPid("s1");
  EXPECT_EQ(started.out, QString("session 's1' started (process %1, project %2/rel/p.vxp)\n").arg(pid).arg(work));
  EXPECT_EQ(started.err, "");

  const CliRun facts = RunClient(In({"--json", "call", "demo.process"}));
  ASSERT_EQ(facts.exit_code, 0) << facts.err.toStdString();
  const QJsonObject process = QJsonDocument::fromJson(facts.out.toUtf8()).object();
  EXPECT_EQ(process.value("arguments").toArray().toVariantList(),
            QJsonArray({"--headless", "--viewport", "640x480", "--project", work + "/rel/p.vxp", "--session", "s1",
                        "--session-dir", SessionDir()})
                .toVariantList());
  EXPECT_EQ(process.value("working_directory").toString(), testing::BinaryDirectory());
  EXPECT_EQ(QJsonDocument(process.value("inherited_descriptors").toArray()).toJson(QJsonDocument::Compact), "[0,1,2]");

  const CliRun again = RunClient(Start(testing::StandinHostPath(), {"--session", "s1"}));
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.err, QString("varnix-cli: session 's1' already runs (process %1)\n").arg(pid));

  const CliRun stopped = RunClient(In({"session", "stop"}));
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err.toStdString();
  EXPECT_EQ(stopped.out, "session 's1' stopped\n");
  EXPECT_FALSE(platform::IsProcessAlive(pid));
  EXPECT_FALSE(QFile::exists(RecordPath("s1")));
}

TEST_F(SessionLifecycle, JsonOutputsAndTheDefaultName) {
  const CliRun started = RunClient(Start(testing::StandinHostPath(), {"--json", "--timeout", "60000"}));
  ASSERT_EQ(started.exit_code, 0) << started.err.toStdString();
  const int64_t pid = RecordedPid("default");
  QFile record(RecordPath("default"));
  ASSERT_TRUE(record.open(QIODevice::ReadOnly));
  const QString socket = QJsonDocument::fromJson(record.readAll()).object().value("socket_name").toString();
  EXPECT_EQ(started.out, QString("{\"host_mode\":\"headless\",\"pid\":%1,\"project_path\":\"/projects/p.vxp\","
                                 "\"session_file\":\"%2\",\"session_name\":\"default\",\"socket_name\":\"%3\"}\n")
                             .arg(QString::number(pid), RecordPath("default"), socket));
  const CliRun stopped = RunClient(In({"session", "stop", "--json", "--timeout", "1000"}));
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err.toStdString();
  EXPECT_EQ(stopped.out, "{\"session_name\":\"default\",\"stopped\":true}\n");
  EXPECT_FALSE(platform::IsProcessAlive(pid));
}

TEST_F(SessionLifecycle, EarlyExitShowsTheStartLogTail) {
  // A leftover record of an ended process and an old start log do not get in the way.
  QDir().mkpath(SessionDir());
  testing::WriteRecord(SessionDir(), "default", testing::ValidRecord("default", testing::EndedProcessId()));
  testing::WriteFile(QDir(SessionDir()).absoluteFilePath("default.start.log"), "old words");
  const QString host =
      testing::WriteHostWrapper(root_.filePath("host.sh"), {"--exit-before-ready", "the project is locked"});
  const CliRun run = RunClient(Start(host));
  EXPECT_EQ(run.exit_code, 3);
  const int64_t pid = PidIn(run.err, "^varnix-cli: the session process (\\d+) exited before it was ready\n");
  EXPECT_GT(pid, 0) << run.err.toStdString();
  EXPECT_EQ(run.err,
            QString("varnix-cli: the session process %1 exited before it was ready\nthe project is locked\n").arg(pid));
}

TEST_F(SessionLifecycle, EarlyExitWithoutStandardErrorShowsTheLogFileTail) {
  const QString host = testing::WriteHostWrapper(root_.filePath("host.sh"), {"--exit-before-ready", "see the log"});
  testing::WriteFile(root_.filePath("host.log"), QByteArray(5000, 'x') + "\n");
  const CliRun run = RunClient(Start(host, {"--log-file", root_.filePath("host.log")}));
  EXPECT_EQ(run.exit_code, 3);
  const int64_t pid = PidIn(run.err, "^varnix-cli: the session process (\\d+) exited");
  // Only the last 4000 bytes of the log, trimmed.
  EXPECT_EQ(run.err, QString("varnix-cli: the session process %1 exited before it was ready\n%2\nsee the log\n")
                         .arg(QString::number(pid), QString(3987, 'x')));
}

TEST_F(SessionLifecycle, HostThatNeverAnswersIsLeftRunning) {
  const QString host = testing::WriteHostWrapper(root_.filePath("host.sh"), {"--never-answer"});
  const CliRun run = RunClient(Start(host, {"--session", "mute", "--timeout", "1500"}));
  EXPECT_EQ(run.exit_code, 3);
  const int64_t pid = PidIn(run.err, "\\(process (\\d+) still runs\\)");
  EXPECT_EQ(run.err,
            QString("varnix-cli: session 'mute' did not answer within 1500 ms (process %1 still runs)\n").arg(pid));
  ASSERT_TRUE(platform::IsProcessAlive(pid));
  // On a loaded machine the host may not have written its record within the limit; it will.
  ASSERT_TRUE(testing::WaitFor([&] { return RecordedPid("mute") == pid; }));
  // The client's start lock went with it: the next start sees the running session.
  const CliRun again = RunClient(Start(host, {"--session", "mute"}));
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.err, QString("varnix-cli: session 'mute' already runs (process %1)\n").arg(pid));

  // Named, it is selected without a ping; the shutdown request then goes unanswered.
  const CliRun stop = RunClient(In({"--session", "mute", "--timeout", "1", "session", "stop"}));
  EXPECT_EQ(stop.exit_code, 3);
  EXPECT_TRUE(stop.err.endsWith("': no answer from the session within the wait time\n")) << stop.err.toStdString();
}

TEST_F(SessionLifecycle, RefusedShutdownIsACommandError) {
  const QString host = testing::WriteHostWrapper(root_.filePath("host.sh"), {"--refuse-shutdown"});
  ASSERT_EQ(RunClient(Start(host)).exit_code, 0);
  CliRun run = RunClient(In({"session", "stop"}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "error -32005 busy: an export is running\n{\n    \"progress\": 0.5\n}\n");
  run = RunClient(In({"session", "stop", "--json"}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out,
            "{\"error\":{\"code\":-32005,\"data\":{\"progress\":0.5},\"message\":\"an export is running\"}}\n");
  EXPECT_TRUE(platform::IsProcessAlive(RecordedPid("default")));
}

// Two starts of one name at once: one starts the host, the other fails at once instead of starting a
// second host that would replace the first one's record and leave it unreachable.
TEST_F(SessionLifecycle, ConcurrentStartsOfOneNameStartOneHost) {
#if defined(__SANITIZE_THREAD__)
  // QProcess starts its child with clone(CLONE_VM); ThreadSanitizer's runtime takes that for a fork of
  // a multi-threaded process, marks its own (shared) state as forked and kills this process at its
  // next thread start.
  GTEST_SKIP() << "ThreadSanitizer cannot follow QProcess starts from several threads";
#endif
  const QString started_list = root_.filePath("started.txt");
  // Slow to get ready, so that both clients are at work at the same time.
  const QString host = testing::WriteHostWrapper(root_.filePath("host.sh"), {"--ready-delay-ms", "3000"}, started_list);
  const auto start = [&] { return RunClient(Start(host, {"--session", "twin", "--timeout", "20000"})); };
  std::future<CliRun> first = std::async(std::launch::async, start);
  std::future<CliRun> second = std::async(std::launch::async, start);
  const CliRun runs[] = {first.get(), second.get()};

  QFile list(started_list);
  ASSERT_TRUE(list.open(QIODevice::ReadOnly));
  const QList<QByteArray> hosts = list.readAll().trimmed().split('\n');
  for (const QByteArray& pid : hosts) {
    if (pid.toLongLong() != RecordedPid("twin")) platform::KillProcess(pid.toLongLong());
  }
  ASSERT_EQ(hosts.size(), 1);
  const CliRun& winner = runs[0].exit_code == 0 ? runs[0] : runs[1];
  const CliRun& loser = runs[0].exit_code == 0 ? runs[1] : runs[0];
  EXPECT_EQ(winner.exit_code, 0) << winner.err.toStdString();
  EXPECT_EQ(winner.out.toStdString(),
            "session 'twin' started (process " + hosts[0].toStdString() + ", project /projects/p.vxp)\n");
  EXPECT_EQ(loser.exit_code, 2);
  EXPECT_EQ(loser.err.toStdString(), "varnix-cli: another varnix-cli is starting session 'twin'\n");

  // The lock file stays in the directory; listing and pruning pass it by.
  EXPECT_TRUE(QFile::exists(QDir(SessionDir()).absoluteFilePath("twin.start.lock")));
  CliRun run = RunClient(In({"--json", "session", "list"}));
  const QJsonArray entries = QJsonDocument::fromJson(run.out.toUtf8()).array();
  ASSERT_EQ(entries.size(), 1) << run.out.toStdString();
  EXPECT_EQ(entries[0].toObject().value("state").toString(), "live");
  run = RunClient(In({"--json", "session", "prune"}));
  EXPECT_EQ(run.out.toStdString(), "{\"removed\":[],\"skipped\":[]}\n");
  EXPECT_TRUE(QFile::exists(QDir(SessionDir()).absoluteFilePath("twin.start.lock")));

  // A lock file that nobody holds does not block the next start.
  ASSERT_EQ(RunClient(In({"--session", "twin", "session", "stop"})).exit_code, 0);
  run = RunClient(Start(testing::StandinHostPath(), {"--session", "twin"}));
  EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
}

// A record path that is not a regular file is an unreadable record: a FIFO would block its reader
// until a writer comes, a device may never end.
TEST_F(SessionLifecycle, RecordsThatAreNotRegularFilesAreUnreadable) {
  QDir().mkpath(SessionDir());
  const QString fifo = root_.filePath("fifo");
  ASSERT_EQ(::mkfifo(qPrintable(fifo), 0600), 0);
  const std::pair<QString, std::function<bool(const QString&)>> cases[] = {
      {"fifo", [](const QString& path) { return ::mkfifo(qPrintable(path), 0600) == 0; }},
      {"fifo-link", [&](const QString& path) { return QFile::link(fifo, path); }},
      {"device-link", [](const QString& path) { return QFile::link("/dev/null", path); }},
  };
  // Limited, so that a client stuck on the record fails the test instead of hanging it.
  const auto run_limited = [](const QStringList& arguments) {
    return RunClient(arguments, {}, QProcessEnvironment::systemEnvironment(), std::chrono::seconds(30));
  };
  for (const auto& [name, make] : cases) {
    ASSERT_TRUE(make(RecordPath(name))) << name.toStdString();
    const CliRun call = run_limited(In({"--session", name, "call", "demo.echo"}));
    EXPECT_EQ(call.exit_code, 2) << name.toStdString();
    EXPECT_EQ(call.err.toStdString(),
              QString("varnix-cli: no session named '%1' in '%2' (cannot read '%3': not a regular file)\n")
                  .arg(name, SessionDir(), RecordPath(name))
                  .toStdString());
  }
  // A start does not wait on the FIFO either; the host's record then replaces it.
  const CliRun started = run_limited(Start(testing::StandinHostPath(), {"--session", "fifo"}));
  EXPECT_EQ(started.exit_code, 0) << started.err.toStdString();
  EXPECT_GT(RecordedPid("fifo"), 0);
  // The listing keeps the links, as unreadable entries.
  const CliRun list = run_limited(In({"session", "list"}));
  EXPECT_EQ(list.exit_code, 0) << list.err.toStdString();
  for (const QString name : {"device-link", "fifo-link"}) {
    EXPECT_TRUE(
        list.out.contains(QString("%1\tunreadable\tcannot read '%1': not a regular file\n").arg(RecordPath(name))))
        << list.out.toStdString();
  }
}

TEST_F(SessionLifecycle, StartFailuresBeforeLaunch) {
  CliRun run = RunClient(Start(root_.filePath("missing")));
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.err,
            QString("varnix-cli: --host-binary '%1' is not an executable file\n").arg(root_.filePath("missing")));

  testing::WriteFile(root_.filePath("plain"), "#!/bin/sh\n");
  run = RunClient(Start(root_.filePath("plain")));
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.err,
            QString("varnix-cli: --host-binary '%1' is not an executable file\n").arg(root_.filePath("plain")));

  const QString blocked = root_.filePath("plain") + "/sessions";
  run = RunClient({"--session-dir", blocked, "session", "start", "--headless", "--project", "p", "--host-binary",
                   testing::StandinHostPath()});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.err, QString("varnix-cli: cannot create the session directory '%1'\n").arg(blocked));
}

TEST_F(SessionLifecycle, FindsTheHostProgramNextToTheClient) {
  const QString install = root_.filePath("install");
  QDir().mkpath(install);
  ASSERT_TRUE(QFile::copy(testing::ClientPath(), install + "/varnix-cli"));
  const QStringList start = In({"session", "start", "--headless", "--create", "/projects,New"});
  CliRun run = testing::RunProgram(install + "/varnix-cli", start, root_.path());
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.err, QString("varnix-cli: cannot find varnix_main near '%1'; use --host-binary\n").arg(install));

  ASSERT_TRUE(QFile::link(testing::StandinHostPath(), install + "/varnix_main"));
  run = testing::RunProgram(install + "/varnix-cli", start, root_.path());
  EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
  EXPECT_TRUE(run.out.endsWith(", project /projects/New)\n")) << run.out.toStdString();
  run = RunClient(In({"session", "stop"}));
  EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
}

}  // namespace
}  // namespace varnix::cli
