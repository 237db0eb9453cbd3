// TIFF by OpenCV, then exiv2 adds the EXIF and the profile: the camera's tags in the image's own
// directory, the exposure's in an EXIF directory, the profile as tag 34675.
#include <exiv2/exiv2.hpp>
#include <opencv2/imgcodecs.hpp>

#include <stdexcept>

#include "tools/develop/picture_metadata.h"
#include "tools/develop/raster_encoders.h"

namespace varnix::develop {

std::vector<uint8_t> EncodeTiff(const cv::Mat& bgr16, const ShotMetadata& shot) {
  CV_Assert(bgr16.type() == CV_16UC3);
  std::vector<uint8_t> plain;
  if (!cv::imencode(".tif", bgr16, plain)) throw std::runtime_error("TIFF: OpenCV could not encode the image");
  const Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(plain.data(), static_cast<long>(plain.size()));
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  for (const Exiv2::Exifdatum& datum : ShotExif(shot)) exif[datum.key()].setValue(&datum.value());
  const std::vector<uint8_t> icc = SrgbIccProfile();
  Exiv2::DataBuf profile(icc.data(), static_cast<long>(icc.size()));
  image->setIccProfile(profile);
  image->writeMetadata();

  Exiv2::BasicIo& io = image->io();
  std::vector<uint8_t> bytes(io.size());
  io.seek(0, Exiv2::BasicIo::beg);
  if (io.read(bytes.data(), static_cast<long>(bytes.size())) != static_cast<long>(bytes.size())) {
    throw std::runtime_error("TIFF: exiv2 lost the file it wrote");
  }
  return bytes;
}

}  // namespace varnix::develop
