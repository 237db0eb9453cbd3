/*
 * Checks the lens-name helpers directly: normalising, parsing focal range and aperture,
 * tokenising, token similarity, and the range and difference tests used for matching. The cases
 * cover edge inputs such as empty names, cut-off multibyte text, very long digit runs, NaN and
 * infinity.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "edit/runtime/lens/lens_name_matching.h"

namespace varnix::lens {
namespace {

TEST(LensNameMatching, NormalizesDashesAndWhiteSpace) {
  // The three-byte en dash becomes a plain hyphen, and spaces around a dash are removed only
  // between digits.
  const std::pair<std::string, std::string> cases[] = {
      {"XY 18 \xE2\x80\x93 55mm f/3.5-5.6", "XY 18-55mm f/3.5-5.6"},
      {"18 - 55", "18-55"},
      {"18 -55", "18-55"},
      {"18- 55", "18-55"},
      {"  Lens \t\n 50mm   f/1.8  ", "Lens 50mm f/1.8"},
      {"AF - S", "AF - S"},  // only dashes between numbers lose their spaces
      {"18 - x", "18 - x"},
      {"1 -2 -3", "1-2-3"},
      {"", ""},
      {"   ", ""},
      {"\xE2\x80", "\xE2\x80"},  // a cut-off en dash stays as it is
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(NormalizeLensName(input), expected) << input;
}

TEST(LensNameMatching, ParsesFocalRangeAndAperture) {
  struct Case {
    const char* name;
    bool parsed;
    float min, max, aperture;
  };
  // A name parses only if it contains a focal length followed by "mm"; the aperture is read only
  // after it, so "f/2 35mm" keeps aperture 0.
  const Case cases[] = {
      {"XY 18-55mm f/3.5-5.6", true, 18, 55, 3.5f},
      {"50mm 1:1.8", true, 50, 50, 1.8f},
      {"Lens 2.0", false, 0, 0, 0},
      {"Acme 24-70mm F2.8 Pro", true, 24, 70, 2.8f},
      {"100-400 mm f 4.5", true, 100, 400, 4.5f},
      {"Zoom 12.5-40mm", true, 12.5f, 40, 0},
      {"f/2 35mm", true, 35, 35, 0},
      // The leftmost start that matches wins, even inside a number or a range.
      {"1.2.5mm", true, 2.5f, 2.5f, 0},
      {"1-2-3mm", true, 2, 3, 0},
      {"18-mm 35mm", true, 35, 35, 0},
      {"x9.mm 8mm f8", true, 8, 8, 8},
      // An aperture that is not all there is left out.
      {"35mm f/x 1:2", true, 35, 35, 0},
      {"7.5mm 1: 3.5", true, 7.5f, 7.5f, 3.5f},
      {"12mmF4", true, 12, 12, 4},
  };
  for (const Case& c : cases) {
    const LensNameNumbers n = ParseLensName(c.name);
    EXPECT_EQ(n.parsed, c.parsed) << c.name;
    EXPECT_FLOAT_EQ(n.min_focal, c.min) << c.name;
    EXPECT_FLOAT_EQ(n.max_focal, c.max) << c.name;
    EXPECT_FLOAT_EQ(n.aperture, c.aperture) << c.name;
  }
}

// Names come from untrusted metadata: a name of any length parses in one pass, without recursion.
TEST(LensNameMatching, ParsesNamesOfAnyLength) {
  // With no "mm", 200000 digits don't parse; with one, the overlong focal number reads as infinity
  // while the aperture still parses.
  const std::string digits(200000, '7');
  EXPECT_FALSE(ParseLensName(digits).parsed);
  EXPECT_FALSE(ParseLensName(digits + "." + digits + " m").parsed);
  const LensNameNumbers n = ParseLensName(digits + "-" + digits + "mm f/2.8");
  EXPECT_TRUE(n.parsed);
  EXPECT_EQ(n.min_focal, std::numeric_limits<float>::infinity());
  EXPECT_FLOAT_EQ(n.aperture, 2.8f);
  // An overlong number without "mm" is skipped, and the later 50mm is found.
  EXPECT_FLOAT_EQ(ParseLensName(digits + " 50mm").min_focal, 50);
}

TEST(LensNameMatching, TokensAreSortedLoweredAndFiltered) {
  using V = std::vector<std::string>;
  // Tokens are lowercased and sorted, and split at dashes and between digits and letters. The
  // aperture's "f" is dropped, ".0" endings are cut (2.0 becomes 2, but 1.40 stays), and
  // duplicates are kept.
  EXPECT_EQ(TokenizeLensName("XY 24-70mm F2.8 AB II"), (V{"2.8", "24", "70", "ab", "ii", "mm", "xy"}));
  EXPECT_EQ(TokenizeLensName("Lens 2.0 1.40 f/4"), (V{"1.40", "2", "4", "lens"}));
  EXPECT_EQ(TokenizeLensName("A * + - ++ 10.0"), (V{"*", "+", "++", "10", "a"}));
  EXPECT_EQ(TokenizeLensName("x x"), (V{"x", "x"}));
  EXPECT_TRUE(TokenizeLensName("").empty());
}

TEST(LensNameMatching, SimilarityIsTheSharedFractionOfQueryTokens) {
  using V = std::vector<std::string>;
  const V query{"a", "b", "c", "d"};
  // Similarity is the number of query tokens found in the candidate, divided by the query's token
  // count: 2 of 4 is 0.5, 3 of 4 is 0.75.
  EXPECT_FLOAT_EQ(LensNameSimilarity(query, V{"a", "b", "x"}), 0.5f);
  EXPECT_FLOAT_EQ(LensNameSimilarity(query, V{"a", "b", "c", "z"}), 0.75f);
  // Duplicates count one per occurrence: a single "x" covers only one of the query's two.
  EXPECT_FLOAT_EQ(LensNameSimilarity(V{"x", "x"}, V{"x"}), 0.5f);
  EXPECT_FLOAT_EQ(LensNameSimilarity(V{"x", "x"}, V{"x", "x", "y"}), 1.0f);
  // An empty query gives 0, not a division by zero.
  EXPECT_FLOAT_EQ(LensNameSimilarity(V{}, V{"a"}), 0.0f);
}

TEST(LensNameMatching, RangeFitAndDifference) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // RangeFit returns 1 inside the range widened by the tolerance (70.2 is within 70 + 0.2), -1
  // outside it, and 0 when the value or a bound is 0, NaN, infinite or negative.
  EXPECT_EQ(RangeFit(35, 24, 70, 0.2f), 1);
  EXPECT_EQ(RangeFit(70.2f, 24, 70, 0.2f), 1);
  EXPECT_EQ(RangeFit(71, 24, 70, 0.2f), -1);
  EXPECT_EQ(RangeFit(0, 24, 70, 0.2f), 0);
  EXPECT_EQ(RangeFit(nan, 24, 70, 0.2f), 0);
  EXPECT_EQ(RangeFit(35, inf, 70, 0.2f), 0);
  EXPECT_EQ(RangeFit(35, 24, -1, 0.2f), 0);
  // DifferBeyond is true only when both values are known and differ by more than the tolerance: 0
  // counts as unknown.
  EXPECT_TRUE(DifferBeyond(70, 105, 0.5f));
  EXPECT_FALSE(DifferBeyond(70, 70.4f, 0.5f));
  EXPECT_FALSE(DifferBeyond(0, 105, 0.5f));
}

}  // namespace
}  // namespace varnix::lens
