// Lens names come from raw files and user input: normalising, tokenising and parsing must accept any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "edit/runtime/lens/lens_name_matching.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string normalized = varnix::lens::NormalizeLensName(input);
  // Normalising is idempotent: the database's names and the shot's pass through it alike.
  if (varnix::lens::NormalizeLensName(normalized) != normalized) __builtin_trap();
  const auto tokens = varnix::lens::TokenizeLensName(normalized);
  const float self = varnix::lens::LensNameSimilarity(tokens, tokens);
  if (!tokens.empty() && self != 1.0f) __builtin_trap();
  varnix::lens::ParseLensName(normalized);
  varnix::lens::TokenizeLensName(input);
  return 0;
}
