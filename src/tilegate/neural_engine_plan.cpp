/*
 * Decides, before any GPU work, what a CFA kind's network needs: its minimum extent, the whole
 * frame's even input and centred output, its student-tile policy, and whether a tile origin lies
 * on the CFA period. Every refusal is thrown as a std::runtime_error for the guarded entry points
 * to report.
 */
#include "tilegate/neural_engine_plan.h"

#include <stdexcept>

#include "faldera/faldera_network.h"

namespace varnix::detail {

int NeuralMinExtent(RawCfaKind kind) {
  return VariantOf(kind) == FalderaVariant::XTrans ? XTransArchitecture::kMinExtent : BayerArchitecture::kMinExtent;
}

NeuralFramePlan PlanNeuralWholeFrame(const RawCfaPattern& pattern, int rows, int cols) {
  const bool xtrans = VariantOf(pattern.kind) == FalderaVariant::XTrans;
  NeuralFramePlan plan;
  // An odd extent loses its last row or column, e.g. 101 x 77 becomes 100 x 76, before the minimum
  // check.
  plan.rows = rows - rows % 2;
  plan.cols = cols - cols % 2;
  const int minimum = NeuralMinExtent(pattern.kind);
  if (plan.rows < minimum || plan.cols < minimum) {
    throw std::runtime_error(xtrans ? "Neural Engine X-Trans input is smaller than student minimum"
                                    : "Neural Engine Bayer input is smaller than student minimum");
  }
  plan.out_h = xtrans ? FalderaXTransSpec::OutputHeight(plan.rows, plan.cols)
                      : FalderaBayerSpec::OutputHeight(plan.rows, plan.cols);
  plan.out_w = xtrans ? FalderaXTransSpec::OutputWidth(plan.cols, plan.rows)
                      : FalderaBayerSpec::OutputWidth(plan.cols, plan.rows);
  if (plan.out_h < 1 || plan.out_w < 1) throw std::runtime_error("Neural Engine input produces empty RGB output");
  // Input and output share their centre, so the offset is half of what the rows lose: 100 rows in
  // and 38 out give 31.
  plan.output_offset = (plan.rows - plan.out_h) / 2;
  return plan;
}

NeuralTilePolicy StudentTilePolicyOf(RawCfaKind kind) {
  return VariantOf(kind) == FalderaVariant::XTrans ? MakeXTransStudentTilePolicy() : MakeBayerStudentTilePolicy();
}

void RequirePhaseSafeTileOrigin(const NeuralTilePolicy& policy, cv::Point origin) {
  // Negative origins pass when they are multiples, since -32 % 2 is 0 in C++.
  if (origin.x % policy.cfa_period != 0 || origin.y % policy.cfa_period != 0) {
    throw std::runtime_error("Student tile input origin is not CFA-period aligned (phase-unsafe)");
  }
}

}  // namespace varnix::detail
