// Tolerant lens-name matching: the same lens is spelled in many ways by cameras, raw files and the
// calibration database ("18 – 55mm F3.5", "18-55mm f/3.5-5.6 II").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "optiline_export.h"

namespace varnix::lens {

// En dash to '-', white space runs to one ' ' (none leading or trailing), and no spaces around a '-'
// between digits.
OPTILINE_EXPORT std::string NormalizeLensName(std::string_view name);

// Sorted lower-case tokens: numbers (without a trailing ".0"), punctuation runs and words; lone
// punctuation other than '*' and '+' and a lone 'f' are dropped.
OPTILINE_EXPORT std::vector<std::string> TokenizeLensName(std::string_view normalized);

// Fraction of the query's tokens found in the candidate's tokens (multiset intersection); 0 for an
// empty query. Both lists must be sorted.
OPTILINE_EXPORT float LensNameSimilarity(const std::vector<std::string>& query,
                                         const std::vector<std::string>& candidate);

struct LensNameNumbers {
  float min_focal = 0.0f;
  float max_focal = 0.0f;
  float aperture = 0.0f;
  bool parsed = false;
};

// Focal range and aperture written in a normalised name ("18-55mm f/3.5", "50mm 1:1.8").
OPTILINE_EXPORT LensNameNumbers ParseLensName(std::string_view normalized);

// Finite and greater than zero.
inline bool IsValidNumber(float v) { return v > 0.0f && v <= 3.402823466e38f; }

// 0 when any value is not valid, +1 when lo - tol <= v <= hi + tol, else -1.
OPTILINE_EXPORT int RangeFit(float v, float lo, float hi, float tol);

// Both valid and further apart than tol.
OPTILINE_EXPORT bool DifferBeyond(float a, float b, float tol);

}  // namespace varnix::lens
