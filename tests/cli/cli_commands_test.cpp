// varnix-cli as a process against stand-in hosts on real sockets: output texts and exit codes.
#include "cli/output.h"

#include "cli_test_support.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace varnix::cli {
namespace {

using testing::CliRun;
using testing::RunClient;
using testing::StandinHost;

// The usage text the client prints, compared whole in the help and usage-error cases.
const QString kUsage = QString::fromLatin1(kUsageText);

// Each test gets a fresh temporary root whose "sessions" folder is handed to the client with
// --session-dir, so no test sees another's records.
class CliCommands : public ::testing::Test {
 protected:
  // Runs after every test, failed ones included, against this test's session folder.
  void TearDown() override { testing::KillRecordedProcesses(SessionDir()); }

  QString SessionDir() const { return root_.filePath("sessions"); }
  QString RecordPath(const QString& name) const { return QDir(SessionDir()).absoluteFilePath(name + ".json"); }
  // Prepends --session-dir so that the client looks only in this test's folder; tests of the
  // default location or of another directory call RunClient without it.
  QStringList In(QStringList arguments) const { return QStringList{"--session-dir", SessionDir()} + arguments; }

  // QTemporaryDir removes the root and everything in it when the fixture is destroyed.
  QTemporaryDir root_;
};

// One malformed command line and the message expected after "varnix-cli: ".
struct UsageCase {
  QStringList arguments;
  const char* message;
};

// Every case must exit 4 with nothing on stdout, and on stderr the message, a blank line and then
// the full usage text.
TEST_F(CliCommands, UsageErrorsPrintMessageAndUsageAndExitFour) {
  // Command names are matched case-sensitively, as "Call" shows; "--timeout=-5" shows that the
  // joined option form is parsed; the last case shows that a bad session name is reported even
  // when the start options are complete.
  const UsageCase cases[] = {
      {{"--json"}, "no command"},
      {{}, "no command"},
      {{"frob"}, "unknown command 'frob'"},
      {{"Call", "m"}, "unknown command 'Call'"},
      {{"schema", "x"}, "schema takes no arguments"},
      {{"watch", "x"}, "watch takes no arguments"},
      {{"batch", "x"}, "batch takes no arguments; it reads requests from stdin"},
      {{"call"}, "call needs <method> and optional <params-json>"},
      {{"call", "m", "{}", "x"}, "call needs <method> and optional <params-json>"},
      {{"call", "m", "[1]"}, "<params-json> must be a JSON object"},
      {{"call", "m", "{\"a\":"}, "<params-json> must be a JSON object"},
      {{"session"}, "unknown session command ''"},
      {{"session", "list", "x"}, "unknown session command 'list'"},
      {{"session", "stop", "now"}, "unknown session command 'stop'"},
      {{"session", "frob"}, "unknown session command 'frob'"},
      {{"--timeout", "0", "call", "m"}, "--timeout needs a positive number of milliseconds"},
      {{"call", "m", "--timeout=-5"}, "--timeout needs a positive number of milliseconds"},
      {{"call", "m", "--session"}, "option --session needs a value"},
      {{"session", "start"}, "session start needs --headless"},
      {{"session", "start", "--headless"}, "session start needs --project <path> or --create <folder>,<name>"},
      {{"session", "start", "--headless", "--create", "x"}, "--create needs <folder>,<name>"},
      {{"session", "start", "--headless", "--project", "p", "--gui"}, "unknown session start option '--gui'"},
      {{"--session", "a b", "session", "start", "--headless", "--project", "p"}, "invalid session name 'a b'"},
  };
  for (const UsageCase& c : cases) {
    // Names the failing argument list in the output, since all the cases share one test.
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const CliRun run = RunClient(In(c.arguments));
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_EQ(run.out, "");
    // For {"frob"}, stderr must read "varnix-cli: unknown command 'frob'", two line feeds, then
    // the usage.
    EXPECT_EQ(run.err, QString("varnix-cli: %1\n\n").arg(c.message) + kUsage);
  }
}

TEST_F(CliCommands, HelpAndVersion) {
  // Words after "help" are ignored, as "help more words" shows.
  for (const QStringList& arguments :
       {QStringList{"help", "more", "words"}, QStringList{"-h"}, QStringList{"--help"}}) {
    const CliRun run = RunClient(arguments);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, kUsage);
    // Pins the usage text at 28 lines, so a change to its length also fails here.
    EXPECT_EQ(kUsage.count('\n'), 28);
  }
  // "--version" prints plain text even after "--json" and with trailing words.
  for (const QStringList& arguments : {QStringList{"version"}, QStringList{"--json", "--version", "x"}}) {
    const CliRun run = RunClient(arguments);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "0.3.7\n");
  }
}

// Exit code 2 marks a failure to pick a session: the empty session folder holds no live session
// for any of these commands.
TEST_F(CliCommands, SelectionFailuresExitTwo) {
  for (const QStringList& command : {QStringList{"call", "demo.echo"}, QStringList{"schema"}, QStringList{"watch"},
                                     QStringList{"batch"}, QStringList{"session", "stop"}}) {
    const CliRun run = RunClient(In(command));
    EXPECT_EQ(run.exit_code, 2) << command.join(' ').toStdString();
    EXPECT_EQ(run.err, QString("varnix-cli: no live session in '%1'\n").arg(SessionDir()));
  }
  // A name taken from VARNIX_SESSION is validated too, but an invalid one is a selection failure
  // (2), not a usage error (4) as it is with --session.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("VARNIX_SESSION", "..");
  const CliRun run = RunClient(In({"call", "m"}), {}, environment);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "varnix-cli: invalid session name '..'\n");
}

// Without --session-dir the client uses the data location under XDG_DATA_HOME; with the temporary
// root there, the expected folder is root/Varnix/Varnix/automation/sessions.
TEST_F(CliCommands, DefaultSessionDirectoryIsInTheUserDataLocation) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_DATA_HOME", root_.path());
  const CliRun run = RunClient({"session", "list"}, {}, environment);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, QString("no session files in '%1/Varnix/Varnix/automation/sessions'\n").arg(root_.path()));
}

// Starts one StandinHost named "main" before each test and waits until it listens, so that
// commands without --session find a live session.
class CliWithSession : public CliCommands {
 protected:
  void SetUp() override {
    host_ = std::make_unique<StandinHost>(SessionDir(), "main");
    ASSERT_TRUE(host_->WaitUntilListening());
  }
  void TearDown() override {
    // The host is reset first, so it has ended before the base cleanup looks at the session
    // folder.
    host_.reset();
    CliCommands::TearDown();
  }
  std::unique_ptr<StandinHost> host_;
};

// demo.echo returns its params: the default output is indented with sorted keys, --json prints one
// compact line, and no params echo as an empty object.
TEST_F(CliWithSession, CallPrintsResultsIndentedOrCompact) {
  CliRun run = RunClient(In({"call", "demo.echo", R"({"b":[1,2],"a":"x"})"}));
  EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
  EXPECT_EQ(run.out, "{\n    \"a\": \"x\",\n    \"b\": [\n        1,\n        2\n    ]\n}\n");
  run = RunClient(In({"--json", "call", "demo.echo", R"({"b":[1,2],"a":"x"})"}));
  EXPECT_EQ(run.out, "{\"a\":\"x\",\"b\":[1,2]}\n");
  run = RunClient(In({"call", "demo.echo"}));
  EXPECT_EQ(run.out, "{\n}\n");
}

// The --timeout value goes into the params as timeout_ms unless they already set it, and the
// option may come before or after the command.
TEST_F(CliWithSession, TimeoutOptionIsAddedUnlessTheParamsHaveOne) {
  CliRun run = RunClient(In({"call", "demo.echo", "--timeout", "500", "--json"}));
  EXPECT_EQ(run.out, "{\"timeout_ms\":500}\n");
  run = RunClient(In({"--timeout=500", "--json", "call", "demo.echo", R"({"timeout_ms":9000})"}));
  EXPECT_EQ(run.out, "{\"timeout_ms\":9000}\n");
  run = RunClient(In({"--json", "call", "demo.echo", R"({"k":null})"}));
  EXPECT_EQ(run.out, "{\"k\":null}\n");
  // The host's own limit runs out first and it answers "timeout".
  run = RunClient(In({"--timeout", "300", "call", "demo.sleep", R"({"ms":60000})"}));
  EXPECT_EQ(run.exit_code, 1);
  // The error comes from the host as code -32006 named "timeout", so the client exits 1 as for any
  // error response.
  EXPECT_EQ(run.err, "error -32006 timeout: the command did not finish within 300 ms\n");
}

// An error response exits 1: text mode puts the code, name and message on stderr with any data
// indented below, while --json puts the whole error object on stdout and leaves stderr empty.
TEST_F(CliWithSession, ErrorResponsesExitOne) {
  CliRun run = RunClient(In({"call", "demo.fail", R"({"message":"no way"})"}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "error -32007 failed: no way\n{\n    \"asked_with\": {\n        \"message\": \"no way\"\n    }\n}\n");
  run = RunClient(In({"--json", "call", "demo.fail", R"({"message":"no way"})"}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, R"({"error":{"code":-32007,"data":{"asked_with":{"message":"no way"}},"message":"no way"}})"
                     "\n");
  EXPECT_EQ(run.err, "");
  // An unknown method comes back from the host as -32601 method_not_found, also with exit 1.
  run = RunClient(In({"call", "no.such"}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "error -32601 method_not_found: method not found: no.such\n");
}

// The StandinHost's schema has 8 commands: text mode lists each method with its description
// indented four spaces and marks state-changing ones, while --json prints one compact array line.
TEST_F(CliWithSession, SchemaListsCommands) {
  CliRun run = RunClient(In({"schema"}));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.out.startsWith("session.ping\n    Check that the session answers.\n")) << run.out.toStdString();
  EXPECT_TRUE(run.out.contains("\nsession.shutdown (changes state)\n    End the session.\n"));
  run = RunClient(In({"schema", "--json"}));
  EXPECT_EQ(run.exit_code, 0);
  const QJsonArray commands = QJsonDocument::fromJson(run.out.toUtf8()).array();
  ASSERT_EQ(commands.size(), 8);
  EXPECT_EQ(JsonToText(commands[2], true),
            R"({"changes_state":true,"description":"End the session.","method":"session.shutdown"})");
  EXPECT_EQ(run.out.count('\n'), 1);
}

// The input holds a normal line, a blank line, invalid JSON, a string id, an array id with array
// params, and a final line with no line feed.
TEST_F(CliWithSession, BatchAnswersEveryLineOverOneConnection) {
  const QByteArray input =
      "{\"method\":\"demo.echo\",\"params\":{\"n\":1}}\n"
      "   \n"
      "not json\n"
      "{\"id\":\"abc\",\"method\":\"demo.fail\"}\n"
      "{\"id\":[7],\"method\":\"demo.echo\",\"params\":[]}\n"
      "{\"method\":\"demo.echo\"}";  // the last line has no line feed
  CliRun run = RunClient(In({"batch", "--timeout", "700"}), input);
  EXPECT_EQ(run.exit_code, 1) << run.err.toStdString();
  const QString invalid = R"x({"code":-32600,"message":"a batch line must be a JSON object with 'method' (a string) )x"
                          R"x(and optional 'params' (an object)"})x";
  // Ids default to the input line number (1, 3, 6), blank lines get no answer, given ids are
  // echoed even on invalid requests, and every request gets the batch timeout; the errors make the
  // exit code 1 while later lines still run.
  EXPECT_EQ(run.out, QString("{\"id\":1,\"result\":{\"n\":1,\"timeout_ms\":700}}\n"
                             "{\"error\":%1,\"id\":3}\n"
                             "{\"error\":{\"code\":-32007,\"data\":{\"asked_with\":{\"timeout_ms\":700}},"
                             "\"message\":\"the command failed as asked\"},\"id\":\"abc\"}\n"
                             "{\"error\":%1,\"id\":[7]}\n"
                             "{\"id\":6,\"result\":{\"timeout_ms\":700}}\n")
                         .arg(invalid));
  // An all-successful batch exits 0, a trailing empty line adds no answer, and empty input prints
  // nothing.
  run = RunClient(In({"batch"}), "{\"method\":\"demo.echo\"}\n\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "{\"id\":1,\"result\":{}}\n");
  run = RunClient(In({"batch"}), "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
}

// Each output mode starts a long-running watch process whose environment drops VARNIX_SESSION, so
// a value in the test's own environment cannot pick another session.
TEST_F(CliWithSession, WatchPrintsNotificationsUntilTheConnectionEnds) {
  for (const bool json : {false, true}) {
    QProcess watch;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("VARNIX_SESSION");
    watch.setProcessEnvironment(environment);
    watch.start(testing::ClientPath(), In(json ? QStringList{"watch", "--json"} : QStringList{"watch"}));
    ASSERT_TRUE(watch.waitForStarted(60000));
    QByteArray seen;
    // The watcher may not be connected yet: ask for notifications until it shows one.
    ASSERT_TRUE(testing::WaitFor([&] {
      RunClient(In({"call", "demo.notify", R"({"count":2})"}));
      watch.waitForReadyRead(200);
      seen += watch.readAllStandardOutput();
      return seen.contains('\n');
    }));
    // Only the first line is compared, since repeated demo.notify calls may have sent more.
    const QByteArray first_line = seen.left(seen.indexOf('\n') + 1);
    EXPECT_EQ(first_line, json ? R"({"jsonrpc":"2.0","method":"demo.event","params":{"index":0}})"
                                 "\n"
                               : "demo.event {\"index\":0}\n");
    // The watcher is still running after printing, so the test has to kill it.
    EXPECT_EQ(watch.state(), QProcess::Running);
    watch.kill();
    watch.waitForFinished(60000);
  }
  // When the session goes away the watcher reports the broken connection.
  QProcess watch;
  watch.start(testing::ClientPath(), In({"watch", "--session", "main"}));
  ASSERT_TRUE(watch.waitForStarted(60000));
  ASSERT_TRUE(testing::WaitFor([&] {
    RunClient(In({"call", "demo.notify"}));
    watch.waitForReadyRead(200);
    return !watch.readAllStandardOutput().isEmpty();
  }));
  // The socket name is saved first because the next line destroys the host object that knows it.
  const QString socket = host_->socket_name();
  host_.reset();
  ASSERT_TRUE(watch.waitForFinished(60000));
  // Exit 3 marks a connection failure, as in the other socket error cases.
  EXPECT_EQ(watch.exitCode(), 3);
  EXPECT_EQ(watch.readAllStandardError(),
            QString("varnix-cli: socket '%1': the session closed the connection\n").arg(socket).toUtf8());
}

// Adds a record of an ended process, a record with protocol_version 2, a record whose name does
// not match its file, and a start log that is not a record.
TEST_F(CliWithSession, ListAndPruneKeepEverythingButStaleRecords) {
  const int64_t ended = testing::EndedProcessId();
  testing::WriteRecord(SessionDir(), "old", testing::ValidRecord("old", ended));
  QJsonObject foreign = testing::ValidRecord("v2", ended);
  foreign.insert("protocol_version", 2);
  testing::WriteRecord(SessionDir(), "v2", foreign);
  testing::WriteRecord(SessionDir(), "copy", testing::ValidRecord("original", ended));
  testing::WriteFile(RecordPath("main").replace("main.json", "main.start.log"), "log");
  const QString copy_error =
      QString("'%1' is not an Varnix session record: the file name is not 'original.json'").arg(RecordPath("copy"));

  CliRun run = RunClient(In({"session", "list"}));
  EXPECT_EQ(run.exit_code, 0);
  // Entries are tab-separated and come in file name order here: an unreadable one shows its path
  // and error, the others show name, state, mode, pid and project.
  EXPECT_EQ(run.out, QString("%1\tunreadable\t%2\n"
                             "main\tlive\theadless\tpid %3\t/projects/standin.vxp\n"
                             "old\tstale\theadless\tpid %4\t/projects/old.vxp\n"
                             "v2\tunsupported-protocol\theadless\tpid %4\t/projects/v2.vxp\n")
                         .arg(RecordPath("copy"), copy_error, QString::number(host_->pid()), QString::number(ended)));
  run = RunClient(In({"session", "list", "--json"}));
  const QJsonArray entries = QJsonDocument::fromJson(run.out.toUtf8()).array();
  ASSERT_EQ(entries.size(), 4);
  EXPECT_EQ(
      JsonToText(entries[0], true),
      JsonToText(QJsonObject{{"path", RecordPath("copy")}, {"state", "unreadable"}, {"error", copy_error}}, true));
  // The JSON entry of a stale record carries every record field next to path and state.
  EXPECT_EQ(JsonToText(entries[2], true), JsonToText(QJsonObject{{"path", RecordPath("old")},
                                                                 {"state", "stale"},
                                                                 {"session_name", "old"},
                                                                 {"socket_name", "no-such-socket"},
                                                                 {"pid", static_cast<qint64>(ended)},
                                                                 {"host_mode", "headless"},
                                                                 {"project_path", "/projects/old.vxp"},
                                                                 {"protocol_version", 1}},
                                                     true));

  // Prune removes the stale and unsupported-protocol records, skips the unreadable one with its
  // reason, and leaves the live record and the log file in place.
  run = RunClient(In({"session", "prune"}));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, QString("removed %1\nremoved %2\nskipped %3: %4\n")
                         .arg(RecordPath("old"), RecordPath("v2"), RecordPath("copy"), copy_error));
  EXPECT_TRUE(QFile::exists(RecordPath("main")));
  EXPECT_TRUE(QFile::exists(RecordPath("copy")));
  EXPECT_TRUE(QFile::exists(QDir(SessionDir()).absoluteFilePath("main.start.log")));

  // A second prune has nothing to remove but still reports the unreadable record; once that file
  // is gone, --json gives two empty lists.
  run = RunClient(In({"session", "prune"}));
  EXPECT_EQ(run.out, QString("no stale session files\nskipped %1: %2\n").arg(RecordPath("copy"), copy_error));
  QFile::remove(RecordPath("copy"));
  run = RunClient(In({"session", "prune", "--json"}));
  EXPECT_EQ(run.out, "{\"removed\":[],\"skipped\":[]}\n");
}

// The --never-answer StandinHost keeps its process and socket but never replies, so the listing
// calls it stale even though its pid is alive.
TEST_F(CliWithSession, ARunningSessionThatDoesNotAnswerIsStale) {
  StandinHost mute(SessionDir(), "mute", {"--never-answer"});
  ASSERT_TRUE(mute.WaitUntilListening());
  CliRun run = RunClient(In({"session", "list"}));
  EXPECT_TRUE(run.out.contains(QString("mute\tstale\theadless\tpid %1\t").arg(mute.pid()))) << run.out.toStdString();
  // Unnamed selection skips it; named selection takes it without a ping and then waits in vain.
  run = RunClient(In({"--json", "call", "demo.echo"}));
  EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
  // A 1 ms timeout makes the unanswered call fail quickly, with exit 3.
  run = RunClient(In({"--session", "mute", "--timeout", "1", "call", "demo.echo"}));
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(
      run.err,
      QString("varnix-cli: socket '%1': no answer from the session within the wait time\n").arg(mute.socket_name()));
  // Prune removes the mute host's record even though its process is still running.
  run = RunClient(In({"--json", "session", "prune"}));
  EXPECT_EQ(run.out, QString("{\"removed\":[\"%1\"],\"skipped\":[]}\n").arg(RecordPath("mute")));
}

// Each StandinHost misbehaves on purpose: one sends an invalid first line, the other first answers
// with a wrong id and splits its writes.
TEST_F(CliCommands, MisbehavingHostsEndInConnectionErrors) {
  StandinHost invalid(SessionDir(), "invalid", {"--invalid-line-first"});
  StandinHost wrong_id(SessionDir(), "wrongid", {"--wrong-id-first", "--split-writes"});
  ASSERT_TRUE(invalid.WaitUntilListening());
  ASSERT_TRUE(wrong_id.WaitUntilListening());
  CliRun run = RunClient(In({"--session", "invalid", "call", "demo.echo"}));
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.err, QString("varnix-cli: socket '%1': the session sent an invalid line: invalid JSON at offset 1: "
                             "illegal value\n")
                         .arg(invalid.socket_name()));
  // The answer with the wrong id is passed over and the right one is still read, even when it
  // arrives in pieces.
  run = RunClient(In({"--session", "wrongid", "--json", "call", "demo.echo", R"({"q":1})"}));
  EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
  EXPECT_EQ(run.out, "{\"q\":1}\n");
  run = RunClient(In({"--session", "wrongid", "batch"}), "{\"method\":\"demo.echo\"}\n{\"method\":\"demo.echo\"}\n");
  EXPECT_EQ(run.out, "{\"id\":1,\"result\":{}}\n{\"id\":2,\"result\":{}}\n");

  // A batch ends at the first transport failure and reads no further.
  run = RunClient(In({"--session", "invalid", "batch"}), "{\"method\":\"demo.echo\"}\nnot json\n");
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "");

  // A record naming this test process looks alive but gives a socket name no host listens on, so
  // the connect fails with exit 3.
  testing::WriteRecord(SessionDir(), "nosocket", testing::ValidRecord("nosocket", platform::CurrentProcessId()));
  run = RunClient(In({"--session", "nosocket", "schema"}));
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_TRUE(run.err.startsWith("varnix-cli: cannot connect to socket 'no-such-socket': ")) << run.err.toStdString();
}

}  // namespace
}  // namespace varnix::cli
