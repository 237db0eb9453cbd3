// Names far beyond any a camera writes never reach lensfun, whose lens matcher would take hours over
// a million bytes: the lookups below must finish within this program's ctest time limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "edit/runtime/lens/lens_calibration_resolver.h"
#include "log/log.h"

namespace varnix::lens {
namespace {

const std::filesystem::path kAcmeDb = std::filesystem::path(VARNIX_LENS_TEST_DATA) / "acme_db";

std::vector<std::string>& Warnings() {
  static std::vector<std::string> warnings;
  return warnings;
}

void KeepWarning(const log::Record& record) {
  if (record.level == log::Level::Warn && record.category == log::Category::Lens) {
    Warnings().emplace_back(record.message);
  }
}

// `text` repeated to exactly `bytes` bytes.
std::string Repeated(const std::string& text, size_t bytes) {
  std::string name;
  while (name.size() < bytes) name += text;
  name.resize(bytes);
  return name;
}

TEST(LensNameBoundTest, NamesLongerThanAnyCameraWritesAreNotLookedUp) {
  const std::string zoom = "Acme 24-105mm f/4";
  const std::string million = Repeated(zoom + " ", 1000000);
  struct Case {
    std::string camera_model;
    std::string lens_maker;
    std::string lens_model;
    std::string found;    // the profile's lens model
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"Acme D100", "", zoom + std::string(255 - zoom.size(), ' '), zoom, ""},  // 255 bytes: looked up
      {"Acme D100", "", million, "<none>",
       "the shot's lens model name is 1000000 bytes long, longer than any camera writes: not looked up"},
      {"Acme D100", "", Repeated(zoom + " ", 256), "<none>",
       "the shot's lens model name is 256 bytes long, longer than any camera writes: not looked up"},
      {"Acme D100", million, zoom, zoom,
       "the shot's lens maker name is 1000000 bytes long, longer than any camera writes: not looked up"},
      {"Acme Pocket", "", "", "Pocket lens", ""},  // a fixed lens, found through the camera
      {million, "", "", "<none>",
       "the shot's camera model name is 1000000 bytes long, longer than any camera writes: not looked up"},
  };
  log::SetHandler(&KeepWarning);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    Warnings().clear();
    LensInputMeta meta;
    meta.camera_maker = "Acme";
    meta.camera_model = c.camera_model;
    meta.lens_maker = c.lens_maker;
    meta.lens_model = c.lens_model;
    meta.focal_length = c.found == "Pocket lens" ? 6.0f : 50.0f;
    const auto profile = LensCalibrationResolver::ShotLensProfile(meta, kAcmeDb);
    EXPECT_EQ(profile ? profile->model : "<none>", c.found);
    EXPECT_EQ(Warnings(), c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
  log::SetHandler(nullptr);
}

}  // namespace
}  // namespace varnix::lens
