/*
 * Turns the report enumerations into printable names by indexing a table with the enumeration's
 * numeric value. A value past the table's end or landing on a null entry gets a fallback. That
 * fallback is "Unknown" or "unknown" for pass and sub-stage kinds, and the table's first name for
 * role, decode resolution and CFA kind, so an out-of-range role prints as InteractivePrimary.
 * PreviewDurationNs is the shared interval rule the reports rely on.
 */
#include <array>

#include "diag/preview/framewatch_types.h"

namespace varnix::diag {
namespace {

// Both the bounds check and the null check are needed; for example, pass kind 11 hits the null
// entry and 17 is past the 17-entry table, and both return the fallback.
template <size_t N>
const char* NameOr(const std::array<const char*, N>& names, uint8_t value, const char* fallback) {
  return value < N && names[value] != nullptr ? names[value] : fallback;
}

// Each name's position must equal its enumerator's value. The null at index 11 is what makes
// Reserved11 print as the fallback.
constexpr std::array<const char*, 17> kPassKindNames = {
    "UploadRaw",         "UploadRgb", "Linearize",        "CfaClamp",        "Demosaic",     "HighlightRecover",
    "InverseCamMulPack", "Lens",      "GeometryResample", "CameraToAp1",     "MaskEvaluate", nullptr,
    "PrimaryColorGrade", "Drt",       "MaskUnion",        "DiffusionFilter", "DisplayToAp1"};

// From index 7 on the names are lowercase, which is how they appear in the slowest-request line.
constexpr std::array<const char*, 18> kSubStageKindNames = {"Upload",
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

// These three tables follow the enumerator order of PreviewFrameRole, PreviewDecodeRes and
// PreviewCfaKind.
constexpr std::array<const char*, 3> kFrameRoleNames = {"InteractivePrimary", "QualityBase", "DetailPatch"};
constexpr std::array<const char*, 4> kDecodeResNames = {"FULL", "HALF", "QUARTER", "EIGHTH"};
constexpr std::array<const char*, 3> kCfaKindNames = {"Bayer", "XTrans", "DirectRgb"};

}  // namespace

const char* PreviewPassKindName(PreviewPassKind kind) {
  return NameOr(kPassKindNames, static_cast<uint8_t>(kind), "Unknown");
}

const char* PreviewSubStageKindName(PreviewSubStageKind kind) {
  return NameOr(kSubStageKindNames, static_cast<uint8_t>(kind), "unknown");
}

const char* PreviewFrameRoleName(PreviewFrameRole role) {
  // With the first entry as fallback, a bad role value cannot be told apart from
  // InteractivePrimary in the output.
  return NameOr(kFrameRoleNames, static_cast<uint8_t>(role), kFrameRoleNames[0]);
}

const char* PreviewDecodeResName(PreviewDecodeRes res) {
  return NameOr(kDecodeResNames, static_cast<uint8_t>(res), kDecodeResNames[0]);
}

const char* PreviewCfaKindName(PreviewCfaKind kind) {
  return NameOr(kCfaKindNames, static_cast<uint8_t>(kind), kCfaKindNames[0]);
}

// Any value other than NeuralEngine prints "legacy", including values outside the enumeration.
const char* PreviewDemosaicMethodName(PreviewDemosaicMethod method) {
  return method == PreviewDemosaicMethod::NeuralEngine ? "neural_engine" : "legacy";
}

// For example, end 900 and start 400 give 500, while start 0, meaning a point never passed, gives
// 0 rather than a huge interval.
int64_t PreviewDurationNs(int64_t end, int64_t start) {
  if (end <= 0 || start <= 0 || end < start) return 0;
  return end - start;
}

}  // namespace varnix::diag
