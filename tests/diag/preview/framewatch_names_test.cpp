/*
 * Checks the report's name tables and number helpers. Every enum value maps to its expected name
 * and out-of-range values map to a fixed fallback. Durations are clamped, quantiles use a floored
 * index, the maximum is never negative, and milliseconds and megabytes are formatted with two
 * decimals in any locale. As turns a plain int into an enum value so that values outside the named
 * range can be passed.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

#include "diag/preview/framewatch_report.h"
#include "diag/preview/framewatch_types.h"

namespace varnix::diag {
namespace {

template <typename E>
E As(int value) {
  return static_cast<E>(value);
}

// Value 11 is named "Unknown" inside the table, so it reads the same as the values past the end
// (17, 200, 255).
TEST(FramewatchNamesTest, PassKindNamesWithUnknownGap) {
  const std::vector<std::string> expected = {
      "UploadRaw",         "UploadRgb", "Linearize",        "CfaClamp",        "Demosaic",     "HighlightRecover",
      "InverseCamMulPack", "Lens",      "GeometryResample", "CameraToAp1",     "MaskEvaluate", "Unknown",
      "PrimaryColorGrade", "Drt",       "MaskUnion",        "DiffusionFilter", "DisplayToAp1"};
  for (size_t v = 0; v < expected.size(); ++v) EXPECT_EQ(PreviewPassKindName(As<PreviewPassKind>(v)), expected[v]);
  for (int v : {17, 200, 255}) EXPECT_STREQ(PreviewPassKindName(As<PreviewPassKind>(v)), "Unknown");
}

TEST(FramewatchNamesTest, SubStageKindNames) {
  const std::vector<std::string> expected = {"Upload",
                                             "Linearize",
                                             "CfaClamp",
                                             "Demosaic",
                                             "HighlightRecover",
                                             "InverseCamMulPack",
                                             "Lens",
                                             "pointwise",
                                             "neighborhood",
                                             "llf_extract",
                                             "llf_pyramid",
                                             "llf_remap",
                                             "llf_select",
                                             "llf_collapse",
                                             "llf_apply",
                                             "llf_sample_canonical",
                                             "mix",
                                             "dng_warp"};
  for (size_t v = 0; v < expected.size(); ++v) {
    EXPECT_EQ(PreviewSubStageKindName(As<PreviewSubStageKind>(v)), expected[v]);
  }
  // The sub-stage fallback is lowercase "unknown", unlike the pass kind's "Unknown".
  for (int v : {18, 255}) EXPECT_STREQ(PreviewSubStageKindName(As<PreviewSubStageKind>(v)), "unknown");
}

// Pairs a name function taking an int with its expected names and fallback. The captureless
// lambdas below convert to the function pointer.
struct SmallTable {
  const char* (*name)(int);
  std::vector<std::string> expected;
  std::string fallback;
};

TEST(FramewatchNamesTest, SmallTablesFallBackToTheirFirstName) {
  const std::vector<SmallTable> tables = {
      {[](int v) { return PreviewFrameRoleName(As<PreviewFrameRole>(v)); },
       {"InteractivePrimary", "QualityBase", "DetailPatch"},
       "InteractivePrimary"},
      {[](int v) { return PreviewDecodeResName(As<PreviewDecodeRes>(v)); },
       {"FULL", "HALF", "QUARTER", "EIGHTH"},
       "FULL"},
      {[](int v) { return PreviewCfaKindName(As<PreviewCfaKind>(v)); }, {"Bayer", "XTrans", "DirectRgb"}, "Bayer"},
      {[](int v) { return PreviewDemosaicMethodName(As<PreviewDemosaicMethod>(v)); },
       {"legacy", "neural_engine"},
       "legacy"},
  };
  for (const SmallTable& table : tables) {
    for (size_t v = 0; v < table.expected.size(); ++v) EXPECT_EQ(table.name(static_cast<int>(v)), table.expected[v]);
    // For each table, the value just past its last name, 9 and 255 must all give the first name.
    for (int v : {static_cast<int>(table.expected.size()), 9, 255}) EXPECT_EQ(table.name(v), table.fallback) << v;
  }
}

TEST(FramewatchNamesTest, DurationIsZeroForMissingOrReversedTimes) {
  struct Case {
    int64_t end, start, expected;
  };
  // A duration counts only when both times are positive and end is after start. {7,5} gives 2.
  // Reversed, equal, zero or negative times give 0, as in {-1,-5} even though end is later.
  // {INT64_MAX,1} gives INT64_MAX-1 without overflow.
  for (const Case& c : {Case{7, 5, 2}, Case{5, 7, 0}, Case{0, 3, 0}, Case{3, 0, 0}, Case{-1, -5, 0}, Case{4, 4, 0},
                        Case{INT64_MAX, 1, INT64_MAX - 1}}) {
    EXPECT_EQ(PreviewDurationNs(c.end, c.start), c.expected) << c.end << " " << c.start;
  }
}

TEST(FramewatchNumbersTest, QuantileTakesTheFlooredIndexWithoutInterpolation) {
  // Results match the value at index floor(q*(n-1)) of the sorted input, with q clamped to [0,1]
  // and 0 returned for empty input. For example, {10,20,30,40} at 0.5 gives index 1 (20), and ten
  // values at 0.95 give index floor(8.55) = 8 (9).
  EXPECT_EQ(PreviewQuantileNs({}, 0.5), 0);
  EXPECT_EQ(PreviewQuantileNs({40, 10, 30, 20}, 0.5), 20);
  EXPECT_EQ(PreviewQuantileNs({10, 30}, 0.95), 10);
  EXPECT_EQ(PreviewQuantileNs({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.95), 9);
  EXPECT_EQ(PreviewQuantileNs({3, 1, 2}, 1.0), 3);
  EXPECT_EQ(PreviewQuantileNs({3, 1, 2}, 7.0), 3);
  EXPECT_EQ(PreviewQuantileNs({3, 1, 2}, -1.0), 1);
  EXPECT_EQ(PreviewQuantileNs({5}, 0.0), 5);
}

TEST(FramewatchNumbersTest, MaxIsNeverNegative) {
  // The result is clamped at 0, so all-negative input gives 0.
  EXPECT_EQ(PreviewMaxNs({}), 0);
  EXPECT_EQ(PreviewMaxNs({-4, -2}), 0);
  EXPECT_EQ(PreviewMaxNs({-4, 9, 3}), 9);
}

TEST(FramewatchNumbersTest, MillisecondsAndMegabytesUseTwoDecimalsInAnyLocale) {
  // A decimal comma in the process locale must not leak into the report.
  const bool comma_locale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  struct Ms {
    int64_t ns;
    const char* text;
  };
  // Values round to two decimals: 1234567 ns is 1.234567 ms, giving "1.23". 999999999 rounds up to
  // "1000.00", 4999 gives "0.00", and negative values keep their sign.
  for (const Ms& c : {Ms{1234567, "1.23"}, Ms{0, "0.00"}, Ms{10000000, "10.00"}, Ms{-1500000, "-1.50"},
                      Ms{999999999, "1000.00"}, Ms{4999, "0.00"}}) {
    EXPECT_EQ(FormatPreviewMilliseconds(c.ns), c.text) << c.ns;
  }
  // One megabyte here is 1048576 bytes: 3145728 gives 3.00 and 1572864 gives 1.50.
  EXPECT_EQ(FormatPreviewMegabytes(3145728), "3.00");
  EXPECT_EQ(FormatPreviewMegabytes(1572864), "1.50");
  EXPECT_EQ(FormatPreviewMegabytes(0), "0.00");
  if (comma_locale) std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
}  // namespace varnix::diag
