// PNG through libpng itself: OpenCV's encoder has no way to add the iCCP and eXIf chunks.
#include <png.h>
#include <zlib.h>

#include <bit>
#include <new>
#include <stdexcept>
#include <string>

#include "tools/develop/picture_metadata.h"
#include "tools/develop/raster_encoders.h"

namespace varnix::develop {
namespace {

struct PngOutput {
  std::vector<uint8_t> bytes;
  std::string error;
};

void Append(png_structp png, png_bytep data, size_t length) {
  auto* output = static_cast<PngOutput*>(png_get_io_ptr(png));
  bool appended = true;
  try {
    output->bytes.insert(output->bytes.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    appended = false;
  }
  if (!appended) png_error(png, "out of memory");
}

void NoFlush(png_structp) {}

[[noreturn]] void Fail(png_structp png, png_const_charp message) {
  static_cast<PngOutput*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

void IgnoreWarning(png_structp, png_const_charp) {}

// libpng reports errors by a long jump back here: nothing on the way may need destroying.
bool Write(png_structp png, png_infop info, const cv::Mat& bgr16, const std::vector<uint8_t>& icc,
           std::vector<uint8_t>& exif) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(bgr16.cols), static_cast<png_uint_32>(bgr16.rows), 16,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_iCCP(png, info, "sRGB", PNG_COMPRESSION_TYPE_BASE, icc.data(), static_cast<png_uint_32>(icc.size()));
  png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
  // Speed over size (one filter, zlib's fastest run-length mode): the low bits of a 16-bit
  // photograph are noise that no setting compresses much.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_compression_strategy(png, Z_RLE);
  png_write_info(png, info);
  png_set_bgr(png);
  if constexpr (std::endian::native == std::endian::little) png_set_swap(png);
  for (int y = 0; y < bgr16.rows; ++y) png_write_row(png, bgr16.ptr<png_byte>(y));
  png_write_end(png, nullptr);  // everything of `info` went before the pixels
  return true;
}

}  // namespace

std::vector<uint8_t> EncodePng(const cv::Mat& bgr16, const ShotMetadata& shot) {
  CV_Assert(bgr16.type() == CV_16UC3);
  const std::vector<uint8_t> icc = SrgbIccProfile();
  std::vector<uint8_t> exif = ExifBlock(shot);
  PngOutput output;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &output, &Fail, &IgnoreWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    throw std::bad_alloc();
  }
  png_set_write_fn(png, &output, &Append, &NoFlush);
  const bool written = Write(png, info, bgr16, icc, exif);
  png_destroy_write_struct(&png, &info);
  if (!written) throw std::runtime_error("PNG: " + output.error);
  return std::move(output.bytes);
}

}  // namespace varnix::develop
