/*
 * Builds the two fixed square student-tile policies and the period-safe step. Each policy's output
 * is its input less two borders: 1086 - 62 and 1048 - 24 both give 1024.
 */
#include "tilegate/neural_tile_policy.h"

#include <stdexcept>

namespace varnix::detail {
namespace {

NeuralTilePolicy SquarePolicy(int32_t input, int32_t output, int32_t step, int32_t pad, int32_t border,
                              int32_t period) {
  NeuralTilePolicy policy;
  policy.tile_input = {input, input};
  policy.tile_output = {output, output};
  policy.tile_step = {step, step};
  policy.tile_pad = {pad, pad};
  policy.tile_border = {border, border};
  policy.cfa_period = period;
  return policy;
}

}  // namespace

NeuralTilePolicy MakeBayerStudentTilePolicy() { return SquarePolicy(1086, 1024, 1024, 32, 31, 2); }

NeuralTilePolicy MakeXTransStudentTilePolicy() { return SquarePolicy(1048, 1024, 1020, 12, 12, 6); }

int StudentPeriodSafeStep(int owned_edge, int period) {
  if (owned_edge <= 0 || period <= 0) throw std::runtime_error("StudentPeriodSafeStep: invalid owned edge or period");
  // 1024 with period 6 gives 1020, the X-Trans step; with period 2 it stays 1024.
  const int step = owned_edge - owned_edge % period;
  if (step == 0) throw std::runtime_error("StudentPeriodSafeStep: owned edge smaller than CFA period");
  return step;
}

}  // namespace varnix::detail
