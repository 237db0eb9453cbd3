// The program the Windows platform tests start. Next to itself it records how it was started:
// "<own path>.record" holds the command line after the program name, then each argument as the C
// runtime splits it, then "exe=" and its own path as ExecutablePath() gives it, each on a line of its
// own in UTF-8. Then it does what its arguments ask:
//   write=<handle value>  writes "leak" to that handle and prints "<value> written" or "<value> refused"
//   sleep=<ms>            waits that long
//   exit=<code>           ends with that exit code (default 0)
// clang-format off
#include <windows.h>  // before the other Win32 headers, which need it
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/file_publish.h"
#include "platform/paths.h"

namespace {

std::string Utf8(const std::wstring& text) {
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
  return bytes;
}

// The command line after the program name, as CommandLineToArgvW skips it: quoted or up to a blank.
std::wstring CommandTail(const wchar_t* line) {
  const wchar_t* p = line;
  if (*p == L'"') {
    for (++p; *p != L'\0' && *p != L'"'; ++p) {
    }
    if (*p == L'"') ++p;
  } else {
    while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::string record = Utf8(CommandTail(::GetCommandLineW())) + "\n";
  for (int i = 1; i < count; ++i) record += Utf8(arguments[i]) + "\n";
  const std::filesystem::path exe = varnix::platform::ExecutablePath();
  record += "exe=" + Utf8(exe.native()) + "\n";
  std::filesystem::path record_path = exe;
  record_path += L".record";
  varnix::platform::PublishFile(record_path, {reinterpret_cast<const unsigned char*>(record.data()), record.size()},
                                true);

  int exit_code = 0;
  for (int i = 1; i < count; ++i) {
    const std::wstring argument = arguments[i];
    const std::wstring value = argument.substr(argument.find(L'=') + 1);
    if (argument.starts_with(L"write=")) {
      const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::wcstoll(value.c_str(), nullptr, 10)));
      DWORD written = 0;
      const bool ok = ::WriteFile(handle, "leak", 4, &written, nullptr) != 0;
      std::printf("%ls %s\n", value.c_str(), ok ? "written" : "refused");
    } else if (argument.starts_with(L"sleep=")) {
      ::Sleep(static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10)));
    } else if (argument.starts_with(L"exit=")) {
      exit_code = static_cast<int>(std::wcstol(value.c_str(), nullptr, 10));
    }
  }
  std::fflush(stdout);
  ::LocalFree(arguments);
  return exit_code;
}
