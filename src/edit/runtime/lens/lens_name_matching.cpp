/*
 * Turns free-form lens names into comparable forms. NormalizeLensName unifies dashes and spacing.
 * TokenizeLensName splits the normalised text into sorted lower-case tokens, which
 * LensNameSimilarity compares in one merge walk. ParseLensName pulls the focal range and aperture
 * out of a normalised name with a hand-written forward matcher instead of a regex engine. RangeFit
 * and DifferBeyond compare parsed numbers with shot values and treat any non-positive or
 * non-finite value as unknown. The functions share no state: callers normalise first, then
 * tokenise or parse the normalised text.
 */
#include "edit/runtime/lens/lens_name_matching.h"

#include <algorithm>
#include <cmath>

namespace varnix::lens {
namespace {

// ASCII classes, independent of the C locale.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Punctuation is any printable ASCII byte that is neither a digit nor a letter, so bytes outside
// printable ASCII are not punctuation and are gathered into word tokens.
bool IsPunct(char c) { return c > ' ' && c < 0x7f && !IsDigit(c) && !IsAlpha(c); }
char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Every digit is read and every other byte except '.' is skipped; after a '.', each digit is
// weighted by the next tenth. For "3.5", value is 3, the '.' sets the multiplier to 0.1, and '5'
// adds 0.5, giving 3.5.
float ReadDecimal(std::string_view text) {
  float value = 0.0f;
  float multiplier = 0.0f;
  for (const char c : text) {
    if (c == '.') {
      multiplier = 0.1f;
    } else if (IsDigit(c)) {
      const auto digit = static_cast<float>(c - '0');
      if (multiplier == 0.0f) {
        value = value * 10.0f + digit;
      } else {
        value += digit * multiplier;
        multiplier *= 0.1f;
      }
    }
  }
  return value;
}

// The name numbers are the leftmost match of
//   ([0-9]+(?:\.[0-9]+)?)(?:-([0-9]+(?:\.[0-9]+)?))? ?mm(?: ?(?:[fF]/?|1:) ?([0-9]+(?:\.[0-9]+)?))?
// (ECMAScript search). Every part of it is determined by the next bytes (a backtracking matcher
// would fail on each alternative it gave up), so one forward pass per start position finds the same
// match with no recursion: names from untrusted metadata may have any length.
struct NameMatch {
  // Views into the searched text; an empty max_focal or aperture means that optional group did not
  // match.
  std::string_view min_focal;
  std::string_view max_focal;
  std::string_view aperture;
};

// Length of [0-9]+(?:\.[0-9]+)? at `at`; 0 when there is no digit.
size_t NumberLength(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && IsDigit(text[end])) ++end;
  if (end == at) return 0;
  // A '.' joins the number only when a digit follows it, so "1.8" is 3 bytes long but "18." is
  // only 2.
  if (end + 1 < text.size() && text[end] == '.' && IsDigit(text[end + 1])) {
    end += 2;
    while (end < text.size() && IsDigit(text[end])) ++end;
  }
  return end - at;
}

bool At(std::string_view text, size_t at, char c) { return at < text.size() && text[at] == c; }

// The match starting at `start`, whose first number is `min_length` bytes long; false when there is none.
bool MatchAfterFirstNumber(std::string_view text, size_t start, size_t min_length, NameMatch& match) {
  // The whole match is overwritten on each call, even when this start position then fails.
  match = {text.substr(start, min_length), {}, {}};
  size_t at = start + min_length;
  // A '-' with no number after it is not consumed, so the 'mm' test then meets the '-' and "18-mm"
  // fails at this start.
  if (At(text, at, '-')) {
    if (const size_t length = NumberLength(text, at + 1)) {
      match.max_focal = text.substr(at + 1, length);
      at += 1 + length;
    }
  }
  // At most one space is allowed between the focal length and "mm".
  if (At(text, at, ' ')) ++at;
  if (!At(text, at, 'm') || !At(text, at + 1, 'm')) return false;
  at += 2;
  // The optional aperture: taken when all of it is there.
  size_t ap = at;
  if (At(text, ap, ' ')) ++ap;
  // The aperture may be written as 'f' or 'F' with an optional '/', or as "1:"; anything else ends
  // the match right after "mm" with no aperture.
  if (At(text, ap, 'f') || At(text, ap, 'F')) {
    ++ap;
    if (At(text, ap, '/')) ++ap;
  } else if (At(text, ap, '1') && At(text, ap + 1, ':')) {
    ap += 2;
  } else {
    return true;
  }
  if (At(text, ap, ' ')) ++ap;
  // A prefix with no number after it still succeeds with an empty aperture, so "50mm f" yields
  // only the focal length.
  if (const size_t length = NumberLength(text, ap)) match.aperture = text.substr(ap, length);
  return true;
}

// Tries start positions left to right. For "f/2.8 18-55mm", "2.8" fails because a space is
// followed by '1' rather than "mm", and "8" fails the same way. "18-55mm" then matches with min 18
// and max 55.
bool FindLensNameNumbers(std::string_view text, NameMatch& match) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t length = NumberLength(text, start);
    if (length == 0) {
      ++start;
      continue;
    }
    if (MatchAfterFirstNumber(text, start, length, match)) return true;
    // Later starts in the same run of digits end their first number at the same byte and fail alike;
    // a fraction's digits start numbers of their own.
    while (start < text.size() && IsDigit(text[start])) ++start;
  }
  return false;
}

}  // namespace

std::string NormalizeLensName(std::string_view name) {
  std::string collapsed;
  collapsed.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // First pass: the three-byte sequence checked here becomes a single '-'. Each run of white
    // space becomes one space, none is kept at the start, and a trailing one is removed after the
    // loop.
    if (c == '\xE2' && i + 2 < name.size() && name[i + 1] == '\x80' && name[i + 2] == '\x93') {
      collapsed += '-';
      i += 2;
    } else if (IsSpace(c)) {
      if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
    } else {
      collapsed += c;
    }
  }
  if (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();

  std::string out;
  out.reserve(collapsed.size());
  // Returns '\0' past the end, so the look-ahead below needs no bounds checks.
  const auto at = [&](size_t i) { return i < collapsed.size() ? collapsed[i] : '\0'; };
  for (size_t i = 0; i < collapsed.size(); ++i) {
    const char c = collapsed[i];
    // A space is dropped when it lies between a digit and a '-' that is followed by a digit
    // (possibly after one space), or between "digit-" and a digit. For "18 - 55mm", the first
    // space goes because it follows '8' and precedes "- 5". The second goes because it follows
    // "8-" and precedes '5'. The result is "18-55mm".
    if (c == ' ') {
      const bool after_digit = !out.empty() && IsDigit(out.back());
      const bool before_dash_number =
          at(i + 1) == '-' && (IsDigit(at(i + 2)) || (at(i + 2) == ' ' && IsDigit(at(i + 3))));
      const bool after_digit_dash = out.size() >= 2 && out.back() == '-' && IsDigit(out[out.size() - 2]);
      if ((after_digit && before_dash_number) || (after_digit_dash && IsDigit(at(i + 1)))) continue;
    }
    out += c;
  }
  return out;
}

// Each token is a run of one class: digits and dots, punctuation, or anything else up to white
// space, a digit or punctuation. For "F3.5-5.6" the tokens are "F", "3.5", "-" and "5.6"; the lone
// 'F' and lone '-' are dropped.
std::vector<std::string> TokenizeLensName(std::string_view normalized) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < normalized.size()) {
    const char c = normalized[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    const size_t start = i;
    const bool numeric = IsDigit(c);
    if (numeric) {
      while (i < normalized.size() && (IsDigit(normalized[i]) || normalized[i] == '.')) ++i;
    } else if (IsPunct(c)) {
      while (i < normalized.size() && IsPunct(normalized[i])) ++i;
    } else {
      while (i < normalized.size() && !IsSpace(normalized[i]) && !IsDigit(normalized[i]) && !IsPunct(normalized[i]))
        ++i;
    }
    std::string token(normalized.substr(start, i - start));
    // Stripping one trailing ".0" lets "2.0" and "2" compare equal.
    if (numeric && token.size() >= 2 && token.compare(token.size() - 2, 2, ".0") == 0) token.resize(token.size() - 2);
    if (token.size() == 1) {
      const char only = token[0];
      if ((IsPunct(only) && only != '*' && only != '+') || only == 'f' || only == 'F') continue;
    }
    std::transform(token.begin(), token.end(), token.begin(), ToLower);
    tokens.push_back(std::move(token));
  }
  // Sorting is what lets LensNameSimilarity count shared tokens in one merge pass.
  std::sort(tokens.begin(), tokens.end());
  return tokens;
}

// Equal tokens are counted once per pair, so a duplicate matches only as often as both lists hold
// it. The query {18, 55, mm} against {18, 55, ii, mm} scores 3/3 = 1.0; with the two lists swapped
// the score is 3/4 = 0.75.
float LensNameSimilarity(const std::vector<std::string>& query, const std::vector<std::string>& candidate) {
  if (query.empty()) return 0.0f;
  size_t common = 0;
  auto q = query.begin();
  auto c = candidate.begin();
  while (q != query.end() && c != candidate.end()) {
    if (*q < *c) {
      ++q;
    } else if (*c < *q) {
      ++c;
    } else {
      ++common;
      ++q;
      ++c;
    }
  }
  return static_cast<float>(common) / static_cast<float>(query.size());
}

LensNameNumbers ParseLensName(std::string_view normalized) {
  LensNameNumbers numbers;
  NameMatch match;
  // Without a match every field stays zero and parsed stays false.
  if (!FindLensNameNumbers(normalized, match)) return numbers;
  numbers.min_focal = ReadDecimal(match.min_focal);
  // A single focal length fills both ends, so "50mm 1:1.8" gives 50, 50 and 1.8.
  numbers.max_focal = match.max_focal.empty() ? numbers.min_focal : ReadDecimal(match.max_focal);
  numbers.aperture = match.aperture.empty() ? 0.0f : ReadDecimal(match.aperture);
  numbers.parsed = true;
  return numbers;
}

int RangeFit(float v, float lo, float hi, float tol) {
  // Zero, negatives, infinity and NaN make the result 0 rather than a mismatch. With v = 18, lo =
  // 18, hi = 55 and tol = 0.5 the result is 1; with v = 10 it is -1.
  if (!IsValidNumber(v) || !IsValidNumber(lo) || !IsValidNumber(hi)) return 0;
  return (lo - tol <= v && v <= hi + tol) ? 1 : -1;
}

// An unknown value on either side is never reported as a difference.
bool DifferBeyond(float a, float b, float tol) {
  return IsValidNumber(a) && IsValidNumber(b) && std::fabs(a - b) > tol;
}

}  // namespace varnix::lens
