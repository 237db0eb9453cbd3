// Reading report lines back in tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnix::diag::testing {

// Length of the line prefix at the start of `text` ("2025-03-01T14:05:09.042 [INFO] [tid=1a2c]
// [varnix.preview.perf] "), or 0 when it does not start with one.
inline size_t LogPrefixLength(std::string_view text) {
  constexpr std::string_view kStamp = "0000-00-00T00:00:00.000 [INFO] [tid=";
  if (text.size() < kStamp.size()) return 0;
  for (size_t i = 0; i < kStamp.size(); ++i) {
    const bool ok = kStamp[i] == '0' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == kStamp[i];
    if (!ok) return 0;
  }
  size_t end = kStamp.size();
  while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])) &&
         !std::isupper(static_cast<unsigned char>(text[end]))) {
    ++end;
  }
  constexpr std::string_view kCategory = "] [varnix.preview.perf] ";
  if (end == kStamp.size() || text.substr(end, kCategory.size()) != kCategory) return 0;
  return end + kCategory.size();
}

struct WindowLine {
  int64_t window_ms = -1;  // -1 when the line is not a window line
  std::string body;        // what follows the window length, without the line end
};

inline WindowLine ParseWindowLine(std::string_view line) {
  const size_t prefix = LogPrefixLength(line);
  constexpr std::string_view kWindow = "window_ms=";
  if (prefix == 0 || line.substr(prefix, kWindow.size()) != kWindow || line.empty() || line.back() != '\n') return {};
  size_t end = prefix + kWindow.size();
  int64_t window_ms = 0;
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
    window_ms = window_ms * 10 + (line[end++] - '0');
  if (end == prefix + kWindow.size()) return {};
  return {window_ms, std::string(line.substr(end, line.size() - end - 1))};
}

// Sum of the values of " key=<n>" over all lines of `log`.
inline uint64_t SumOfKey(std::string_view log, std::string_view key) {
  const std::string needle = " " + std::string(key) + "=";
  uint64_t sum = 0;
  for (size_t at = log.find(needle); at != std::string_view::npos; at = log.find(needle, at + 1)) {
    uint64_t value = 0;
    for (size_t i = at + needle.size(); i < log.size() && std::isdigit(static_cast<unsigned char>(log[i])); ++i) {
      value = value * 10 + static_cast<uint64_t>(log[i] - '0');
    }
    sum += value;
  }
  return sum;
}

}  // namespace varnix::diag::testing
