/*
 * Checks ParseOptions, which reads five named options from a plain argument list. Each option
 * takes the argument right after its first exact, case-sensitive occurrence, and the process id is
 * read as a whole signed 64-bit decimal number, with 0 for anything else.
 */
#include "tools/update_helper/options.h"

#include <gtest/gtest.h>

namespace varnix::update_helper {
namespace {

struct OptionsCase {
  const char* name;
  std::vector<std::string> arguments;
  UpdateOptions expected;
};

TEST(ParseOptionsTest, TakesTheArgumentAfterTheFirstExactOccurrence) {
  // Expected values follow the UpdateOptions field order: wait_pid, package, sha256, install_path,
  // app_executable. In the fourth case '--package' takes the first '--sha256' as its value, and
  // '--sha256', first seen at that same position, takes the second one, so 'ff' is never read.
  const std::vector<OptionsCase> cases = {
      {"all five",
       {"--wait-pid", "42", "--package", "/d/u.exe", "--sha256", "ab", "--install-path", "/opt/a", "--app-executable",
        "/opt/a/app"},
       {42, "/d/u.exe", "ab", "/opt/a", "/opt/a/app"}},
      {"any order, unknown arguments ignored",
       {"--verbose", "--app-executable", "app", "x", "--install-path", "dir", "--sha256", "cd", "--package", "p",
        "--wait-pid", "7"},
       {7, "p", "cd", "dir", "app"}},
      {"first occurrence wins", {"--package", "first", "--package", "second"}, {0, "first", "", "", ""}},
      {"an option used as a value is still its first occurrence",
       {"--package", "--sha256", "--sha256", "ff"},
       {0, "--sha256", "--sha256", "", ""}},
      {"last argument has no value", {"--sha256", "ab", "--package"}, {0, "", "ab", "", ""}},
      {"options are case-sensitive", {"--PACKAGE", "p", "--Sha256", "ab"}, {0, "", "", "", ""}},
      {"nothing", {}, {0, "", "", "", ""}},
  };
  for (const OptionsCase& c : cases) {
    const UpdateOptions parsed = ParseOptions(c.arguments);
    EXPECT_EQ(parsed.wait_pid, c.expected.wait_pid) << c.name;
    EXPECT_EQ(parsed.package, c.expected.package) << c.name;
    EXPECT_EQ(parsed.sha256, c.expected.sha256) << c.name;
    EXPECT_EQ(parsed.install_path, c.expected.install_path) << c.name;
    EXPECT_EQ(parsed.app_executable, c.expected.app_executable) << c.name;
  }
}

TEST(ParseOptionsTest, ReadsTheProcessIdAsASigned64BitDecimal) {
  // '9223372036854775807' is INT64_MAX; one more overflows and yields 0, just like hex, trailing
  // letters or an empty value.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"1234", 1234},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},  // out of range
      {"0x10", 0},
      {"12abc", 0},
      {"", 0},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ParseOptions({"--wait-pid", text}).wait_pid, expected) << text;
  }
}

}  // namespace
}  // namespace varnix::update_helper
