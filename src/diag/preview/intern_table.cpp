/*
 * Stores each distinct string once and hands out its index by linear search. An empty string, or a
 * new string when the table is full, maps to 0; Lookup falls back to entry 0 for unknown indices.
 */
#include "diag/preview/intern_table.h"

namespace varnix::diag::framewatch_internal {

uint16_t InternTable::Intern(std::string_view text) {
  if (text.empty()) return 0;
  for (size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i] == text) return static_cast<uint16_t>(i);
  }
  // With the default limit of 65536 the highest index is 65535, which still fits in uint16_t.
  if (entries_.size() >= max_entries_) return 0;
  entries_.emplace_back(text);
  return static_cast<uint16_t>(entries_.size() - 1);
}

const std::string& InternTable::Lookup(uint16_t index) const {
  return index < entries_.size() ? entries_[index] : entries_[0];
}

void InternTable::Reset() {
  entries_.clear();
  entries_.emplace_back();
}

}  // namespace varnix::diag::framewatch_internal
