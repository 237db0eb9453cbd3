// The profiler's report: members of a JSON object in a fixed order, numbers at six significant digits.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "faldera/faldera_profiler.h"

namespace varnix {
namespace {

// Appends object members straight into a string the caller owns, and tracks only whether a comma
// is due. Keys are copied without escaping, so they must not contain quotes, backslashes or
// control characters.
class JsonMembers {
 public:
  explicit JsonMembers(std::string& out) : out_(out) {}

  // Every value method must follow exactly one Key call. The comma goes before the key, never
  // after the value.
  JsonMembers& Key(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return *this;
  }
  JsonMembers& Integer(int64_t value) { return Raw(std::to_string(value)); }
  JsonMembers& Unsigned(uint64_t value) { return Raw(std::to_string(value)); }
  JsonMembers& Bool(bool value) { return Raw(value ? "true" : "false"); }
  JsonMembers& Number(double value) {
    // JSON has no NaN or infinity, so non-finite values become null. Precision 6 in the default
    // float format gives six significant digits: 1234.5678 becomes 1234.57 and 0.000012345 becomes
    // 1.2345e-05.
    if (!std::isfinite(value)) return Raw("null");
    std::ostringstream text;
    text.precision(6);
    text << value;
    return Raw(text.str());
  }
  // The array's commas are written here, so first_ is untouched. Non-finite elements also become
  // null through Number.
  JsonMembers& Numbers(const std::vector<double>& values) {
    out_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ',';
      Number(values[i]);
    }
    out_ += ']';
    return *this;
  }
  // Text from outside (the telemetry tool): every control character escaped, and bytes that are no
  // UTF-8 replaced, so the body stays valid JSON whatever the tool printed.
  JsonMembers& String(const std::string& value) {
    // Indent -1 gives compact output. With ensure_ascii false, valid UTF-8 is kept as it is, and
    // the replace handler swaps invalid bytes for U+FFFD instead of throwing.
    return Raw(nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  template <typename Fill>
  JsonMembers& Object(Fill fill) {
    out_ += '{';
    // The inner writer shares the string but has its own first_, so the nested object starts
    // without a comma and the outer comma state is kept.
    JsonMembers inner(out_);
    fill(inner);
    out_ += '}';
    return *this;
  }

 private:
  JsonMembers& Raw(const std::string& text) {
    out_ += text;
    return *this;
  }

  std::string& out_;
  bool first_ = true;
};

// Every field is written even when available is false, so both telemetry objects always have the
// same keys.
void WriteTelemetry(JsonMembers& json, const FalderaGpuTelemetry& telemetry) {
  json.Key("available").Bool(telemetry.available);
  json.Key("temperature_c").Integer(telemetry.temperature_c);
  json.Key("power_w").Number(telemetry.power_w);
  json.Key("sm_clock_mhz").Integer(telemetry.sm_clock_mhz);
  json.Key("mem_clock_mhz").Integer(telemetry.mem_clock_mhz);
  json.Key("pstate").String(telemetry.pstate);
}

}  // namespace

// Returns the members without the enclosing braces. The values are those stored by the last
// Finalize.
std::string FalderaProfiler::ToJsonObjectBody() const {
  std::string body;
  body.reserve(2048);
  JsonMembers json(body);
  const double batch = batch_cuda_ms_;
  const double wall = wall_ms_;
  const double sum = sum_of_cuda_ranges_ms();
  const auto range = [this](FalderaProfileRange r) { return range_sum_ms(r); };

  json.Key("tile_count").Integer(tile_count_);
  json.Key("kernel_launches_per_tile").Integer(kernel_launches_per_tile_);
  json.Key("kernel_launches_per_frame").Integer(kernel_launches_per_frame_);
  json.Key("activation_workspace_bytes").Unsigned(activation_workspace_bytes_);
  json.Key("owned_device_bytes").Unsigned(owned_device_bytes_);
  json.Key("wall_ms").Number(wall);
  json.Key("batch_cuda_ms").Number(batch);
  json.Key("sum_of_cuda_ranges_ms").Number(sum);
  // Ratio members appear only when their denominator is positive, so the key set varies. With
  // batch 0, for example, sum_ranges_over_batch_cuda, both percent-of-batch objects and the pct
  // members are all left out.
  if (batch > 0) json.Key("sum_ranges_over_batch_cuda").Number(sum / batch);
  if (wall > 0) {
    json.Key("batch_cuda_over_wall").Number(batch / wall);
    // This block checks only wall, so batch can be 0 here. The max keeps the division finite,
    // giving wall / 1e-9.
    json.Key("wall_over_batch_cuda").Number(wall / std::max(batch, 1e-9));
    json.Key("wall_minus_batch_cuda_pct").Number((wall - batch) * 100.0 / wall);
  }
  json.Key("ranges_ms").Object([&](JsonMembers& ranges) {
    for (int i = 0; i < kRanges; ++i)
      ranges.Key(FalderaProfileRangeName(static_cast<FalderaProfileRange>(i))).Number(range_ms_[i]);
  });
  if (batch > 0) {
    json.Key("ranges_pct_of_batch_cuda").Object([&](JsonMembers& ranges) {
      for (int i = 0; i < kRanges; ++i) {
        ranges.Key(FalderaProfileRangeName(static_cast<FalderaProfileRange>(i))).Number(100.0 * range_ms_[i] / batch);
      }
    });
  }
  json.Key("trunk_layers_ms").Numbers(trunk_layer_ms_);
  // For example, ranges of 2, 1 and 0.5 ms with batch 20 ms give 3.5 ms, which is 17.5 %, so the
  // 15 % gate below is true.
  const double pack_unpack_roi = range(FalderaProfileRange::ReflectPadPack) +
                                 range(FalderaProfileRange::NchwHwcUnpack) + range(FalderaProfileRange::OwnedRoiCopy);
  const double trunk_plus_post = range(FalderaProfileRange::Trunk) + range(FalderaProfileRange::PostOutput);
  json.Key("pack_unpack_roi_ms").Number(pack_unpack_roi);
  json.Key("trunk_plus_post_ms").Number(trunk_plus_post);
  if (batch > 0) {
    json.Key("pack_unpack_roi_pct_of_batch_cuda").Number(100.0 * pack_unpack_roi / batch);
    json.Key("trunk_plus_post_pct_of_batch_cuda").Number(100.0 * trunk_plus_post / batch);
  }
  json.Key("telemetry_before").Object([&](JsonMembers& t) { WriteTelemetry(t, telemetry_before_); });
  json.Key("telemetry_after").Object([&](JsonMembers& t) { WriteTelemetry(t, telemetry_after_); });
  json.Key("decision_gates").Object([&](JsonMembers& gates) {
    // Each gate is false whenever its denominator is not positive, instead of dividing by it.
    gates.Key("wall_exceeds_batch_cuda_by_ge_10pct").Bool(wall > 0 && batch > 0 && (wall - batch) / wall >= 0.1);
    gates.Key("pack_unpack_roi_exceeds_15pct_batch_cuda").Bool(batch > 0 && pack_unpack_roi / batch > 0.15);
    gates.Key("trunk_plus_post_ge_75pct_batch_cuda").Bool(batch > 0 && trunk_plus_post / batch >= 0.75);
  });
  return body;
}

}  // namespace varnix
