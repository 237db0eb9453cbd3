#include "tools/develop/raw_file.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "tools/develop/develop_error.h"

namespace varnix::develop {
namespace {

constexpr int kSubjectDistanceTag = 0x9206;
constexpr int kRationalType = 5;
constexpr int kXTransFilters = 9;

[[noreturn]] void Fail(ExitCode code, const std::filesystem::path& path, const std::string& reason) {
  throw DevelopError(code, path.string() + ": " + reason);
}

void CheckReadable(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) Fail(ExitCode::kInputUnreadable, path, "no such file");
  if (!std::filesystem::is_regular_file(status)) Fail(ExitCode::kInputUnreadable, path, "not a regular file");
  if (!std::ifstream(path, std::ios::binary)) Fail(ExitCode::kInputUnreadable, path, "cannot be read");
}

// EXIF SubjectDistance (metres) is not among LibRaw's parsed fields; its tag callback sees it, from
// the EXIF directory or (DNG) the main one.
void ReadSubjectDistance(void* context, int tag, int type, int count, unsigned order, void* stream, INT64) {
  if ((tag & 0xffff) != kSubjectDistanceTag || type != kRationalType || count != 1) return;
  uint8_t bytes[8];
  if (static_cast<LibRaw_abstract_datastream*>(stream)->read(bytes, 1, 8) != 8) return;
  const auto word = [&](int at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int shift = order == 0x4949 ? 8 * i : 8 * (3 - i);
      v |= static_cast<uint32_t>(bytes[at + i]) << shift;
    }
    return v;
  };
  const uint32_t numerator = word(0);
  const uint32_t denominator = word(4);
  // 0xFFFFFFFF/1 means infinity; 0 means unknown.
  if (denominator == 0 || numerator == 0xffffffffu) return;
  *static_cast<float*>(context) = static_cast<float>(numerator) / static_cast<float>(denominator);
}

// LibRaw's decoders report the first fault of the raw data here (instead of a line on standard error):
// the byte where the data went wrong, or -1 for the end of the file.
using DataError = std::optional<int>;

void NoteDataError(void* context, const char* /*file*/, const int offset) {
  *static_cast<DataError*>(context) = offset;
}

// LibRaw throws after this; unpack's return code says what failed.
void IgnoreMemoryError(void* /*context*/, const char* /*file*/, const char* /*where*/) {}

std::string DataErrorText(int offset) {
  if (offset < 0) return "damaged raw data: the file ends before the image data does";
  return "damaged raw data at byte " + std::to_string(offset);
}

CfaLayout ReadLayout(LibRaw& raw, const std::filesystem::path& path) {
  const libraw_iparams_t& idata = raw.imgdata.idata;
  if (idata.is_foveon) Fail(ExitCode::kNoMosaic, path, "a Foveon sensor has no colour filter mosaic");
  if (idata.filters == 0) Fail(ExitCode::kNoMosaic, path, "linear raw data (already demosaiced), not a mosaic");
  if (idata.colors != 3 || std::string_view(idata.cdesc).substr(0, 3) != "RGB") {
    Fail(ExitCode::kNoMosaic, path, "a " + std::to_string(idata.colors) + "-colour (" + idata.cdesc +
                                        ") filter mosaic; only red, green and blue mosaics are supported");
  }
  if (raw.imgdata.rawdata.raw_image == nullptr) Fail(ExitCode::kNoMosaic, path, "no single-channel mosaic data");
  CfaLayout layout;
  layout.period = idata.filters == kXTransFilters ? 6 : 2;
  int counts[3] = {};
  for (int r = 0; r < layout.period; ++r) {
    for (int c = 0; c < layout.period; ++c) {
      const int color = raw.COLOR(r, c);
      layout.colors[layout.period * r + c] = color;
      ++counts[color == 3 ? 1 : std::clamp(color, 0, 2)];
    }
  }
  // Bayer filters can describe up to 8 x 2 cells; the mosaic must repeat every two rows and columns.
  bool periodic = true;
  for (int r = 0; r < 16 && periodic; ++r) {
    for (int c = 0; c < 16 && periodic; ++c) periodic = raw.COLOR(r, c) == layout.ColorAt(r, c);
  }
  const int cells = layout.period * layout.period;
  const bool balanced = layout.period == 2 ? counts[0] == 1 && counts[1] == 2 && counts[2] == 1
                                           : counts[0] == cells * 2 / 9 && counts[2] == cells * 2 / 9;
  if (!periodic || !balanced) {
    Fail(ExitCode::kNoMosaic, path, "an unsupported colour filter layout");
  }
  return layout;
}

cv::Vec3f WhiteBalance(const libraw_colordata_t& color) {
  const float* m = color.cam_mul[0] > 0.0f && color.cam_mul[1] > 0.0f ? color.cam_mul : color.pre_mul;
  if (!(m[0] > 0.0f && m[1] > 0.0f && m[2] > 0.0f)) return {1.0f, 1.0f, 1.0f};
  return {m[0] / m[1], 1.0f, m[2] / m[1]};
}

ShotMetadata ReadShot(const libraw_data_t& data, float focus_distance) {
  ShotMetadata shot;
  shot.camera_maker = data.idata.make;
  shot.camera_model = data.idata.model;
  shot.lens_maker = data.lens.LensMake;
  shot.lens_model = data.lens.Lens;
  if (shot.lens_model.empty()) shot.lens_model = data.lens.makernotes.Lens;
  shot.focal_length = data.other.focal_len;
  shot.aperture = data.other.aperture;
  shot.focus_distance = focus_distance;
  shot.exposure_time = data.other.shutter;
  shot.iso = data.other.iso_speed;
  shot.timestamp = data.other.timestamp;
  return shot;
}

// Decodes the raw data, refusing data that is missing or that LibRaw could not fully read: such files
// would otherwise develop into a black or white picture.
void Unpack(LibRaw& raw, const std::filesystem::path& path, const DataError& data_error) {
  std::error_code error;
  const auto file_size = static_cast<INT64>(std::filesystem::file_size(path, error));
  const INT64 data_offset = raw.get_internal_data_pointer()->unpacker_data.data_offset;
  if (!error && data_offset >= file_size) {
    Fail(ExitCode::kNotRaw, path, "no raw image data: it would start at byte " + std::to_string(data_offset) + " of a " +
                                      std::to_string(file_size) + "-byte file");
  }
  const int unpacked = raw.unpack();
  if (data_error) Fail(ExitCode::kNotRaw, path, DataErrorText(*data_error));
  if (unpacked != LIBRAW_SUCCESS) {
    Fail(ExitCode::kNotRaw, path, std::string("cannot decode the raw data (") + libraw_strerror(unpacked) + ")");
  }
}

// A sensor's noise never leaves every pixel at one value: such data was never recorded (a decoder that
// found nothing to read leaves zeros or all bits set).
void CheckRecorded(const libraw_data_t& data, const std::filesystem::path& path) {
  const libraw_image_sizes_t& sizes = data.sizes;
  const size_t pitch = sizes.raw_pitch / sizeof(uint16_t);
  const uint16_t* first = data.rawdata.raw_image + sizes.top_margin * pitch + sizes.left_margin;
  for (int y = 0; y < sizes.height; ++y) {
    const uint16_t* row = first + y * pitch;
    if (std::any_of(row, row + sizes.width, [&](uint16_t v) { return v != *first; })) return;
  }
  Fail(ExitCode::kNotRaw, path, "no raw image data: every pixel holds the value " + std::to_string(*first));
}

// Black level of the pixel at visible (row, col) of colour `color`.
float BlackAt(const libraw_colordata_t& color, int row, int col, int cfa_color) {
  float black = static_cast<float>(color.black + color.cblack[cfa_color]);
  const unsigned rows = color.cblack[4];
  const unsigned cols = color.cblack[5];
  if (rows > 0 && cols > 0 && rows * cols <= LIBRAW_CBLACK_SIZE - 6) {
    black += static_cast<float>(color.cblack[6 + (row % rows) * cols + col % cols]);
  }
  return black;
}

}  // namespace

std::string CfaLayout::Describe() const {
  static constexpr char kLetters[] = "RGBG";
  std::string text;
  for (int r = 0; r < period; ++r) {
    if (r > 0 && period == 6) text += '/';
    for (int c = 0; c < period; ++c) text += kLetters[ColorAt(r, c) & 3];
  }
  return text;
}

RawMosaic ReadRawFile(const std::filesystem::path& path) {
  CheckReadable(path);
  auto raw = std::make_unique<LibRaw>();
  float focus_distance = 0.0f;
  raw->set_exifparser_handler(&ReadSubjectDistance, &focus_distance);
  DataError data_error;
  raw->set_dataerror_handler(&NoteDataError, &data_error);
  raw->set_memerror_handler(&IgnoreMemoryError, nullptr);
  const int opened = raw->open_file(path.c_str());
  // The file was readable a moment ago: LibRaw's input errors here mean it ran past the end of a
  // file that is not laid out as it expected.
  if (opened != LIBRAW_SUCCESS) Fail(ExitCode::kNotRaw, path, "not a camera raw file LibRaw knows");
  if (raw->imgdata.idata.filters != 0 && raw->imgdata.idata.filters < 1000 &&
      raw->imgdata.idata.filters != kXTransFilters) {
    Fail(ExitCode::kNoMosaic, path, "an unsupported colour filter layout");
  }
  Unpack(*raw, path, data_error);

  RawMosaic mosaic;
  mosaic.layout = ReadLayout(*raw, path);
  const libraw_data_t& data = raw->imgdata;
  const libraw_colordata_t& color = data.color;
  const libraw_image_sizes_t& sizes = data.sizes;
  if (sizes.width < 1 || sizes.height < 1) Fail(ExitCode::kNotRaw, path, "an empty image");
  CheckRecorded(data, path);

  mosaic.white_balance = WhiteBalance(color);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) mosaic.camera_to_srgb(i, j) = color.rgb_cam[i][j];
  }
  mosaic.flip = sizes.flip;
  mosaic.shot = ReadShot(data, focus_distance);
  mosaic.white_level = static_cast<float>(color.maximum);

  // Black and scale per cell of the filter tile (and of the black-level pattern, whose period is at
  // most 4 in LibRaw; the product period of 12 covers both for Bayer and X-Trans alike).
  const CfaLayout& layout = mosaic.layout;
  const int period = 12;
  float black[period][period];
  float scale[period][period];
  float black_sum = 0.0f;
  for (int r = 0; r < period; ++r) {
    for (int c = 0; c < period; ++c) {
      const int cfa_color = layout.ColorAt(r, c);
      black[r][c] = BlackAt(color, r, c, cfa_color);
      const float range = mosaic.white_level - black[r][c];
      if (!(range > 0.0f)) Fail(ExitCode::kNotRaw, path, "the white level does not lie above the black level");
      scale[r][c] = mosaic.white_balance[cfa_color == 3 ? 1 : cfa_color] / range;
      black_sum += black[r][c];
    }
  }
  mosaic.black_level = black_sum / (period * period);

  mosaic.cfa.create(sizes.height, sizes.width, CV_32FC1);
  const uint16_t* source = data.rawdata.raw_image;
  const size_t pitch = sizes.raw_pitch / sizeof(uint16_t);
  const float white = mosaic.white_level;
  cv::parallel_for_(cv::Range(0, sizes.height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const uint16_t* in = source + (y + sizes.top_margin) * pitch + sizes.left_margin;
      float* out = mosaic.cfa.ptr<float>(y);
      const float* row_black = black[y % period];
      const float* row_scale = scale[y % period];
      for (int x = 0; x < sizes.width; ++x) {
        const float v = std::min(static_cast<float>(in[x]), white) - row_black[x % period];
        out[x] = std::clamp(v * row_scale[x % period], 0.0f, 1.0f);
      }
    }
  });
  return mosaic;
}

}  // namespace varnix::develop
