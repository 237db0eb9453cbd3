// Fixture program: records a linear RGB scene through a lens of the lensfun database, the way the lens
// itself would (its distortion, lateral chromatic aberration and vignetting, from lensfun's own
// modifier in reverse), for the raw sample generator (scripts/make_raw_samples.py).
//
//   raw_sample_lens CAMERA_MAKER CAMERA_MODEL LENS_MAKER LENS_MODEL FOCAL APERTURE DISTANCE WIDTH HEIGHT IN OUT
//
// IN and OUT hold WIDTH x HEIGHT pixels of three little-endian 32-bit floats (red, green, blue), row
// after row. Prints the camera's crop factor.
#include <lensfun.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "edit/runtime/lens/lens_calibration_resolver.h"

namespace {

cv::Mat ReadScene(const char* path, int width, int height) {
  cv::Mat scene(height, width, CV_32FC3);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(scene.data), static_cast<std::streamsize>(scene.total() * scene.elemSize()));
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return scene;
}

void WriteScene(const char* path, const cv::Mat& scene) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(scene.data), static_cast<std::streamsize>(scene.total() * scene.elemSize()));
  if (!out) throw std::runtime_error(std::string("cannot write ") + path);
}

// Magnification of the green channel at the image centre: this lensfun scales its distortion so that
// the radius of half the shorter side stays put, where a lens (and the newer library the correction
// follows) keeps the centre's scale, the real focal length's.
float CentreMagnification(lfModifier* modifier, int width, int height) {
  const float cx = (width - 1) * 0.5f;
  const float cy = (height - 1) * 0.5f;
  float left[6];
  float right[6];
  lf_modifier_apply_subpixel_geometry_distortion(modifier, cx - 8.0f, cy, 1, 1, left);
  lf_modifier_apply_subpixel_geometry_distortion(modifier, cx + 8.0f, cy, 1, 1, right);
  return (right[2] - left[2]) / 16.0f;
}

// Each recorded pixel takes its three colours from the ideal scene at the positions lensfun gives
// (Lanczos resampling), then the lens's vignetting darkens it.
cv::Mat Record(const cv::Mat& scene, const lfLens* lens, float crop, float focal, float aperture, float distance) {
  const int width = scene.cols;
  const int height = scene.rows;
  lfModifier* modifier = lf_modifier_new(lens, crop, width, height);
  lf_modifier_initialize(modifier, lens, LF_PF_F32, focal, aperture, distance, 1.0f, lens->Type,
                         LF_MODIFY_DISTORTION | LF_MODIFY_TCA | LF_MODIFY_VIGNETTING, true);
  const float magnification = CentreMagnification(modifier, width, height);
  const float centre[2] = {(width - 1) * 0.5f, (height - 1) * 0.5f};
  std::vector<cv::Mat> maps(6);
  for (cv::Mat& map : maps) map.create(height, width, CV_32FC1);
  std::vector<float> coords(static_cast<size_t>(width) * 6);
  for (int y = 0; y < height; ++y) {
    lf_modifier_apply_subpixel_geometry_distortion(modifier, 0.0f, static_cast<float>(y), width, 1, coords.data());
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < 6; ++k) {
        const float c = centre[k % 2];
        maps[k].at<float>(y, x) = c + (coords[static_cast<size_t>(x) * 6 + k] - c) / magnification;
      }
    }
  }
  std::vector<cv::Mat> planes;
  cv::split(scene, planes);
  std::vector<cv::Mat> recorded(3);
  for (int c = 0; c < 3; ++c) {
    cv::remap(planes[c], recorded[c], maps[2 * c], maps[2 * c + 1], cv::INTER_LANCZOS4, cv::BORDER_REFLECT_101);
  }
  cv::Mat image;
  cv::merge(recorded, image);
  lf_modifier_apply_color_modification(modifier, image.data, 0.0f, 0.0f, width, height, LF_CR_3(RED, GREEN, BLUE),
                                       width * 12);
  lf_modifier_destroy(modifier);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 12) {
    std::fprintf(stderr,
                 "usage: raw_sample_lens CAMERA_MAKER CAMERA_MODEL LENS_MAKER LENS_MODEL FOCAL APERTURE DISTANCE "
                 "WIDTH HEIGHT IN OUT\n");
    return 2;
  }
  try {
    const int width = std::stoi(argv[8]);
    const int height = std::stoi(argv[9]);
    lfDatabase* db = lf_db_new();
    if (!lf_db_load_directory(db, varnix::LensCalibrationResolver::DefaultDatabasePath().c_str())) {
      throw std::runtime_error("cannot load the lensfun database");
    }
    const lfCamera** cameras = lf_db_find_cameras_ext(db, argv[1], argv[2], 0);
    if (cameras == nullptr || cameras[0] == nullptr)
      throw std::runtime_error(std::string("camera not found: ") + argv[2]);
    const float crop = cameras[0]->CropFactor;
    const lfLens** lenses = lf_db_find_lenses_hd(db, cameras[0], argv[3], argv[4], 0);
    if (lenses == nullptr || lenses[0] == nullptr) throw std::runtime_error(std::string("lens not found: ") + argv[4]);
    const cv::Mat recorded = Record(ReadScene(argv[10], width, height), lenses[0], crop, std::stof(argv[5]),
                                    std::stof(argv[6]), std::stof(argv[7]));
    lf_free(lenses);
    lf_free(cameras);
    lf_db_destroy(db);
    WriteScene(argv[11], recorded);
    std::printf("%g\n", crop);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "raw_sample_lens: %s\n", e.what());
    return 1;
  }
}
