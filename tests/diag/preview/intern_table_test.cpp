/*
 * Tests InternTable: equal strings share one index, index 0 stands for the empty string and for
 * anything interned into a full table, lookups past the stored entries give the empty string, and
 * Reset restarts numbering at 1.
 */
#include "diag/preview/intern_table.h"

#include <gtest/gtest.h>

namespace varnix::diag::framewatch_internal {
namespace {

TEST(InternTableTest, EqualStringsShareAnIndexAndAFullTableGivesTheEmptyOne) {
  EXPECT_EQ(InternTable::kMaxEntries, 65536u);
  InternTable table(4);  // the empty entry and three strings
  EXPECT_EQ(table.Intern(""), 0);
  EXPECT_EQ(table.Intern("lens"), 1);
  EXPECT_EQ(table.Intern("grade"), 2);
  EXPECT_EQ(table.Intern("lens"), 1);
  EXPECT_EQ(table.Intern("mask"), 3);
  // The four slots already hold the empty entry, lens, grade and mask, so the new string gets 0.
  EXPECT_EQ(table.Intern("drt"), 0);
  EXPECT_EQ(table.Intern("grade"), 2);
  EXPECT_EQ(table.Count(), 3u);
  EXPECT_EQ(table.Lookup(0), "");
  EXPECT_EQ(table.Lookup(3), "mask");
  EXPECT_EQ(table.Lookup(4), "");
  EXPECT_EQ(table.Lookup(65535), "");

  table.Reset();
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.Lookup(1), "");
  EXPECT_EQ(table.Intern("drt"), 1);
}

}  // namespace
}  // namespace varnix::diag::framewatch_internal
