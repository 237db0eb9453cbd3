/*
 * Converts between UTF-8 and UTF-16, replacing malformed input with U+FFFD instead of failing.
 */
#include "platform/win32/text.h"

#include <utf8.h>

#include <iterator>

namespace varnix::platform::win32 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::wstring Widen(std::string_view utf8) {
  std::string valid;
  // Invalid sequences are replaced first because utf8to16 throws on invalid UTF-8.
  utf8::replace_invalid(utf8.begin(), utf8.end(), std::back_inserter(valid), kReplacement);
  std::wstring wide;
  utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(wide));
  return wide;
}

std::string Narrow(std::wstring_view utf16) {
  std::string utf8;
  utf8.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    // Each unit is read through char16_t, so it is taken as an unsigned 16-bit value.
    char32_t code = static_cast<char16_t>(utf16[i]);
    if (IsHighSurrogate(code) && i + 1 < utf16.size() && IsLowSurrogate(static_cast<char16_t>(utf16[i + 1]))) {
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; ++i consumes the
      // low unit.
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<char16_t>(utf16[++i]) - 0xDC00);
    } else if (IsHighSurrogate(code) || IsLowSurrogate(code)) {
      code = kReplacement;
    }
    utf8::append(code, std::back_inserter(utf8));
  }
  return utf8;
}

}  // namespace varnix::platform::win32
