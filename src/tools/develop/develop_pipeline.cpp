/*
 * Runs one raw file through the stages in a fixed order. The network is loaded first, then the
 * demosaic is averaged over the passes, the colour moves from camera to sRGB with the exposure
 * gain, and the lens is optionally corrected. Last come sRGB encoding, download, orientation and
 * file encoding. All device work is queued on one stream, and each stage is wrapped in Timed,
 * which waits on that stream so device work counts in the stage that queued it. The report gathers
 * what each stage found, and the summary text is built before the encoded bytes are published.
 */
#include "tools/develop/develop_pipeline.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <iomanip>
#include <memory>
#include <sstream>
#include <vector>

#include "tools/develop/demosaic_backend.h"
#include "tools/develop/demosaic_ensemble.h"
#include "tools/develop/develop_color.h"
#include "tools/develop/progress_bar.h"
#include "tools/develop/raster_output.h"

namespace varnix::develop {
namespace {

using Clock = std::chrono::steady_clock;

// Runs one stage and adds its wall time, the stream's work included, to `ms`.
template <typename Stage>
auto Timed(double& ms, gpu::DeviceStream& stream, Stage&& stage) {
  // finish waits on the stream before reading the clock, so queued device work is charged to this
  // stage and not to the next one.
  const Clock::time_point start = Clock::now();
  auto finish = [&] {
    stream.waitForCompletion();
    ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // Branching on the stage's return type lets one helper time void stages as well as the encode
  // stage, which returns its bytes.
  if constexpr (std::is_void_v<decltype(stage())>) {
    stage();
    finish();
  } else {
    auto result = stage();
    finish();
    return result;
  }
}

nlohmann::ordered_json SizeJson(cv::Size size) { return {size.width, size.height}; }

}  // namespace

DecodedRaw DecodeForDevelop(const DevelopOptions& options) {
  const Clock::time_point start = Clock::now();
  // The output check comes before the read, so a refused output fails before any time is spent
  // decoding.
  CheckOutputPath(options.output, options.force);
  DecodedRaw decoded{ReadRawFile(options.input)};
  // decode_ms travels inside DecodedRaw because this may run on another thread, ahead of the
  // develop that uses it.
  decoded.decode_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return decoded;
}

DevelopReport Develop(const DevelopOptions& options) {
  DecodedRaw decoded = DecodeForDevelop(options);
  // The backend is a temporary that lives until the end of this full expression, so it lasts
  // through the whole DevelopDecoded call.
  return DevelopDecoded(options, std::move(decoded), *MakeDemosaicBackend(options.demosaic_backend), "demosaic");
}

DevelopReport DevelopDecoded(const DevelopOptions& options, DecodedRaw decoded, DemosaicBackend& demosaic,
                             const std::string& progress_label) {
  const Clock::time_point start = Clock::now();
  gpu::DeviceStream stream;
  DevelopReport report;
  StageTimes& times = report.times;
  times.decode = decoded.decode_ms;
  const RawMosaic& mosaic = decoded.mosaic;
  report.shot = mosaic.shot;
  report.cfa = mosaic.layout.Describe();
  // Period 6 is reported as X-Trans; any other period is reported as Bayer.
  report.xtrans = mosaic.layout.period == 6;
  report.raw_size = mosaic.cfa.size();

  report.demosaic_backend = demosaic.name();
  const RawCfaPattern pattern = ToRawCfaPattern(mosaic.layout);
  Timed(times.load_weights, stream, [&] { demosaic.LoadNetwork(pattern.kind); });

  gpu::DeviceImage rgb;
  Timed(times.demosaic, stream, [&] {
    ProgressBar bar(progress_label);
    DemosaicOutput demosaiced = DemosaicEnsemble(demosaic, mosaic.cfa, pattern, options.passes, stream,
                                                 [&](int done, int total) { bar.Update(done, total); });
    rgb = demosaiced.rgb;
    report.tiles = demosaiced.tiles;
    report.profile_json = std::move(demosaiced.profile_json);
  });

  gpu::DeviceImage rgba;
  Timed(times.colour, stream,
        [&] { CameraToLinearSrgb(rgb, mosaic.camera_to_srgb, std::exp2(options.exposure_ev), rgba, &stream); });
  // Released after Timed has waited on the stream, so the colour stage has finished reading it;
  // this frees the demosaic output before lens correction and encoding.
  rgb.release();

  report.lens_requested = options.lens;
  if (options.lens) {
    Timed(times.lens, stream, [&] {
      // The lookup uses the size before orientation; when it does not resolve, the pixels pass
      // unchanged and only the status is reported.
      report.lens = ResolveLensCorrection(mosaic.shot, rgba.size());
      if (report.lens.Resolved()) ApplyLensCorrection(rgba, report.lens.params, options.lens_backend, &stream);
    });
  }

  const std::vector<unsigned char> encoded = Timed(times.encode, stream, [&] {
    gpu::DeviceImage bgr;
    EncodeSrgb16(rgba, bgr, &stream);
    cv::Mat host;
    bgr.download(host, stream);
    // The download is only queued, so the host Mat may be read only after this wait.
    stream.waitForCompletion();
    const cv::Mat upright = Orient(host, mosaic.flip);
    // Taken after Orient, so the reported size is the upright one.
    report.output_size = upright.size();
    return EncodeRaster(upright, mosaic.shot, options.raster, options.output);
  });
  // Decode time is added on its own because it ran before start, possibly on another thread while
  // the previous file developed.
  times.total = times.decode + std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  report.summary = options.json ? SummaryJson(options, report) : SummaryLine(options, report);
  PublishRaster(encoded, options.output, options.force);
  return report;
}

std::string SummaryJson(const DevelopOptions& options, const DevelopReport& report) {
  using Json = nlohmann::ordered_json;
  const ShotMetadata& shot = report.shot;
  Json lens = {{"requested", report.lens_requested}};
  if (report.lens_requested) {
    lens["status"] = LensStatusText(report.lens.status);
    lens["backend"] = LensBackendName(options.lens_backend);
    lens["camera_model"] = report.lens.camera_model;
    lens["lens_maker"] = report.lens.lens_maker;
    lens["lens_model"] = report.lens.lens_model;
    lens["crop_factor"] = report.lens.crop_factor;
    // scale is written only when correction parameters were found.
    if (report.lens.Resolved()) lens["scale"] = report.lens.params.scale;
  }
  const StageTimes& t = report.times;
  Json summary = {
      {"input", options.input.string()},
      {"output", options.output.string()},
      {"camera", {{"make", shot.camera_maker}, {"model", shot.camera_model}}},
      {"shot",
       {{"lens_maker", shot.lens_maker},
        {"lens_model", shot.lens_model},
        {"focal_length_mm", shot.focal_length},
        {"aperture", shot.aperture},
        {"focus_distance_m", shot.focus_distance}}},
      {"cfa", {{"kind", report.xtrans ? "xtrans" : "bayer"}, {"pattern", report.cfa}}},
      {"sizes", {{"raw", SizeJson(report.raw_size)}, {"output", SizeJson(report.output_size)}}},
      {"demosaic",
       {{"backend", report.demosaic_backend},
        {"path", report.tiles > 0 ? "tiles" : "whole frame"},
        {"tiles", report.tiles},
        {"passes", options.passes}}},
      {"exposure_ev", options.exposure_ev},
      {"lens_correction", lens},
      {"stages_ms",
       {{"decode", t.decode},
        {"load_weights", t.load_weights},
        {"demosaic", t.demosaic},
        {"colour", t.colour},
        {"lens", t.lens},
        {"encode", t.encode},
        {"total", t.total}}},
      {"demosaic_profile", Json::parse(report.profile_json.empty() ? "{}" : report.profile_json)},
  };
  // An indent of -1 writes no newlines, so the whole summary is a single line.
  return summary.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string SummaryLine(const DevelopOptions& options, const DevelopReport& report) {
  std::ostringstream line;
  line << options.output.string() << ": " << report.output_size.width << " x " << report.output_size.height << ", "
       << report.shot.camera_maker << " " << report.shot.camera_model << ", "
       << (report.tiles > 0 ? std::to_string(report.tiles) + " tiles" : "whole frame") << ", ";
  if (!report.lens_requested) {
    line << "lens correction off";
  } else if (report.lens.Resolved()) {
    line << "lens " << report.lens.lens_model << " corrected (" << LensBackendName(options.lens_backend) << ")";
  } else {
    line << "lens not corrected: " << LensStatusText(report.lens.status);
  }
  // Fixed notation with zero precision rounds the total to whole milliseconds, so 1234.6 prints as
  // 1235.
  line << "; " << std::fixed << std::setprecision(0) << report.times.total << " ms";
  return line.str();
}

}  // namespace varnix::develop
