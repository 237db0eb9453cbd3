// What the platform layer promises on every system.
#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include "platform/command_output.h"
#include "platform/environment.h"
#include "platform/local_time.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/stack_memory.h"

namespace varnix::platform {
namespace {

// Straight to the system, so the test does not depend on what it checks. Windows: the process
// environment, where an empty value is a value.
void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
  ::SetEnvironmentVariableA(name, value);
#else
  // On POSIX a null value removes the variable with unsetenv; otherwise setenv's third argument of
  // 1 overwrites any value a previous call left behind.
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
#endif
}

// Comparing the stem rather than the whole file name lets the same check pass whether or not the
// platform appends ".exe"; the directory must be exactly the executable's parent.
TEST(PlatformPaths, ExecutablePathNamesThisTestProgram) {
  const auto exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.stem(), "platform_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(exe));
  EXPECT_EQ(ExecutableDirectory(), exe.parent_path());
}

TEST(PlatformEnvironment, DistinguishesUnsetFromEmpty) {
  SetVariable("VARNIX_PLATFORM_TEST_VALUE", "a b=c");
  SetVariable("VARNIX_PLATFORM_TEST_EMPTY", "");
  // Removing the name first makes the nullopt expectation below hold even if the environment the
  // test started with happened to define it.
  SetVariable("VARNIX_PLATFORM_TEST_UNSET", nullptr);
  // Longer than any first guess at a buffer.
  const std::string long_value(5000, 'v');
  SetVariable("VARNIX_PLATFORM_TEST_LONG", long_value.c_str());
  EXPECT_EQ(GetEnv("VARNIX_PLATFORM_TEST_VALUE"), "a b=c");
  // An empty value comes back as an engaged optional holding "", so callers can tell it apart from
  // the nullopt of an unset name.
  EXPECT_EQ(GetEnv("VARNIX_PLATFORM_TEST_EMPTY"), "");
  EXPECT_EQ(GetEnv("VARNIX_PLATFORM_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(GetEnv("VARNIX_PLATFORM_TEST_LONG"), long_value);
}

TEST(PlatformProcess, ThreadIdsAreDistinct) {
  // The set starts with the main thread's id, so a final size of 5 proves the four worker ids
  // differ from each other and from the main thread's.
  std::set<uint64_t> ids{CurrentThreadId()};
  std::vector<std::thread> threads;
  std::vector<uint64_t> seen(4);
  // Each thread writes only its own slot of `seen`, and the joins complete before the slots are
  // read, so no lock is needed.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = CurrentThreadId(); });
  for (auto& t : threads) t.join();
  ids.insert(seen.begin(), seen.end());
  EXPECT_EQ(ids.size(), 5U);
}

TEST(PlatformCommandOutput, ReadsTheFirstLineOnly) {
#ifdef _WIN32
  const std::string two_lines = "echo first& echo second";
  const std::string silent = "type NUL";
#else
  const std::string two_lines = "printf 'first\\nsecond\\n'";
  const std::string silent = "true";
#endif
  // The expected text keeps the trailing newline: the first line is returned as read, terminator
  // included.
  EXPECT_EQ(ReadCommandFirstLine(two_lines), "first\n");
  // A command that prints nothing gives nullopt, not an empty string.
  EXPECT_EQ(ReadCommandFirstLine(silent), std::nullopt);
  // Its complaint goes to standard error, which is discarded: nothing was printed.
  EXPECT_EQ(ReadCommandFirstLine("varnix-no-such-command"), std::nullopt);
}

TEST(PlatformLocalTime, GivesBackTheLocalFieldsOfATime) {
  const auto date_and_time = [](const std::tm& t) {
    return std::array{t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
  };
  std::tm fields{};
  // tm_year counts from 1900 and tm_mon from 0, so these fields mean 1 March 2025 at 14:05:09;
  // tm_isdst of -1 lets mktime decide whether daylight saving applies.
  fields.tm_year = 2025 - 1900;
  fields.tm_mon = 2;
  fields.tm_mday = 1;
  fields.tm_hour = 14;
  fields.tm_min = 5;
  fields.tm_sec = 9;
  fields.tm_isdst = -1;
  // Captured before mktime, which may normalize the struct in place.
  const auto given = date_and_time(fields);
  const std::time_t time = std::mktime(&fields);
  ASSERT_NE(time, std::time_t(-1));
  std::tm result{};
  std::thread([&] { result = LocalTime(time); }).join();  // on another thread than the conversion's
  EXPECT_EQ(date_and_time(result), given);
  // `result` starts zeroed and the weekday was never supplied, so LocalTime must compute tm_wday
  // itself (0 is Sunday).
  EXPECT_EQ(result.tm_wday, 6);  // a Saturday
}

TEST(PlatformStackMemory, WholePagesUsableAboveAGuardPage) {
  // 10000 is not a multiple of 4096, so a size rounded up to whole 4096-byte pages must be at
  // least 12288, three pages.
  const StackMemory stack = AllocateStackMemory(10000);
  ASSERT_NE(stack.base, nullptr);
  EXPECT_GE(stack.size, 10000U);
  EXPECT_EQ(stack.size % 4096, 0U);
  // volatile keeps the compiler from removing these writes and reads, so the first and last bytes
  // really are touched.
  auto* bytes = static_cast<volatile unsigned char*>(stack.base);
  bytes[0] = 1;
  bytes[stack.size - 1] = 2;
  EXPECT_EQ(bytes[0] + bytes[stack.size - 1], 3);
  // EXPECT_DEATH runs the statement in a child process; the empty pattern accepts any output, so
  // only the crash itself is checked.
  EXPECT_DEATH(bytes[-1] = 3, "") << "the page below the stack must fault";
  FreeStackMemory(stack);
  // Freeing a default-constructed StackMemory, with a null base, must return normally.
  FreeStackMemory(StackMemory{});
}

}  // namespace
}  // namespace varnix::platform
