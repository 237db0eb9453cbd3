/*
 * Checks that SafetensorsTensor::numel returns the product of the shape's dimensions, and 0 for an
 * empty shape. It also checks that any negative dimension throws a runtime_error naming the
 * tensor.
 */
#include "include/gpu/safetensors_tensor.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varnix::nn {
namespace {

TEST(SafetensorsTensorTest, NumelIsTheProductAndZeroForAnEmptyShape) {
  const struct {
    std::vector<int64_t> shape;
    uint64_t numel;
  } cases[] = {{{}, 0}, {{0}, 0}, {{7}, 7}, {{2, 3, 4}, 24}, {{2, 0, 4}, 0}, {{1, 1, 1}, 1}};
  for (const auto& c : cases) {
    SafetensorsTensor t;
    t.shape = c.shape;
    EXPECT_EQ(t.numel(), c.numel) << ::testing::PrintToString(c.shape);
  }
}

TEST(SafetensorsTensorTest, NumelRefusesNegativeDimensionsNamingTheTensor) {
  // In {0, -1}, the leading zero does not hide the negative dimension; it still throws.
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{-1}, {2, -3}, {0, -1}}) {
    SafetensorsTensor t;
    t.name = "trunk.0.weight";
    t.shape = shape;
    try {
      t.numel();
      ADD_FAILURE() << "no error for " << ::testing::PrintToString(shape);
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "SafetensorsTensor: negative shape dimension in trunk.0.weight");
    }
  }
}

}  // namespace
}  // namespace varnix::nn
