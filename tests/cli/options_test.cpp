/*
 * Unit tests for the client's argument handling: global options, session start options, JSON
 * rendering, session name rules and the per-request time limit. They call the parsing functions
 * in-process and check both the values produced and the exact error messages. The GlobalOptions
 * fixture clears VARNIX_SESSION around every test, because the session option falls back to that
 * variable.
 */
#include "cli/options.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/session_lifecycle.h"
#include "cli/session_records.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

namespace varnix::cli {
namespace {

class GlobalOptions : public ::testing::Test {
 protected:
  // Clearing the variable both before and after a test stops a value set in one test from leaking
  // into the next.
  void SetUp() override { qunsetenv("VARNIX_SESSION"); }
  void TearDown() override { qunsetenv("VARNIX_SESSION"); }

  static CliOptions Parse(const QStringList& arguments) {
    CliOptions options;
    QString error;
    // The parser's error message is streamed into the failure, so an unexpected refusal shows its
    // reason.
    EXPECT_TRUE(ParseGlobalOptions(arguments, options, error)) << error.toStdString();
    return options;
  }
  static QString Failure(const QStringList& arguments) {
    CliOptions options;
    QString error;
    EXPECT_FALSE(ParseGlobalOptions(arguments, options, error));
    return error;
  }
};

// Options are recognised before or after command words, and only the remaining words stay in
// arguments, in their original order.
TEST_F(GlobalOptions, OptionsMayStandAnywhere) {
  const CliOptions after = Parse({"call", "m", "--timeout", "500"});
  const CliOptions before = Parse({"--timeout=500", "call", "m"});
  for (const CliOptions* options : {&after, &before}) {
    EXPECT_EQ(options->timeout_ms, 500);
    EXPECT_EQ(options->arguments, (QStringList{"call", "m"}));
    EXPECT_FALSE(options->json);
  }
  // When --session is given twice, the later one wins: "b" replaces "a".
  const CliOptions mixed = Parse({"session", "--json", "--session-dir", "/d", "list", "--session=a", "--session", "b"});
  EXPECT_EQ(mixed.arguments, (QStringList{"session", "list"}));
  EXPECT_TRUE(mixed.json);
  EXPECT_EQ(mixed.session_dir, "/d");
  EXPECT_EQ(mixed.session, "b");
}

// A value given as a separate argument is taken even when it looks like an option, so --json here
// is the session name and not the flag.
TEST_F(GlobalOptions, SeparateValueIsTakenWhateverItLooksLike) {
  const CliOptions options = Parse({"--session", "--json", "--session-dir=--x"});
  EXPECT_EQ(options.session, "--json");
  EXPECT_FALSE(options.json);
  EXPECT_EQ(options.session_dir, "--x");
  EXPECT_TRUE(options.arguments.isEmpty());
}

// Matching is exact and case-sensitive, and a flag with "=value" is not accepted as the flag;
// every one of these passes through as an ordinary argument.
TEST_F(GlobalOptions, NearMissesAreArguments) {
  const CliOptions options = Parse({"--JSON", "--sessionx", "--json=1", "--timeouts", "-json"});
  EXPECT_EQ(options.arguments, (QStringList{"--JSON", "--sessionx", "--json=1", "--timeouts", "-json"}));
}

TEST_F(GlobalOptions, RefusesBadValues) {
  EXPECT_EQ(Failure({"call", "--session"}), "option --session needs a value");
  EXPECT_EQ(Failure({"--session-dir"}), "option --session-dir needs a value");
  EXPECT_EQ(Failure({"--timeout"}), "option --timeout needs a value");
  // The rejected values are zero, a negative, non-numeric text, an empty string, a fraction and
  // 2147483648, which is one past the largest 32-bit int; 2147483647 itself is accepted below.
  for (const char* value : {"0", "-5", "abc", "", "1.5", "2147483648"}) {
    EXPECT_EQ(Failure({QString("--timeout=") + value}), "--timeout needs a positive number of milliseconds") << value;
  }
  EXPECT_EQ(Parse({"--timeout", "2147483647"}).timeout_ms, 2147483647);
}

TEST_F(GlobalOptions, SessionFallsBackToTheEnvironmentAndDirectoryToTheDefault) {
  EXPECT_TRUE(Parse({"x"}).session.isEmpty());
  qputenv("VARNIX_SESSION", "from-env");
  EXPECT_EQ(Parse({"x"}).session, "from-env");
  // An empty --session= counts as absent, so the environment value still applies.
  EXPECT_EQ(Parse({"--session=", "x"}).session, "from-env");
  EXPECT_EQ(Parse({"--session", "given", "x"}).session, "given");
  EXPECT_EQ(Parse({"x"}).session_dir, DefaultSessionDirectory());
  EXPECT_TRUE(DefaultSessionDirectory().endsWith("/automation/sessions"));
}

TEST(JsonToText, RendersCompactIndentedAndScalars) {
  const QJsonObject object{{"b", 1}, {"a", QJsonArray{true, "x"}}};
  // Keys come out sorted ("a" before "b") in both forms; the indented form uses four spaces per
  // level.
  EXPECT_EQ(JsonToText(object, true), R"({"a":[true,"x"],"b":1})");
  EXPECT_EQ(JsonToText(object, false), "{\n    \"a\": [\n        true,\n        \"x\"\n    ],\n    \"b\": 1\n}");
  EXPECT_EQ(JsonToText(QJsonArray{}, false), "[\n]");
  EXPECT_EQ(JsonToText(QJsonValue("q\"uote"), false), R"("q\"uote")");
  EXPECT_EQ(JsonToText(QJsonValue(2.5), false), "2.5");
  EXPECT_EQ(JsonToText(QJsonValue(QJsonValue::Null), true), "null");
  EXPECT_EQ(JsonToText(QJsonValue(false), true), "false");
}

TEST(IsValidSessionName, FollowsTheGrammar) {
  // Names are accepted from 1 to 64 characters of letters, digits, dots, dashes and underscores.
  // "." and ".." are refused, but other all-dot names such as "..." are allowed.
  for (const QString& name :
       {QString("a"), QString(64, 'x'), QString("Mix.ed-Case_09"), QString("..."), QString(".a")}) {
    EXPECT_TRUE(IsValidSessionName(name)) << name.toStdString();
  }
  for (const QString& name : {QString(), QString(65, 'x'), QString("."), QString(".."), QString("a b"), QString("a/b"),
                              QString("caf\u00e9"), QString("a\n")}) {
    EXPECT_FALSE(IsValidSessionName(name)) << name.toStdString();
  }
}

struct StartParse {
  QStringList arguments;
  QStringList host_arguments;  // after the leading "--headless"
  // A null error marks a case that must parse successfully.
  const char* error;           // nullptr: the parse succeeds
};

TEST(ParseStartOptions, ForwardsOptionsInOrderAndRefusesBadOnes) {
  const QString cwd = QDir::currentPath();
  // --headless is required wherever it stands. Relative --project and --settings-dir paths are
  // made absolute against the current directory. --log-file and --host-binary are returned
  // separately and never forwarded. --create splits at its last comma, so "/f,with,commas,Name"
  // gives folder "/f,with,commas" and name "Name". In the last case --project takes "--headless"
  // as its value, so --headless counts as missing.
  const StartParse cases[] = {
      {{}, {}, "session start needs --headless"},
      {{"--headless"}, {}, "session start needs --project <path> or --create <folder>,<name>"},
      {{"--project", "p"}, {}, "session start needs --headless"},
      {{"--headless", "--project"}, {}, "option --project needs a value"},
      {{"--headless", "--project", "p", "--bogus"}, {}, "unknown session start option '--bogus'"},
      {{"--headless", "--create", "folder"}, {}, "--create needs <folder>,<name>"},
      {{"--headless", "--create", ",name"}, {}, "--create needs <folder>,<name>"},
      {{"--headless", "--create", "folder,"}, {}, "--create needs <folder>,<name>"},
      {{"--headless", "--project", "/abs/p.vxp"}, {"--project", "/abs/p.vxp"}, nullptr},
      {{"--project", "rel/p", "--headless"}, {"--project", cwd + "/rel/p"}, nullptr},
      {{"--headless", "--create", "/f,with,commas,Name"}, {"--create", "/f,with,commas", "Name"}, nullptr},
      {{"--headless", "--viewport", "800x600", "--editor-backend", "vulkan", "--project", "/p", "--settings-dir", "s",
        "--log-file", "/l.txt", "--host-binary", "/bin/h"},
       {"--viewport", "800x600", "--editor-backend", "vulkan", "--project", "/p", "--settings-dir", cwd + "/s",
        "--log-file", "/l.txt"},
       nullptr},
      {{"--project", "--headless"}, {}, "session start needs --headless"},
  };
  for (const StartParse& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    QStringList host_arguments;
    QString host_binary;
    QString log_file;
    QString error;
    const bool ok = ParseStartOptions(c.arguments, host_arguments, host_binary, log_file, error);
    if (c.error != nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error.toStdString(), c.error);
    } else {
      EXPECT_TRUE(ok) << error.toStdString();
      EXPECT_EQ(host_arguments, c.host_arguments);
      // Cases that do not pass --host-binary or --log-file must leave those outputs empty.
      EXPECT_EQ(host_binary, c.arguments.contains("--host-binary") ? "/bin/h" : "");
      EXPECT_EQ(log_file, c.arguments.contains("--log-file") ? "/l.txt" : "");
    }
  }
}

}  // namespace
}  // namespace varnix::cli

namespace varnix::cli {
namespace {

// option is the --timeout value, params the request before the call, limit the returned limit,
// sent the params after the call, and wait_ms the answer wait derived from limit.
struct TimeLimitCase {
  std::optional<int32_t> option;
  QJsonObject params;
  int64_t limit;
  QJsonObject sent;
  int64_t wait_ms;
};

TEST(TimeLimit, ParamsWinThenTheOptionThenTheDefault) {
  // Traces: with nothing given the default of 120000 applies and nothing is added, and the wait is
  // that limit plus 5000, giving 125000. Option 500 adds timeout_ms 500 and waits 5500. A params
  // value of 9000 beats option 500. 250.0 counts as a whole number. Fractions and out-of-range
  // values fall back and are still sent unchanged. A limit of -100000 gives only the 5000 margin.
  // The largest option, 2147483647, needs a 64-bit wait of 2147488647.
  const TimeLimitCase cases[] = {
      {std::nullopt, {}, 120000, {}, 125000},
      {500, {}, 500, {{"timeout_ms", 500}}, 5500},
      {500, {{"timeout_ms", 9000}}, 9000, {{"timeout_ms", 9000}}, 14000},
      {std::nullopt, {{"timeout_ms", 250.0}}, 250, {{"timeout_ms", 250.0}}, 5250},
      // Present but unusable: the option decides the wait, the member is sent as it is.
      {700, {{"timeout_ms", "soon"}}, 700, {{"timeout_ms", "soon"}}, 5700},
      {std::nullopt, {{"timeout_ms", 1.5}}, 120000, {{"timeout_ms", 1.5}}, 125000},
      {std::nullopt, {{"timeout_ms", 4294967296.0}}, 120000, {{"timeout_ms", 4294967296.0}}, 125000},
      // A negative limit must not become an endless wait.
      {std::nullopt, {{"timeout_ms", -100000}}, -100000, {{"timeout_ms", -100000}}, 5000},
      {2147483647, {}, 2147483647, {{"timeout_ms", 2147483647}}, 2147488647LL},
  };
  for (const TimeLimitCase& c : cases) {
    CliOptions options;
    options.timeout_ms = c.option;
    QJsonObject params = c.params;
    const int64_t limit = ApplyTimeLimit(options, params);
    EXPECT_EQ(limit, c.limit);
    EXPECT_EQ(params, c.sent);
    EXPECT_EQ(AnswerWaitMs(limit), c.wait_ms);
  }
}

}  // namespace
}  // namespace varnix::cli
