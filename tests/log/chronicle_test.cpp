/*
 * Tests the logging layer: per-category, per-level enable flags with their defaults and reset, the
 * level and category name tables with their fallbacks, the stderr line format, delivery of Message
 * records to an installed handler or to stderr, and behaviour under concurrent use. The fixture
 * resets the enabled levels and the handler before and after each test, because both are
 * process-wide and would otherwise leak from one test into the next. Stderr output is captured
 * through gtest's capture hooks and compared as whole strings.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace varnix::log {
namespace {

// The four named levels, used to switch every named level on for a category.
constexpr Level kAllLevels[] = {Level::Debug, Level::Info, Level::Warn, Level::Error};

// Cat and Lvl cast raw integers so the tests can probe values past the named enumerators.
Category Cat(int value) { return static_cast<Category>(value); }
Level Lvl(int value) { return static_cast<Level>(value); }

class ChronicleTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    ResetEnabledLevels();
    SetHandler(nullptr);
  }
};

// Sends one record straight to WriteToStderr, with function name "fn", and returns exactly what
// reached stderr. None of the expected lines contains that name.
std::string Format(Level level, Category category, const char* file, int line, std::string_view message) {
  ::testing::internal::CaptureStderr();
  WriteToStderr(Record{level, category, file, line, "fn", message});
  return ::testing::internal::GetCapturedStderr();
}

TEST_F(ChronicleTest, DefaultsEnableInfoWarnErrorForEveryCategory) {
  for (int c = 0; c < static_cast<int>(kCategoryCount); ++c) {
    EXPECT_FALSE(IsEnabled(Level::Debug, Cat(c))) << c;
    EXPECT_TRUE(IsEnabled(Level::Info, Cat(c))) << c;
    EXPECT_TRUE(IsEnabled(Level::Warn, Cat(c))) << c;
    EXPECT_TRUE(IsEnabled(Level::Error, Cat(c))) << c;
    // Levels 4 through 255 are off by default in every category.
    for (int l = 4; l < 256; ++l) EXPECT_FALSE(IsEnabled(Lvl(l), Cat(c))) << c << " " << l;
  }
}

// Enabling categories 22, 23 and 255 has no effect. The final loop checks that those attempts did
// not switch Debug on in any real category.
TEST_F(ChronicleTest, CategoriesOutOfRangeAreNeverEnabledAndIgnoreChanges) {
  for (int c : {22, 23, 255}) {
    for (Level level : kAllLevels) {
      SetEnabled(Cat(c), level, true);
      EXPECT_FALSE(IsEnabled(level, Cat(c)));
    }
  }
  for (int c = 0; c < static_cast<int>(kCategoryCount); ++c) EXPECT_FALSE(IsEnabled(Level::Debug, Cat(c)));
}

// Repeating a call changes nothing, and each call affects one category/level pair only: Gpu gains
// Debug, Lens loses Info, and every other category keeps its defaults.
TEST_F(ChronicleTest, SetEnabledChangesOneCategoryIdempotentlyAndResetRestoresDefaults) {
  SetEnabled(Category::Gpu, Level::Debug, true);
  SetEnabled(Category::Gpu, Level::Debug, true);
  SetEnabled(Category::Lens, Level::Info, false);
  SetEnabled(Category::Lens, Level::Info, false);
  for (int c = 0; c < static_cast<int>(kCategoryCount); ++c) {
    EXPECT_EQ(IsEnabled(Level::Debug, Cat(c)), Cat(c) == Category::Gpu) << c;
    EXPECT_EQ(IsEnabled(Level::Info, Cat(c)), Cat(c) != Category::Lens) << c;
  }
  // Re-enabling a default-on level restores it without touching the others.
  SetEnabled(Category::Lens, Level::Info, true);
  EXPECT_TRUE(IsEnabled(Level::Info, Category::Lens));
  EXPECT_TRUE(IsEnabled(Level::Debug, Category::Gpu));
  ResetEnabledLevels();
  EXPECT_FALSE(IsEnabled(Level::Debug, Category::Gpu));
  EXPECT_TRUE(IsEnabled(Level::Info, Category::Lens));
}

// Raw levels 4 to 7 can be switched on; levels 8 and above are ignored, and ignoring them leaves
// Info untouched.
TEST_F(ChronicleTest, LevelsAboveErrorCanBeEnabledBelowEightOnly) {
  SetEnabled(Category::App, Lvl(4), true);
  EXPECT_TRUE(IsEnabled(Lvl(4), Category::App));
  SetEnabled(Category::App, Lvl(7), true);
  EXPECT_TRUE(IsEnabled(Lvl(7), Category::App));
  SetEnabled(Category::App, Lvl(8), true);
  SetEnabled(Category::App, Lvl(200), true);
  EXPECT_FALSE(IsEnabled(Lvl(8), Category::App));
  EXPECT_FALSE(IsEnabled(Lvl(200), Category::App));
  EXPECT_TRUE(IsEnabled(Level::Info, Category::App));
}

// Level values past Error fall back to "LOG", and category values past the table fall back to
// "varnix".
TEST_F(ChronicleTest, NamesCoverTheTablesAndFallBack) {
  EXPECT_STREQ(LevelName(Level::Debug), "DEBUG");
  EXPECT_STREQ(LevelName(Level::Error), "ERROR");
  EXPECT_STREQ(LevelName(Lvl(4)), "LOG");
  EXPECT_STREQ(LevelName(Lvl(255)), "LOG");
  const std::map<int, std::string_view> names = {{0, "varnix.app"},
                                                 {5, "varnix.storage.db"},
                                                 {10, "varnix.gpu"},
                                                 {11, "varnix.gpu.pool"},
                                                 {14, "varnix.editor.present"},
                                                 {17, "varnix.semantic.rpc"},
                                                 {21, "varnix.update"},
                                                 {22, "varnix"},
                                                 {255, "varnix"}};
  for (const auto& [value, name] : names) EXPECT_EQ(CategoryName(Cat(value)), name) << value;
}

// The format is "[LEVEL] [category] message (basename:line)", where the basename follows the last
// slash or backslash. The location is dropped when the line is 0 or negative, the file is null or
// empty, or the path ends in a separator. Newlines inside the message are kept as they are.
TEST_F(ChronicleTest, WriteToStderrLineFormat) {
  struct Case {
    const char* file;
    int line;
    Level level;
    std::string_view message;
    const char* expected;
  };
  const Case cases[] = {
      {"dir1/dir2\\name.ext", 12, Level::Warn, "abc", "[WARN] [varnix.gpu] abc (name.ext:12)\n"},
      {"a\\b/c/file.cu", 7, Level::Error, "x", "[ERROR] [varnix.gpu] x (file.cu:7)\n"},
      {"plain.cpp", 1, Level::Info, "m", "[INFO] [varnix.gpu] m (plain.cpp:1)\n"},
      {"dir1/dir2\\name.ext", 0, Level::Warn, "abc", "[WARN] [varnix.gpu] abc\n"},
      {"name.ext", -3, Level::Warn, "abc", "[WARN] [varnix.gpu] abc\n"},
      {nullptr, 12, Level::Warn, "abc", "[WARN] [varnix.gpu] abc\n"},
      {"", 12, Level::Warn, "abc", "[WARN] [varnix.gpu] abc\n"},
      {"dir/", 12, Level::Warn, "abc", "[WARN] [varnix.gpu] abc\n"},
      {"f.c", 3, Lvl(9), "two\nlines", "[LOG] [varnix.gpu] two\nlines (f.c:3)\n"},
      {"f.c", 3, Level::Debug, "", "[DEBUG] [varnix.gpu]  (f.c:3)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format(c.level, Category::Gpu, c.file, c.line, c.message), c.expected) << (c.file ? c.file : "null");
  }
  EXPECT_EQ(Format(Level::Info, Cat(40), "f.c", 3, "m"), "[INFO] [varnix] m (f.c:3)\n");
}

// The view covers 3 bytes of a buffer that continues with "def", and only "abc" may be written.
TEST_F(ChronicleTest, MessageViewIsNotZeroTerminatedContractButExact) {
  const std::string_view slice = std::string_view("abcdef").substr(0, 3);
  EXPECT_EQ(Format(Level::Info, Category::App, "f", 1, slice), "[INFO] [varnix.app] abc (f:1)\n");
}

// The handler copies the record's strings here so the test can read them after the Message is
// gone.
struct Captured {
  Record record{};
  std::string message;
  std::string file;
  std::string function;
  int calls = 0;
};
Captured g_captured;

void CaptureHandler(const Record& record) {
  g_captured.record = record;
  g_captured.message.assign(record.message);
  g_captured.file = record.file ? record.file : "";
  g_captured.function = record.function ? record.function : "";
  ++g_captured.calls;
}

// Debug is disabled by default, yet the handler still receives the record when the Message's scope
// ends. A Message with null file and function and no text still produces one call, with an empty
// message.
TEST_F(ChronicleTest, MessageReachesHandlerWithAllFieldsEvenWhenDisabled) {
  g_captured = {};
  SetHandler(&CaptureHandler);
  {
    Message m(Level::Debug, Category::Mask, "src/x.cpp", 42, "Fn");
    m.stream() << "value=" << 7 << ' ' << 1.5;
  }
  EXPECT_EQ(g_captured.calls, 1);
  EXPECT_EQ(g_captured.record.level, Level::Debug);
  EXPECT_EQ(g_captured.record.category, Category::Mask);
  EXPECT_EQ(g_captured.record.line, 42);
  EXPECT_EQ(g_captured.file, "src/x.cpp");
  EXPECT_EQ(g_captured.function, "Fn");
  EXPECT_EQ(g_captured.message, "value=7 1.5");
  { Message empty(Level::Info, Category::App, nullptr, 0, nullptr); }
  EXPECT_EQ(g_captured.calls, 2);
  EXPECT_TRUE(g_captured.message.empty());
}

// Installing null after a handler restores the stderr format, and the removed handler receives
// nothing.
TEST_F(ChronicleTest, NullHandlerRestoresStderr) {
  g_captured = {};
  SetHandler(&CaptureHandler);
  SetHandler(nullptr);
  ::testing::internal::CaptureStderr();
  { Message(Level::Warn, Category::Gpu, "dir1/dir2\\name.ext", 12, "f").stream() << "abc"; }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[WARN] [varnix.gpu] abc (name.ext:12)\n");
  EXPECT_EQ(g_captured.calls, 0);
}

// Eight threads toggle different levels of one category 2000 times each and then set a final
// value: on for even levels, off for odd ones. Writes to different levels must not undo each
// other.
TEST_F(ChronicleTest, ConcurrentSetEnabledOnOneCategoryLosesNothing) {
  std::vector<std::thread> threads;
  for (int l = 0; l < 8; ++l) {
    threads.emplace_back([l] {
      for (int i = 0; i < 2000; ++i) SetEnabled(Category::Render, Lvl(l), i % 2 == 0);
      SetEnabled(Category::Render, Lvl(l), l % 2 == 0);
    });
  }
  for (auto& t : threads) t.join();
  for (int l = 0; l < 8; ++l) EXPECT_EQ(IsEnabled(Lvl(l), Category::Render), l % 2 == 0) << l;
}

// Eight threads write 400 lines each, and thread t writes 200 + 37t copies of its own letter;
// thread 2, for example, writes 274 'c's with line number 3. Every captured line must equal the
// full expected text, so any interleaving breaks the comparison.
TEST_F(ChronicleTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string payload(200 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        Message(Level::Info, Category::Render, "r.cpp", t + 1, "f").stream() << payload;
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::map<int, int> per_thread;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    // The first payload character comes right after the fixed prefix, and its letter minus 'a'
    // identifies the writing thread.
    const char fill = line.at(std::string("[INFO] [varnix.render] ").size());
    const int t = fill - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    const std::string expected =
        "[INFO] [varnix.render] " + std::string(200 + t * 37, fill) + " (r.cpp:" + std::to_string(t + 1) + ")";
    ASSERT_EQ(line, expected);
    ++per_thread[t];
  }
  // Each thread must account for exactly 400 lines, so no line was lost or merged.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines) << t;
}

}  // namespace
}  // namespace varnix::log
