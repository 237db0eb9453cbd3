#include "platform/win32/command_line.h"

#include "platform/win32/text.h"

namespace varnix::platform::win32 {
namespace {

void AppendQuoted(std::wstring& line, std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  // Inside quotes, backslashes are literal unless they precede a quote: those, and the ones before
  // the closing quote, are doubled.
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::wstring QuotedCommandLine(std::wstring_view program, const std::vector<std::string>& arguments) {
  std::wstring line;
  AppendQuoted(line, program);
  for (const std::string& argument : arguments) {
    line += L' ';
    AppendQuoted(line, Widen(argument));
  }
  return line;
}

}  // namespace varnix::platform::win32
