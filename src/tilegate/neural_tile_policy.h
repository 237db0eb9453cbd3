// The fixed student-tile geometry each network was trained for, which the host uses to cut a large
// frame into tiles, and the step that keeps tile origins on the CFA period.
#pragma once

#include <cstdint>

#include "tilegate_export.h"

namespace varnix::detail {

struct NeuralTileSize {
  int32_t width = 0;
  int32_t height = 0;
};

struct NeuralTilePolicy {
  NeuralTileSize tile_input;   // mosaic tile fed to the network
  NeuralTileSize tile_output;  // RGB the network returns for it (tile_input - 2 tile_border)
  NeuralTileSize tile_step;    // advance between neighbouring tiles
  NeuralTileSize tile_pad;     // padding the trained tiling adds around the image
  NeuralTileSize tile_border;  // input pixels on each side that produce no output
  int32_t cfa_period = 1;      // tile origins are multiples of it
  bool reserved = false;       // for the host's tiling; not read here
};

// 1086 in, 1024 out, step 1024, pad 32, border 31, period 2.
TILEGATE_EXPORT NeuralTilePolicy MakeBayerStudentTilePolicy();
// 1048 in, 1024 out, step 1020, pad 12, border 12, period 6.
TILEGATE_EXPORT NeuralTilePolicy MakeXTransStudentTilePolicy();

// The largest multiple of `period` not above `owned_edge`; throws std::runtime_error when either is not
// positive or the edge is smaller than one period.
TILEGATE_EXPORT int StudentPeriodSafeStep(int owned_edge, int period);

}  // namespace varnix::detail
