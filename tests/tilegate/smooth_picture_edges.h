// A smooth picture for judging student tiles along the picture's edges, where a tile reads mirrored
// pixels: the picture's mosaic as the engine's tiles take it, and the error of a tile's output against
// the picture line by line along each edge and over the interior.
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

#include "tilegate/cfa_pattern.h"

namespace varnix::test {

// Linear RGB of gentle gradients, every value between 0.05 and 0.65.
inline cv::Mat SmoothPicture(int side) {
  cv::Mat picture(side, side, CV_32FC3);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      picture.at<cv::Vec3f>(y, x) =
          cv::Vec3f(0.35f + 0.3f * std::sin(x / 41.0f + y / 67.0f), 0.35f + 0.25f * std::cos(y / 53.0f - x / 89.0f),
                    0.3f + 0.2f * std::sin((x + y) / 61.0f));
    }
  }
  return picture;
}

// The picture sampled in the training pattern of `kind` and gamma-encoded (power 1/2.2), as
// PrepareNeuralEngineCfa hands a mosaic to the engine.
inline cv::Mat TrainingMosaic(const cv::Mat& picture, RawCfaKind kind) {
  const RawCfaPattern pattern = FalderaTrainingPattern(kind);
  cv::Mat mosaic(picture.size(), CV_32FC1);
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      mosaic.at<float>(y, x) = std::pow(picture.at<cv::Vec3f>(y, x)[RgbColorAt(pattern, y, x)], 1.0f / 2.2f);
    }
  }
  return mosaic;
}

struct EdgeErrors {
  double worst_edge_line = 0.0;  // mean absolute error of the worst row or column within the band
  double interior = 0.0;         // mean absolute error more than two bands from every edge
};

// `rgb`: linear CV_32FC3 output whose pixel (y, x) is picture pixel (y, x), at least the picture's size.
// The band is the rows and columns within `band` pixels of an edge.
inline EdgeErrors ErrorsAlongTheEdges(const cv::Mat& rgb, const cv::Mat& picture, int band) {
  cv::Mat error;
  cv::absdiff(rgb(cv::Rect(cv::Point(0, 0), picture.size())), picture, error);
  error = error.reshape(1, picture.rows);  // three values per pixel
  EdgeErrors errors;
  const int side = picture.rows;
  for (int d = 0; d < band; ++d) {
    for (const int line : {d, side - 1 - d}) {
      errors.worst_edge_line = std::max(
          {errors.worst_edge_line, cv::mean(error.row(line))[0], cv::mean(error.colRange(3 * line, 3 * line + 3))[0]});
    }
  }
  errors.interior = cv::mean(error(cv::Rect(6 * band, 2 * band, 3 * (side - 4 * band), side - 4 * band)))[0];
  return errors;
}

}  // namespace varnix::test
