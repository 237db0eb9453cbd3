/*
 * Reads the EXIF data and any embedded ICC profile back from a written picture with exiv2. It then
 * checks with lcms2 that a profile is an RGB display profile whose colorants and green tone curve
 * match sRGB.
 */
#include "tools/develop/picture_metadata_probe.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <exiv2/exiv2.hpp>

#include <cmath>
#include <memory>

namespace varnix::develop::test {

PictureMetadata ReadPictureMetadata(const std::filesystem::path& path) {
  const Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path.string());
  image->readMetadata();
  PictureMetadata found;
  found.exif = image->exifData();
  if (image->iccProfileDefined()) {
    const Exiv2::DataBuf* profile = image->iccProfile();
    // The bytes are copied into a vector so the result does not depend on the exiv2 image, which
    // is released when the function returns.
    found.icc_profile.assign(profile->pData_, profile->pData_ + profile->size_);
  }
  return found;
}

std::string ExifText(const Exiv2::ExifData& exif, const std::string& key) {
  const auto datum = exif.findKey(Exiv2::ExifKey(key));
  return datum == exif.end() ? "" : datum->toString();
}

void ExpectSrgbProfile(const std::vector<uint8_t>& icc_profile, const std::string& context) {
  // A unique_ptr with cmsCloseProfile as its deleter closes the profile on every return path,
  // including the early returns of failed ASSERTs.
  const std::unique_ptr<void, decltype(&cmsCloseProfile)> profile(
      cmsOpenProfileFromMem(icc_profile.data(), static_cast<cmsUInt32Number>(icc_profile.size())), &cmsCloseProfile);
  ASSERT_NE(profile, nullptr) << context << ": no ICC profile lcms2 can read";
  EXPECT_EQ(cmsGetColorSpace(profile.get()), cmsSigRgbData) << context;
  EXPECT_EQ(cmsGetDeviceClass(profile.get()), cmsSigDisplayClass) << context;
  // sRGB's primaries, Bradford-adapted to D50.
  const struct {
    cmsTagSignature tag;
    cmsCIEXYZ xyz;
  } colorants[] = {{cmsSigRedColorantTag, {0.4361, 0.2225, 0.0139}},
                   {cmsSigGreenColorantTag, {0.3851, 0.7169, 0.0971}},
                   {cmsSigBlueColorantTag, {0.1431, 0.0606, 0.7141}}};
  for (const auto& colorant : colorants) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile.get(), colorant.tag));
    ASSERT_NE(xyz, nullptr) << context;
    EXPECT_NEAR(xyz->X, colorant.xyz.X, 1e-3) << context;
    EXPECT_NEAR(xyz->Y, colorant.xyz.Y, 1e-3) << context;
    EXPECT_NEAR(xyz->Z, colorant.xyz.Z, 1e-3) << context;
  }
  const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile.get(), cmsSigGreenTRCTag));
  ASSERT_NE(curve, nullptr) << context;
  for (const float encoded : {0.02f, 0.5f, 0.9f}) {
    // This is the sRGB decoding formula: linear below 0.04045 and a 2.4 power above it. For
    // example, 0.02 gives 0.02 / 12.92 ≈ 0.00155, and 0.5 gives (0.555 / 1.055)^2.4 ≈ 0.214.
    const double linear = encoded <= 0.04045f ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
    EXPECT_NEAR(cmsEvalToneCurveFloat(curve, encoded), linear, 1e-4) << context << " at " << encoded;
  }
}

}  // namespace varnix::develop::test
