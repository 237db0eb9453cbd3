#include "edit/runtime/lens/lens_name_matching.h"

#include <algorithm>
#include <cmath>
#include <regex>

namespace varnix::lens {
namespace {

// ASCII classes, independent of the C locale.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsPunct(char c) { return c > ' ' && c < 0x7f && !IsDigit(c) && !IsAlpha(c); }
char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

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

const std::regex& LensNamePattern() {
  static const std::regex pattern(
      "([0-9]+(?:\\.[0-9]+)?)(?:-([0-9]+(?:\\.[0-9]+)?))? ?mm(?: ?(?:[fF]/?|1:) ?([0-9]+(?:\\.[0-9]+)?))?",
      std::regex::ECMAScript);
  return pattern;
}

}  // namespace

std::string NormalizeLensName(std::string_view name) {
  std::string collapsed;
  collapsed.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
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
  const auto at = [&](size_t i) { return i < collapsed.size() ? collapsed[i] : '\0'; };
  for (size_t i = 0; i < collapsed.size(); ++i) {
    const char c = collapsed[i];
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
      while (i < normalized.size() && !IsSpace(normalized[i]) && !IsDigit(normalized[i]) && !IsPunct(normalized[i])) ++i;
    }
    std::string token(normalized.substr(start, i - start));
    if (numeric && token.size() >= 2 && token.compare(token.size() - 2, 2, ".0") == 0) token.resize(token.size() - 2);
    if (token.size() == 1) {
      const char only = token[0];
      if ((IsPunct(only) && only != '*' && only != '+') || only == 'f' || only == 'F') continue;
    }
    std::transform(token.begin(), token.end(), token.begin(), ToLower);
    tokens.push_back(std::move(token));
  }
  std::sort(tokens.begin(), tokens.end());
  return tokens;
}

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
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(normalized.begin(), normalized.end(), match, LensNamePattern())) return numbers;
  numbers.min_focal = ReadDecimal(std::string_view(&*match[1].first, static_cast<size_t>(match[1].length())));
  numbers.max_focal = match[2].matched
                          ? ReadDecimal(std::string_view(&*match[2].first, static_cast<size_t>(match[2].length())))
                          : numbers.min_focal;
  numbers.aperture =
      match[3].matched ? ReadDecimal(std::string_view(&*match[3].first, static_cast<size_t>(match[3].length()))) : 0.0f;
  numbers.parsed = true;
  return numbers;
}

int RangeFit(float v, float lo, float hi, float tol) {
  if (!IsValidNumber(v) || !IsValidNumber(lo) || !IsValidNumber(hi)) return 0;
  return (lo - tol <= v && v <= hi + tol) ? 1 : -1;
}

bool DifferBeyond(float a, float b, float tol) {
  return IsValidNumber(a) && IsValidNumber(b) && std::fabs(a - b) > tol;
}

}  // namespace varnix::lens
