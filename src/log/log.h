// Chronicle: levelled, categorised log statements handed to one process-wide handler.
//
//   if (varnix::log::IsEnabled(Level::Info, Category::GpuPool)) {
//     varnix::log::Message m(Level::Info, Category::GpuPool, __FILE__, __LINE__, __func__);
//     m.stream() << "grew to " << bytes;
//   }  // emitted here
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "chronicle_export.h"

namespace varnix::log {

enum class Level : uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

enum class Category : uint8_t {
  App = 0,
  Project,
  Library,
  Import,
  Storage,
  StorageDb,
  Thumbnail,
  Decode,
  Render,
  RenderRoi,
  Gpu,
  GpuPool,
  Lens,
  Editor,
  EditorPresent,
  Mask,
  Semantic,
  SemanticRpc,
  SemanticDb,
  Automation,
  Export,
  Update,
};

inline constexpr size_t kCategoryCount = 22;

// What a handler receives; valid only during the handler call. `message` is not zero-terminated.
struct Record {
  Level level;
  Category category;
  const char* file;
  int32_t line;
  const char* function;
  std::string_view message;
};

using LogHandler = void (*)(const Record&);

CHRONICLE_EXPORT bool IsEnabled(Level level, Category category);
// Category first; levels whose requested state equals their default clear the stored difference bit.
CHRONICLE_EXPORT void SetEnabled(Category category, Level level, bool enabled);
CHRONICLE_EXPORT void ResetEnabledLevels();
// Null restores WriteToStderr.
CHRONICLE_EXPORT void SetHandler(LogHandler handler);
CHRONICLE_EXPORT void WriteToStderr(const Record& record);
CHRONICLE_EXPORT const char* LevelName(Level level);
CHRONICLE_EXPORT std::string_view CategoryName(Category category);

// One log statement. Emitted to the current handler when it ends, whether or not its level is enabled.
class CHRONICLE_EXPORT Message {
 public:
  Message(Level level, Category category, const char* file, int line, const char* function);
  ~Message() noexcept(false);  // allocation failure while emitting propagates
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  Message(Message&&) = delete;
  Message& operator=(Message&&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  Level level_;
  Category category_;
  const char* file_;
  int32_t line_;
  const char* function_;
  std::ostringstream stream_;
};

}  // namespace varnix::log
