// Pass names and labels, stored once and referred to by 16-bit index; index 0 is the empty string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnix::diag::framewatch_internal {

class InternTable {
 public:
  static constexpr size_t kMaxEntries = 65536;  // the empty string included

  explicit InternTable(size_t max_entries = kMaxEntries) : max_entries_(max_entries) { Reset(); }
  // A full table maps every new string to index 0.
  uint16_t Intern(std::string_view text);
  // The empty string for 0 and for indices beyond the table.
  const std::string& Lookup(uint16_t index) const;
  // Entries other than the empty one.
  size_t Count() const { return entries_.size() - 1; }
  void Reset();

 private:
  size_t max_entries_;
  std::vector<std::string> entries_;
};

}  // namespace varnix::diag::framewatch_internal
