// Lens names come from raw files and user input: normalising, tokenising and parsing must accept any bytes
// of any length. Short inputs are also parsed with std::regex, the pattern's own statement, and must agree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string_view>

#include "edit/runtime/lens/lens_name_matching.h"

namespace {

// std::regex recurses per byte: past a few thousand bytes it would overflow the stack itself.
constexpr size_t kRegexCheckMaxLength = 2048;

float Decimal(const std::csub_match& group) {
  return group.matched ? varnix::lens::ParseLensName(group.str() + "mm").min_focal : 0.0f;
}

void CheckAgainstRegex(std::string_view normalized, const varnix::lens::LensNameNumbers& numbers) {
  static const std::regex pattern(
      "([0-9]+(?:\\.[0-9]+)?)(?:-([0-9]+(?:\\.[0-9]+)?))? ?mm(?: ?(?:[fF]/?|1:) ?([0-9]+(?:\\.[0-9]+)?))?",
      std::regex::ECMAScript);
  std::cmatch match;
  const bool found = std::regex_search(normalized.data(), normalized.data() + normalized.size(), match, pattern);
  if (found != numbers.parsed) __builtin_trap();
  if (!found) return;
  const float min_focal = Decimal(match[1]);
  const float max_focal = match[2].matched ? Decimal(match[2]) : min_focal;
  // Bitwise: overlong numbers read as infinity on both sides.
  const auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  if (!same(min_focal, numbers.min_focal) || !same(max_focal, numbers.max_focal) ||
      !same(Decimal(match[3]), numbers.aperture)) {
    __builtin_trap();
  }
}

}  // namespace

// libFuzzer reads its flags after this hook: long inputs are tried unless the command line says otherwise.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char max_len[] = "-max_len=100000";
  static char* extended[64];
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
  }
  if (*argc + 2 > static_cast<int>(sizeof extended / sizeof extended[0])) return 0;
  for (int i = 0; i < *argc; ++i) extended[i] = (*argv)[i];
  extended[*argc] = max_len;
  extended[*argc + 1] = nullptr;
  ++*argc;
  *argv = extended;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string normalized = varnix::lens::NormalizeLensName(input);
  // Normalising is idempotent: the database's names and the shot's pass through it alike.
  if (varnix::lens::NormalizeLensName(normalized) != normalized) __builtin_trap();
  const auto tokens = varnix::lens::TokenizeLensName(normalized);
  const float self = varnix::lens::LensNameSimilarity(tokens, tokens);
  if (!tokens.empty() && self != 1.0f) __builtin_trap();
  const varnix::lens::LensNameNumbers numbers = varnix::lens::ParseLensName(normalized);
  if (normalized.size() <= kRegexCheckMaxLength) CheckAgainstRegex(normalized, numbers);
  varnix::lens::TokenizeLensName(input);
  return 0;
}
