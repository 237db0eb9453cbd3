// GPU temperature, power and clocks from nvidia-smi, for the profiler's before/after snapshots.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "faldera/faldera_profiler.h"
#include "platform/command_output.h"

namespace varnix {
namespace {

// The query asks for five fields in a fixed order, with no header row and no units, so each value
// is a bare number or "[N/A]" and ParseTelemetryLine can read them by position.
constexpr const char* kQuery =
    "nvidia-smi --query-gpu=temperature.gpu,power.draw,clocks.sm,clocks.mem,pstate --format=csv,noheader,nounits";

bool IsSeparator(char c) { return c == ',' || c == '\r' || c == '\n'; }

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// The value of one numeric field starting at `field`; -1 when it is empty, "[N/A]" or not a number.
template <typename Parse>
auto FieldValue(const char* field, Parse parse) -> decltype(parse(field, nullptr)) {
  const char* text = SkipBlanks(field);
  // A field counts as missing when it is blank up to the next comma or line end, when the line
  // ends, or when it starts with "[N/A]". The result is then -1 of the parser's type, so power_w
  // becomes -1.0.
  if (IsSeparator(*text) || *text == '\0' || std::strncmp(text, "[N/A]", 5) == 0) return -1;
  char* end = nullptr;
  const auto value = parse(text, &end);
  // A parse that consumes nothing, such as "abc", leaves `end` at `text` and also gives -1.
  return end == text ? -1 : value;
}

FalderaGpuTelemetry ParseTelemetryLine(const char* line) {
  FalderaGpuTelemetry telemetry;
  const auto integer = [](const char* text, char** end) { return static_cast<int32_t>(std::strtol(text, end, 10)); };
  const auto real = [](const char* text, char** end) { return std::strtod(text, end); };
  const char* field = line;
  bool all_numbers = true;
  // The four numeric fields are read in order. The loop stops early when a field is the last one
  // on the line, and pstate is then left empty.
  for (int i = 0; i < 4 && all_numbers; ++i) {
    switch (i) {
      case 0: telemetry.temperature_c = FieldValue(field, integer); break;
      case 1: telemetry.power_w = FieldValue(field, real); break;
      case 2: telemetry.sm_clock_mhz = FieldValue(field, integer); break;
      case 3: telemetry.mem_clock_mhz = FieldValue(field, integer); break;
    }
    const char* end = field;
    while (*end != '\0' && !IsSeparator(*end)) ++end;
    // Only when a separator was found is `end + 1` still inside the string, so this flag also
    // guards the pointer step below.
    if (*end == '\0') all_numbers = false;  // no separator follows: nothing after this field
    field = end + 1;
  }
  if (all_numbers) {
    std::string_view pstate(field, std::strcspn(field, "\n\r,"));
    while (!pstate.empty() && (pstate.front() == ' ' || pstate.front() == '\t')) pstate.remove_prefix(1);
    while (!pstate.empty() && (pstate.back() == ' ' || pstate.back() == '\t')) pstate.remove_suffix(1);
    telemetry.pstate = std::string(pstate);
  }
  // Telemetry is unavailable only when temperature, SM clock and pstate are all missing. For
  // "[N/A], 50.2, [N/A], 800" with no fifth field, power reads 50.2 but available is still false.
  telemetry.available = !(telemetry.temperature_c < 0 && telemetry.sm_clock_mhz < 0 && telemetry.pstate.empty());
  return telemetry;
}

}  // namespace

FalderaGpuTelemetry QueryFalderaGpuTelemetry() {
  const auto line = platform::ReadCommandFirstLine(kQuery);
  // When the command yields no line, a default-constructed FalderaGpuTelemetry is returned.
  if (!line) return {};
  return ParseTelemetryLine(line->c_str());
}

}  // namespace varnix
