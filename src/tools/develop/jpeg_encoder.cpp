// JPEG through libjpeg-turbo: the EXIF segment right after the start of image, then the profile.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <jpeglib.h>

#include "tools/develop/picture_metadata.h"
#include "tools/develop/raster_encoders.h"

namespace varnix::develop {
namespace {

// The two-byte length field counts its own two bytes, so the payload holds at most 65535 - 2 =
// 65533 bytes.
constexpr size_t kLargestMarker = 65533;  // a segment's length field counts itself

struct JpegErrors {
  // libjpeg is given only a pointer to this member, and Fail casts it back to the whole struct, so
  // the member must stay first.
  jpeg_error_mgr manager;  // first: libjpeg sees only this part
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
};

// Replaces libjpeg's default exit, which would end the process: it formats the message into the
// struct and jumps back to the setjmp in Compress.
[[noreturn]] void Fail(j_common_ptr jpeg) {
  auto* errors = reinterpret_cast<JpegErrors*>(jpeg->err);
  errors->manager.format_message(jpeg, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings are dropped instead of being written to stderr.
void IgnoreWarning(j_common_ptr) {}

// libjpeg reports errors by a long jump back here: nothing on the way may need destroying.
bool Compress(jpeg_compress_struct& jpeg, std::jmp_buf& jump, const cv::Mat& bgr8, int quality,
              const std::vector<uint8_t>& app1, const std::vector<uint8_t>& icc, unsigned char** buffer,
              unsigned long* size) {
  // setjmp returns nonzero when Fail jumps back; the caller then destroys the struct either way.
  if (setjmp(jump)) return false;
  jpeg_create_compress(&jpeg);
  jpeg_mem_dest(&jpeg, buffer, size);
  jpeg.image_width = static_cast<JDIMENSION>(bgr8.cols);
  jpeg.image_height = static_cast<JDIMENSION>(bgr8.rows);
  jpeg.input_components = 3;
  jpeg.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&jpeg);
  jpeg_set_quality(&jpeg, quality, TRUE);
  jpeg.write_JFIF_header = FALSE;  // an EXIF file starts with its APP1 segment
  jpeg_start_compress(&jpeg, TRUE);
  jpeg_write_marker(&jpeg, JPEG_APP0 + 1, app1.data(), static_cast<unsigned int>(app1.size()));
  jpeg_write_icc_profile(&jpeg, icc.data(), static_cast<unsigned int>(icc.size()));
  while (jpeg.next_scanline < jpeg.image_height) {
    // libjpeg's row type is non-const, though compression only reads it; rows are passed one at a
    // time, so a strided Mat works too.
    JSAMPROW row = const_cast<JSAMPROW>(bgr8.ptr<JSAMPLE>(static_cast<int>(jpeg.next_scanline)));
    jpeg_write_scanlines(&jpeg, &row, 1);
  }
  jpeg_finish_compress(&jpeg);
  return true;
}

}  // namespace

std::vector<uint8_t> EncodeJpeg(const cv::Mat& bgr16, int quality, const ShotMetadata& shot) {
  CV_Assert(bgr16.type() == CV_16UC3 && quality >= 1 && quality <= 100);
  cv::Mat bgr8;
  // 1/257 maps 65535 exactly to 255, because 65535 = 255 x 257, and rounds the values in between.
  bgr16.convertTo(bgr8, CV_8U, 1.0 / 257.0);
  // The EXIF standard opens the APP1 payload with 'Exif' and two zero bytes, followed by the
  // TIFF-structured block.
  std::vector<uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
  const std::vector<uint8_t> exif = ExifBlock(shot);
  app1.insert(app1.end(), exif.begin(), exif.end());
  if (app1.size() > kLargestMarker) throw std::runtime_error("JPEG: the EXIF is too large for its segment");
  const std::vector<uint8_t> icc = SrgbIccProfile();

  jpeg_compress_struct jpeg{};
  JpegErrors errors{};
  // The error manager is in place before Compress runs, so errors from jpeg_create_compress onward
  // reach Fail.
  jpeg.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = &Fail;
  errors.manager.output_message = &IgnoreWarning;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool written = Compress(jpeg, errors.jump, bgr8, quality, app1, icc, &buffer, &size);
  // Destroyed on both paths, after success or after a jump, before the output buffer is taken
  // over.
  jpeg_destroy_compress(&jpeg);
  // jpeg_mem_dest allocates the output with malloc when given a null buffer, so free releases it;
  // this also covers a partial buffer left by a failure.
  const std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, &std::free);
  if (!written) throw std::runtime_error(std::string("JPEG: ") + errors.message);
  // Copied into the vector while the buffer still lives; owned frees it when the function ends.
  return std::vector<uint8_t>(buffer, buffer + size);
}

}  // namespace varnix::develop
