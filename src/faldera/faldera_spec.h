// Output geometry of the two demosaic networks. Every convolution is unpadded, so a network returns a
// centred window of its input: the natural border is what the layers consume (17 pixels per side for
// Bayer, 9 for X-Trans); a product-export input, large enough for the border the networks were trained
// with (31 and 12), is cropped to that border instead.
#pragma once

#include <cstdint>

namespace varnix {

struct FalderaBayerSpec {
  static constexpr int32_t NaturalOutputWidth(int32_t n) { return n - 34; }
  static constexpr int32_t NaturalOutputHeight(int32_t n) { return n - 34; }
  static constexpr bool IsProductExportInput(int32_t a, int32_t b) {
    return a - 62 >= 128 && b - 62 >= 128 && a % 2 == 0 && b % 2 == 0;
  }
  // `other` is the extent of the other axis; negative means "the same as n".
  static constexpr int32_t OutputWidth(int32_t n, int32_t other) {
    return IsProductExportInput(n, other < 0 ? n : other) ? n - 62 : n - 34;
  }
  static constexpr int32_t OutputHeight(int32_t n, int32_t other) { return OutputWidth(n, other); }
};

struct FalderaXTransSpec {
  static constexpr int32_t NaturalOutputWidth(int32_t n) { return n - 18; }
  static constexpr int32_t NaturalOutputHeight(int32_t n) { return n - 18; }
  static constexpr bool IsProductExportInput(int32_t a, int32_t b) { return a - 24 >= 128 && b - 24 >= 128; }
  static constexpr int32_t OutputWidth(int32_t n, int32_t other) {
    return IsProductExportInput(n, other < 0 ? n : other) ? n - 24 : n - 18;
  }
  static constexpr int32_t OutputHeight(int32_t n, int32_t other) { return OutputWidth(n, other); }
};

static_assert(FalderaBayerSpec::OutputWidth(190, 190) == 128 && FalderaBayerSpec::OutputWidth(189, 190) == 155);
static_assert(FalderaBayerSpec::OutputWidth(200, -1) == 138 && FalderaBayerSpec::OutputWidth(192, 188) == 158);
static_assert(FalderaXTransSpec::OutputWidth(152, 152) == 128 && FalderaXTransSpec::OutputWidth(151, 152) == 133);
static_assert(FalderaXTransSpec::IsProductExportInput(153, 160));

}  // namespace varnix
