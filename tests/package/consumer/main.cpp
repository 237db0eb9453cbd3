// A program of another project, built against the installed varnix package: it logs through
// Chronicle, loads both installed networks with Faldera and finds a lens in the installed lens database
// with Optiline. usage: varnix_consumer <install prefix>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "edit/runtime/lens/lens_calibration_resolver.h"
#include "faldera/faldera_model_cache.h"
#include "log/log.h"

// The libraries' internal headers are not installed.
// clang-format off
#if __has_include("edit/runtime/lens/lens_database.h") || __has_include("edit/runtime/lens/lensfun_adapter.h") || \
    __has_include("opencl/programs/opencl_source_paths.h") || __has_include("diag/preview/intern_table.h") || \
    __has_include("tensorel/nchw_checks.h") || __has_include("gpu_host/block_runner.h") || \
    __has_include("platform/paths.h")
#error an internal header is reachable from the installed tree
#endif
// clang-format on

namespace {

// Failures are counted instead of aborting, so every check runs and reports before `main` picks
// the exit code.
int failures = 0;

void Expect(bool condition, const std::string& what) {
  if (!condition) {
    std::fprintf(stderr, "varnix_consumer: %s\n", what.c_str());
    ++failures;
  }
}

// Written by `Capture` while the test handler is installed, and read by the check that follows.
std::string last_message;

void Capture(const varnix::log::Record& record) {
  // Produces "category: message", for example "varnix.app: ready".
  last_message = std::string(varnix::log::CategoryName(record.category)) + ": " + std::string(record.message);
}

void LogThroughChronicle() {
  varnix::log::SetHandler(&Capture);
  {
    varnix::log::Message message(varnix::log::Level::Info, varnix::log::Category::App, __FILE__, __LINE__, __func__);
    message.stream() << "ready";
  }
  // Removes the test handler so `Capture` is not called after this check.
  varnix::log::SetHandler(nullptr);
  Expect(last_message == "varnix.app: ready", "Chronicle handed over \"" + last_message + "\"");
}

void LoadInstalledNetworks(const std::filesystem::path& prefix) {
  varnix::FalderaLoadOptions options;
  // Networks are read from `bin/config/models` under the install prefix.
  options.model_dir = prefix / "bin" / "config" / "models";
  varnix::FalderaModelCache& cache = varnix::FalderaModelCache::Instance();
  for (const varnix::FalderaVariant variant : {varnix::FalderaVariant::Bayer, varnix::FalderaVariant::XTrans}) {
    // `LastError` is added to the report, so a failure shows the cache's own reason.
    Expect(cache.EnsureLoaded(variant, options), "Faldera did not load an installed network: " + cache.LastError());
  }
  // A positive byte count shows the cache actually holds weights after loading.
  Expect(cache.ResidentWeightBytes() > 0, "Faldera holds no weights");
}

void FindLens(const std::filesystem::path& prefix) {
  varnix::LensInputMeta meta;
  meta.camera_maker = "Nikon Corporation";
  meta.camera_model = "Nikon D750";
  meta.lens_model = "AF-S Zoom-Nikkor 24-70mm f/2.8G ED";
  meta.focal_length = 35.0f;
  // The lens database is read from `bin/lens_calib` under the prefix.
  const std::optional<varnix::LensProfileName> profile =
      varnix::LensCalibrationResolver::ShotLensProfile(meta, prefix / "bin" / "lens_calib");
  // The expected profile name adds the maker to the lens model given in the metadata.
  Expect(profile && profile->model == "Nikon AF-S Zoom-Nikkor 24-70mm f/2.8G ED",
         "Optiline found " + (profile ? "\"" + profile->model + "\"" : std::string("no lens")));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: varnix_consumer <install prefix>\n");
    // Exit code 2 means wrong usage, 1 means at least one check failed, and 0 means all passed.
    return 2;
  }
  const std::filesystem::path prefix = argv[1];
  LogThroughChronicle();
  LoadInstalledNetworks(prefix);
  FindLens(prefix);
  if (failures == 0) std::printf("varnix_consumer: Chronicle, Faldera and Optiline work from %s\n", argv[1]);
  return failures == 0 ? 0 : 1;
}
