#include "tools/develop/raw_file.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "tools/develop/develop_error.h"
#include "tools/develop/parallel_rows.h"
#include "tools/develop/tiff_structure.h"

namespace varnix::develop {
namespace {

constexpr int kSubjectDistanceTag = 0x9206;
constexpr int kRationalType = 5;
constexpr int kXTransFilters = 9;

// `name` is the file's path or what stands for it.
[[noreturn]] void Fail(ExitCode code, const std::string& name, const std::string& reason) {
  throw DevelopError(code, name + ": " + reason);
}

// The file's size in bytes.
INT64 CheckReadable(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) Fail(ExitCode::kInputUnreadable, path.string(), "no such file");
  if (!std::filesystem::is_regular_file(status)) Fail(ExitCode::kInputUnreadable, path.string(), "not a regular file");
  if (!std::ifstream(path, std::ios::binary)) Fail(ExitCode::kInputUnreadable, path.string(), "cannot be read");
  const auto size = std::filesystem::file_size(path, error);
  if (error) Fail(ExitCode::kInputUnreadable, path.string(), "cannot be read");
  return static_cast<INT64>(size);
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

// The filter layout LibRaw found on opening the file, refused before anything is decoded when the
// networks cannot demosaic it: no red-green-blue mosaic, or not one of their training layouts moved.
CfaLayout ReadLayout(LibRaw& raw, const std::string& name) {
  const libraw_iparams_t& idata = raw.imgdata.idata;
  if (idata.filters != 0 && idata.filters < 1000 && idata.filters != kXTransFilters) {
    Fail(ExitCode::kNoMosaic, name, "an unsupported colour filter layout");
  }
  if (idata.is_foveon) Fail(ExitCode::kNoMosaic, name, "a Foveon sensor has no colour filter mosaic");
  if (idata.filters == 0) Fail(ExitCode::kNoMosaic, name, "linear raw data (already demosaiced), not a mosaic");
  if (idata.colors != 3 || std::string_view(idata.cdesc).substr(0, 3) != "RGB") {
    Fail(ExitCode::kNoMosaic, name,
         "a " + std::to_string(idata.colors) + "-colour (" + idata.cdesc +
             ") filter mosaic; only red, green and blue mosaics are supported");
  }
  CfaLayout layout;
  layout.period = idata.filters == kXTransFilters ? 6 : 2;
  for (int r = 0; r < layout.period; ++r) {
    for (int c = 0; c < layout.period; ++c) layout.colors[layout.period * r + c] = raw.COLOR(r, c);
  }
  // Bayer filters can describe up to 8 x 2 cells; the mosaic must repeat every two rows and columns.
  bool periodic = true;
  for (int r = 0; r < 16 && periodic; ++r) {
    for (int c = 0; c < 16 && periodic; ++c) periodic = raw.COLOR(r, c) == layout.ColorAt(r, c);
  }
  // Greens side by side, or an X-Trans-sized tile of another arrangement, have the right colours in
  // the right numbers and still no network for them.
  if (!periodic || !FindCfaAlignShift(ToRawCfaPattern(layout))) {
    Fail(ExitCode::kNoMosaic, name, "an unsupported colour filter layout");
  }
  return layout;
}

// LibRaw's whole raw area, margins included, as large as unpack makes it.
void CheckClaimedSize(const libraw_image_sizes_t& sizes, const std::string& name, int64_t max_pixels) {
  const int64_t width = std::max<int64_t>(sizes.raw_width, int64_t{sizes.width} + sizes.left_margin);
  const int64_t height = std::max<int64_t>(sizes.raw_height, int64_t{sizes.height} + sizes.top_margin);
  if (width * height > max_pixels) {
    Fail(ExitCode::kNotRaw, name,
         "a raw image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels, beyond the " +
             std::to_string(max_pixels) + " that can be developed");
  }
}

// Multipliers LibRaw could not make sense of (none, or ratios beyond a float: a damaged colour matrix
// can leave green at 1e-45) mean no white balance; they would turn the mosaic into NaN.
cv::Vec3f WhiteBalance(const libraw_colordata_t& color) {
  const float* m = color.cam_mul[0] > 0.0f && color.cam_mul[1] > 0.0f ? color.cam_mul : color.pre_mul;
  if (!(m[0] > 0.0f && m[1] > 0.0f && m[2] > 0.0f)) return {1.0f, 1.0f, 1.0f};
  const cv::Vec3f ratios(m[0] / m[1], 1.0f, m[2] / m[1]);
  if (!std::isfinite(ratios[0]) || !std::isfinite(ratios[2])) return {1.0f, 1.0f, 1.0f};
  return ratios;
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
void Unpack(LibRaw& raw, const std::string& name, INT64 file_size, const DataError& data_error) {
  const INT64 data_offset = raw.get_internal_data_pointer()->unpacker_data.data_offset;
  if (data_offset >= file_size) {
    Fail(ExitCode::kNotRaw, name,
         "no raw image data: it would start at byte " + std::to_string(data_offset) + " of a " +
             std::to_string(file_size) + "-byte file");
  }
  const int unpacked = raw.unpack();
  if (data_error) Fail(ExitCode::kNotRaw, name, DataErrorText(*data_error));
  if (unpacked != LIBRAW_SUCCESS) {
    Fail(ExitCode::kNotRaw, name, std::string("cannot decode the raw data (") + libraw_strerror(unpacked) + ")");
  }
  if (raw.imgdata.rawdata.raw_image == nullptr) Fail(ExitCode::kNoMosaic, name, "no single-channel mosaic data");
}

// A sensor's noise never leaves every pixel at one value: such data was never recorded (a decoder that
// found nothing to read leaves zeros or all bits set).
void CheckRecorded(const libraw_data_t& data, const std::string& name) {
  const libraw_image_sizes_t& sizes = data.sizes;
  const size_t pitch = sizes.raw_pitch / sizeof(uint16_t);
  const uint16_t* first = data.rawdata.raw_image + sizes.top_margin * pitch + sizes.left_margin;
  for (int y = 0; y < sizes.height; ++y) {
    const uint16_t* row = first + y * pitch;
    if (std::any_of(row, row + sizes.width, [&](uint16_t v) { return v != *first; })) return;
  }
  Fail(ExitCode::kNotRaw, name, "no raw image data: every pixel holds the value " + std::to_string(*first));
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

// A file or bytes in memory as LibRaw's input.
struct RawInput {
  std::string name;  // the file's path or what stands for it
  INT64 size = 0;    // bytes
  ByteReader read;
  std::function<int(LibRaw&)> open;
};

// Everything after the choice of LibRaw's input, the same for a file and for bytes in memory.
RawMosaic Decode(const RawInput& input, int64_t max_pixels) {
  const std::string& name = input.name;
  if (const std::optional<std::string> fault = FindTiffFault(input.read, static_cast<uint64_t>(input.size))) {
    Fail(ExitCode::kNotRaw, name, "a damaged file: " + *fault);
  }
  auto raw = std::make_unique<LibRaw>();
  float focus_distance = 0.0f;
  raw->set_exifparser_handler(&ReadSubjectDistance, &focus_distance);
  DataError data_error;
  raw->set_dataerror_handler(&NoteDataError, &data_error);
  raw->set_memerror_handler(&IgnoreMemoryError, nullptr);
  // Eight bytes per pixel: LibRaw's largest image buffer (four 16-bit channels) for the most pixels.
  constexpr int64_t kMiB = int64_t{1} << 20;
  raw->imgdata.params.max_raw_memory_mb = static_cast<unsigned>((max_pixels * 8 + kMiB - 1) / kMiB);
  // The input could be read: LibRaw's input errors here mean it ran past the end of an input that is
  // not laid out as it expected.
  if (input.open(*raw) != LIBRAW_SUCCESS) Fail(ExitCode::kNotRaw, name, "not a camera raw file LibRaw knows");
  RawMosaic mosaic;
  mosaic.layout = ReadLayout(*raw, name);
  CheckClaimedSize(raw->imgdata.sizes, name, max_pixels);
  Unpack(*raw, name, input.size, data_error);

  const libraw_data_t& data = raw->imgdata;
  const libraw_colordata_t& color = data.color;
  const libraw_image_sizes_t& sizes = data.sizes;
  if (sizes.width < 1 || sizes.height < 1) Fail(ExitCode::kNotRaw, name, "an empty image");
  CheckRecorded(data, name);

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
      if (!(range > 0.0f)) Fail(ExitCode::kNotRaw, name, "the white level does not lie above the black level");
      scale[r][c] = mosaic.white_balance[cfa_color == 3 ? 1 : cfa_color] / range;
      black_sum += black[r][c];
    }
  }
  mosaic.black_level = black_sum / (period * period);

  mosaic.cfa.create(sizes.height, sizes.width, CV_32FC1);
  const uint16_t* source = data.rawdata.raw_image;
  const size_t pitch = sizes.raw_pitch / sizeof(uint16_t);
  const float white = mosaic.white_level;
  ParallelRows(sizes.height, [&](const cv::Range& rows) {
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
  const INT64 size = CheckReadable(path);
  std::ifstream file(path, std::ios::binary);
  const ByteReader read = [&](uint64_t offset, uint8_t* out, size_t n) {
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(file.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n)));
  };
  return Decode({path.string(), size, read, [&](LibRaw& raw) { return raw.open_file(path.c_str()); }}, kMaxRawPixels);
}

RawMosaic ReadRawBytes(std::span<const uint8_t> bytes, const std::string& name, int64_t max_pixels) {
  const ByteReader read = [&](uint64_t offset, uint8_t* out, size_t n) {
    if (offset > bytes.size() || n > bytes.size() - offset) return false;
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), n, out);
    return true;
  };
  // LibRaw only reads the buffer.
  void* const buffer = const_cast<uint8_t*>(bytes.data());
  return Decode({name, static_cast<INT64>(bytes.size()), read,
                 [&](LibRaw& raw) { return raw.open_buffer(buffer, bytes.size()); }},
                max_pixels);
}

RawCfaPattern ToRawCfaPattern(const CfaLayout& layout) {
  RawCfaPattern pattern;
  pattern.kind = layout.period == 6 ? RawCfaKind::XTrans : RawCfaKind::Bayer;
  int* raw = pattern.kind == RawCfaKind::XTrans ? pattern.xtrans.raw_color : pattern.bayer.raw_color;
  int* rgb = pattern.kind == RawCfaKind::XTrans ? pattern.xtrans.rgb_color : pattern.bayer.rgb_color;
  for (int i = 0; i < layout.period * layout.period; ++i) {
    raw[i] = layout.colors[i];
    rgb[i] = layout.colors[i] == 3 ? 1 : layout.colors[i];
  }
  return pattern;
}

}  // namespace varnix::develop
