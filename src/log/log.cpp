/*
 * Keeps, for each category, which log levels are on, and routes finished log statements to one
 * replaceable handler. Level state lives in one atomic byte per category: IsEnabled reads it, and
 * SetEnabled or ResetEnabledLevels change it. A Message gathers its text and, when destroyed,
 * passes a Record to whatever handler SetHandler last stored, which is WriteToStderr by default.
 */
#include "log/log.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace varnix::log {
namespace {

// Each byte stores the enabled levels XOR the default mask, so zero-initialised storage means defaults.
constexpr uint8_t kDefaultMask = 0x0E;

// Bit n of a byte is Level n, so the default mask turns on Info, Warn and Error and leaves Debug
// off; value-initialised, every category starts at those defaults.
std::array<std::atomic<uint8_t>, kCategoryCount> g_enable_table{};
std::atomic<LogHandler> g_handler{&WriteToStderr};
// Only WriteToStderr takes this lock, so records from several threads come out as whole lines.
std::mutex g_stderr_mutex;

// Indexed by the Category value, so the order here must follow the enum's declaration order.
constexpr std::array<std::string_view, kCategoryCount> kCategoryNames = {
    "varnix.app",        "varnix.project",   "varnix.library",      "varnix.import",      "varnix.storage",
    "varnix.storage.db", "varnix.thumbnail", "varnix.decode",       "varnix.render",      "varnix.render.roi",
    "varnix.gpu",        "varnix.gpu.pool",  "varnix.lens",         "varnix.editor",      "varnix.editor.present",
    "varnix.mask",       "varnix.semantic",  "varnix.semantic.rpc", "varnix.semantic.db", "varnix.automation",
    "varnix.export",     "varnix.update",
};

// Strips everything up to the last slash or backslash, so "src/log/log.cpp" gives "log.cpp"; a
// path without a separator is returned whole.
std::string_view BaseName(const char* file) {
  if (file == nullptr) return {};
  const std::string_view path(file);
  const size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

}  // namespace

bool IsEnabled(Level level, Category category) {
  const auto index = static_cast<size_t>(category);
  const auto bit = static_cast<unsigned>(level);
  if (index >= kCategoryCount || bit >= 8) return false;
  // Example: after SetEnabled(category, Level::Debug, true) the stored byte is 0x01, and 0x01 ^
  // 0x0E = 0x0F turns on all four levels.
  const uint8_t effective = g_enable_table[index].load(std::memory_order_relaxed) ^ kDefaultMask;
  return (effective >> bit) & 1U;
}

void SetEnabled(Category category, Level level, bool enabled) {
  const auto index = static_cast<size_t>(category);
  const auto bit = static_cast<unsigned>(level);
  if (index >= kCategoryCount || bit >= 8) return;
  const auto mask = static_cast<uint8_t>(1U << bit);
  const bool enabled_by_default = (kDefaultMask & mask) != 0;
  // Requesting the default state clears the stored difference bit, and any other request sets it;
  // disabling Warn (bit 2, on by default) stores 0x04.
  if (enabled == enabled_by_default) {
    g_enable_table[index].fetch_and(static_cast<uint8_t>(~mask), std::memory_order_relaxed);
  } else {
    g_enable_table[index].fetch_or(mask, std::memory_order_relaxed);
  }
}

void ResetEnabledLevels() {
  for (auto& entry : g_enable_table) entry.store(0, std::memory_order_relaxed);
}

void SetHandler(LogHandler handler) {
  g_handler.store(handler != nullptr ? handler : &WriteToStderr, std::memory_order_release);
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "LOG";
}

std::string_view CategoryName(Category category) {
  const auto index = static_cast<size_t>(category);
  return index < kCategoryCount ? kCategoryNames[index] : std::string_view("varnix");
}

void WriteToStderr(const Record& record) {
  const std::string_view category = CategoryName(record.category);
  const std::string_view base = BaseName(record.file);
  std::string line;
  line.reserve(base.size() + record.message.size() + category.size() + 32);
  line += '[';
  line += LevelName(record.level);
  line += "] [";
  line += category;
  line += "] ";
  line += record.message;
  // The location is added only when a file is known and the line is positive, as in "[INFO]
  // [varnix.gpu.pool] grew to 64 (pool.cpp:42)"; 16 bytes hold any 32-bit int.
  if (!base.empty() && record.line > 0) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, record.line).ptr;
    line += " (";
    line += base;
    line += ':';
    line.append(digits, end);
    line += ')';
  }
  line += '\n';
  const std::lock_guard lock(g_stderr_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Message::Message(Level level, Category category, const char* file, int line, const char* function)
    : level_(level), category_(category), file_(file), line_(line), function_(function) {}

Message::~Message() noexcept(false) {
  const std::string text = std::move(stream_).str();
  const Record record{level_, category_, file_, line_, function_, text};
  // The acquire load pairs with the release store in SetHandler; the handler runs whatever the
  // level, so callers check IsEnabled first.
  g_handler.load(std::memory_order_acquire)(record);
}

}  // namespace varnix::log
