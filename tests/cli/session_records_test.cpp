/*
 * Tests session record files. ReadSessionRecord validates one <name>.json file, ListSessionFiles
 * classifies the .json files of a directory, IsProcessRunning checks a process id, and
 * SelectSession picks a session from CliOptions. The testing helpers write records, supply a valid
 * record and an ended process id, and start StandinHost processes that publish real records and
 * sockets. Error texts are compared in full.
 */
#include "cli/session_records.h"

#include "cli_test_support.h"
#include "platform/process.h"
#include "platform/termination.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>

namespace varnix::cli {
namespace {

using testing::EndedProcessId;
using testing::ValidRecord;
using testing::WriteFile;
using testing::WriteRecord;

// Each test gets a fresh temporary directory, which is removed with the fixture.
class SessionRecords : public ::testing::Test {
 protected:
  QString Dir() const { return directory_.path(); }
  static int64_t OwnPid() { return platform::CurrentProcessId(); }

  // Writes the record to "<stem>.json" and reads it back, returning the error (empty when accepted).
  QString ReadError(const QString& stem, const QJsonObject& record) const {
    QString error;
    const auto read = ReadSessionRecord(WriteRecord(Dir(), stem, record), &error);
    // Also enforces that a read returns either a record or an error, never both.
    EXPECT_EQ(read.has_value(), error.isEmpty());
    return error;
  }

  QTemporaryDir directory_;
};

// One way to spoil a valid record. change edits the object, and detail is the reason that must
// follow the common prefix.
struct Defect {
  const char* what;
  std::function<void(QJsonObject&)> change;
  const char* detail;
};

// Every case starts from ValidRecord("s1", own pid) and applies one change, so each message comes
// from that change alone. protocol_version must fit a positive 32-bit int, so 2147483648 is
// refused. A pid of 2^54 is refused here, while 2^53 is accepted below. session_name must also
// equal the file stem.
TEST_F(SessionRecords, RefusesEachDefectWithItsMessage) {
  const auto set = [](const char* key, QJsonValue value) {
    return [key, value](QJsonObject& record) { record.insert(key, value); };
  };
  const auto drop = [](const char* key) { return [key](QJsonObject& record) { record.remove(key); }; };
  const Defect defects[] = {
      {"version 0", set("protocol_version", 0), "'protocol_version' is not a positive integer"},
      {"version 1.5", set("protocol_version", 1.5), "'protocol_version' is not a positive integer"},
      {"version too large", set("protocol_version", 2147483648.0), "'protocol_version' is not a positive integer"},
      {"version text", set("protocol_version", "1"), "'protocol_version' is not a positive integer"},
      {"pid 12.5", set("pid", 12.5), "'pid' is not a positive integer"},
      {"pid 0", set("pid", 0), "'pid' is not a positive integer"},
      {"pid text", set("pid", "12"), "'pid' is not a positive integer"},
      {"pid above 2^53", set("pid", 18014398509481984.0), "'pid' is not a positive integer"},
      {"no pid", drop("pid"), "'pid' is not a positive integer"},
      {"empty session_name", set("session_name", ""), "'session_name' is not a non-empty string"},
      {"socket_name number", set("socket_name", 3), "'socket_name' is not a non-empty string"},
      {"no host_mode", drop("host_mode"), "'host_mode' is not a non-empty string"},
      {"started_at null", set("started_at", QJsonValue::Null), "'started_at' is not a non-empty string"},
      {"no project_path", drop("project_path"), "'project_path' is not a string"},
      {"project_path array", set("project_path", QJsonArray{}), "'project_path' is not a string"},
      {"name with blank", set("session_name", "a b"), "'session_name' is not a valid session name"},
      {"other name", set("session_name", "other"), "the file name is not 'other.json'"},
      {"Headless", set("host_mode", "Headless"), "'host_mode' is neither 'headless' nor 'gui'"},
      {"started_at garbage", set("started_at", "yesterday"), "'started_at' is not an ISO 8601 date and time"},
  };
  for (const Defect& defect : defects) {
    SCOPED_TRACE(defect.what);
    QJsonObject record = ValidRecord("s1", OwnPid());
    defect.change(record);
    const QString path = QDir(Dir()).absoluteFilePath("s1.json");
    EXPECT_EQ(ReadError("s1", record).toStdString(),
              QString("'%1' is not an Varnix session record: %2").arg(path, defect.detail).toStdString());
  }
}

// A missing file reports the system's reason. Empty, truncated and non-object JSON all give the
// same 'not a JSON object' text, and a null error pointer is allowed.
TEST_F(SessionRecords, RefusesUnreadableAndNonObjectFiles) {
  QString error;
  const QString missing = QDir(Dir()).absoluteFilePath("missing.json");
  EXPECT_FALSE(ReadSessionRecord(missing, &error));
  EXPECT_EQ(error, QString("cannot read '%1': No such file or directory").arg(missing));
  for (const QByteArray& bytes : {QByteArray(""), QByteArray("[1]"), QByteArray("{\"pid\":"), QByteArray("\"x\"")}) {
    const QString path = QDir(Dir()).absoluteFilePath("bad.json");
    WriteFile(path, bytes);
    EXPECT_FALSE(ReadSessionRecord(path, nullptr));
    EXPECT_FALSE(ReadSessionRecord(path, &error));
    EXPECT_EQ(error, QString("'%1' is not a JSON object").arg(path)) << bytes.toStdString();
  }
}

// Accepts the boundaries: 2^53 as pid, INT32_MAX as version, an empty project_path, a zone offset,
// and an unknown member. 05:06:07+02:00 reads back as 03:06:07Z in UTC.
TEST_F(SessionRecords, AcceptsValidRecords) {
  QJsonObject record = ValidRecord("Mixed.Name-1_x", 9007199254740992LL);
  record.insert("protocol_version", 2147483647);
  record.insert("host_mode", "gui");
  record.insert("project_path", "");
  record.insert("started_at", "2026-03-04T05:06:07+02:00");
  record.insert("unknown_member", QJsonArray{1});
  EXPECT_EQ(ReadError("Mixed.Name-1_x", record), "");
  const auto read = ReadSessionRecord(QDir(Dir()).absoluteFilePath("Mixed.Name-1_x.json"), nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pid, 9007199254740992LL);
  EXPECT_EQ(read->protocol_version, 2147483647);
  EXPECT_EQ(read->host_mode, "gui");
  EXPECT_EQ(read->started_at.toUTC().toString(Qt::ISODate), "2026-03-04T03:06:07Z");
}

// Only entries ending in .json that are files are listed, in name order; the .start.log file and
// the directory e-dir.json are skipped. A running pid gives live, an ended one stale, version 2
// unsupported-protocol, and broken JSON unreadable with its error kept. A missing directory gives
// an empty list.
TEST_F(SessionRecords, ListsJsonFilesSortedWithStateNames) {
  WriteRecord(Dir(), "b-live", ValidRecord("b-live", OwnPid()));
  WriteRecord(Dir(), "a-stale", ValidRecord("a-stale", EndedProcessId()));
  QJsonObject foreign = ValidRecord("c-v2", OwnPid());
  foreign.insert("protocol_version", 2);
  WriteRecord(Dir(), "c-v2", foreign);
  WriteFile(QDir(Dir()).absoluteFilePath("d-broken.json"), "{");
  WriteFile(QDir(Dir()).absoluteFilePath("b-live.start.log"), "not a record");
  QDir(Dir()).mkdir("e-dir.json");

  const QList<SessionFileEntry> entries = ListSessionFiles(Dir());
  ASSERT_EQ(entries.size(), 4);
  const char* names[] = {"a-stale.json", "b-live.json", "c-v2.json", "d-broken.json"};
  const char* states[] = {"stale", "live", "unsupported-protocol", "unreadable"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].path, QDir(Dir()).absoluteFilePath(names[i]));
    EXPECT_EQ(SessionStateName(entries[i]).toStdString(), states[i]);
  }
  EXPECT_FALSE(entries[3].error.isEmpty());
  EXPECT_TRUE(ListSessionFiles(Dir() + "/missing").isEmpty());
}

TEST_F(SessionRecords, ProcessLiveness) {
  EXPECT_TRUE(IsProcessRunning(OwnPid()));
  EXPECT_TRUE(IsProcessRunning(1));  // not ours to signal, but it runs
  EXPECT_FALSE(IsProcessRunning(EndedProcessId()));
  // 0, negative ids and 2^53 are out of range and report false.
  EXPECT_FALSE(IsProcessRunning(0));
  EXPECT_FALSE(IsProcessRunning(-4));
  EXPECT_FALSE(IsProcessRunning(9007199254740992LL));

  // A child that has ended but is not yet reaped (a zombie) no longer runs.
  QProcess child;
  child.start(testing::StandinHostPath(), {"--session", "z", "--session-dir", Dir()});
  ASSERT_TRUE(child.waitForStarted(60000));
  const int64_t pid = child.processId();
  EXPECT_TRUE(IsProcessRunning(pid));
  ASSERT_TRUE(platform::KillProcess(pid));
  // The kill is polled for. waitForFinished afterwards reaps the child.
  EXPECT_TRUE(testing::WaitFor([pid] { return !IsProcessRunning(pid); }));
  child.waitForFinished(60000);
}

// With a name given, the checks run in order: name syntax, readable file, protocol version 1,
// running process. The socket is never probed, so a running pid is enough.
TEST_F(SessionRecords, SelectsANamedSessionWithoutPinging) {
  CliOptions options;
  options.session_dir = Dir();
  QString error;

  options.session = "bad/name";
  EXPECT_FALSE(SelectSession(options, error));
  EXPECT_EQ(error, "invalid session name 'bad/name'");

  options.session = "absent";
  EXPECT_FALSE(SelectSession(options, error));
  EXPECT_EQ(error, QString("no session named 'absent' in '%1' (cannot read '%2': No such file or directory)")
                       .arg(Dir(), QDir(Dir()).absoluteFilePath("absent.json")));

  QJsonObject foreign = ValidRecord("v7", OwnPid());
  foreign.insert("protocol_version", 7);
  WriteRecord(Dir(), "v7", foreign);
  options.session = "v7";
  EXPECT_FALSE(SelectSession(options, error));
  EXPECT_EQ(error, "session 'v7' uses protocol version 7; this varnix-cli supports version 1");

  const int64_t ended = EndedProcessId();
  WriteRecord(Dir(), "gone", ValidRecord("gone", ended));
  options.session = "gone";
  EXPECT_FALSE(SelectSession(options, error));
  EXPECT_EQ(error, QString("session 'gone' is stale: process %1 does not run").arg(ended));

  // Its socket does not exist, yet a named session is taken as it stands.
  WriteRecord(Dir(), "mute", ValidRecord("mute", OwnPid()));
  options.session = "mute";
  const auto selected = SelectSession(options, error);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->session_name, "mute");
}

// Without a name, a session counts only if it answers; a live pid with no socket is dropped. Two
// answering hosts are refused with their names sorted: alpha comes first although zeta started
// first.
TEST_F(SessionRecords, UnnamedSelectionNeedsExactlyOneAnsweringSession) {
  CliOptions options;
  options.session_dir = Dir();
  QString error;
  EXPECT_FALSE(SelectSession(options, error));
  EXPECT_EQ(error, QString("no live session in '%1'").arg(Dir()));

  // Alive but not answering: probed, found stale, not selected.
  WriteRecord(Dir(), "mute", ValidRecord("mute", OwnPid()));
  EXPECT_FALSE(SelectSession(options, error));
  EXPECT_EQ(error, QString("no live session in '%1'").arg(Dir()));

  testing::StandinHost second(Dir(), "zeta");
  testing::StandinHost first(Dir(), "alpha");
  ASSERT_TRUE(second.WaitUntilListening());
  ASSERT_TRUE(first.WaitUntilListening());
  EXPECT_FALSE(SelectSession(options, error));
  EXPECT_EQ(error, "several live sessions; select one with --session: alpha, zeta");

  // Removing the record file is enough to hide zeta, even though its process still runs.
  QFile::remove(QDir(Dir()).absoluteFilePath("zeta.json"));
  const auto selected = SelectSession(options, error);
  ASSERT_TRUE(selected) << error.toStdString();
  EXPECT_EQ(selected->session_name, "alpha");
  EXPECT_EQ(selected->pid, first.pid());
}

}  // namespace
}  // namespace varnix::cli
