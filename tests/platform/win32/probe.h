// Starting the probe program (probe_child.cpp) and reading what it recorded.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/scratch_dir.h"

namespace varnix::platform::testing {

// A copy of the probe at `destination` (made with its folders): it records next to itself, so each
// test runs its own copy. The probe is linked statically and runs from anywhere.
inline std::filesystem::path CopyProbe(const std::filesystem::path& destination) {
  std::filesystem::create_directories(destination.parent_path());
  std::filesystem::copy_file(ExecutableDirectory() / "platform_probe_child.exe", destination);
  return destination;
}

inline std::filesystem::path RecordOf(const std::filesystem::path& probe) {
  std::filesystem::path record = probe;
  record += L".record";
  return record;
}

// The record's lines: the raw command tail, the arguments, "exe=<path>". The probe publishes it whole,
// but its rename still holds the file for a moment, refusing readers that do not share deletion: so
// this reads until it gets the text.
inline std::vector<std::string> ReadRecord(const std::filesystem::path& probe) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((text = varnix::testing::ReadFile(RecordOf(probe))).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(text.empty()) << "the probe did not run";
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

inline std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Starts the probe with CreateProcessW directly, `inherit` passed as is; the handles are the caller's.
inline PROCESS_INFORMATION StartProbe(const std::filesystem::path& probe, const std::wstring& arguments,
                                      bool inherit = false) {
  std::wstring line = L"\"" + probe.native() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  EXPECT_TRUE(
      ::CreateProcessW(probe.c_str(), line.data(), nullptr, nullptr, inherit, 0, nullptr, nullptr, &startup, &process))
      << ::GetLastError();
  return process;
}

inline void CloseProcess(PROCESS_INFORMATION& process) {
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
}

// Everything that can be read from `pipe` until its last writer is gone.
inline std::string ReadToEnd(HANDLE pipe) {
  std::string bytes;
  char buffer[256];
  DWORD n = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
  return bytes;
}

// A pipe whose write end the children may inherit.
struct InheritablePipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  InheritablePipe() {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    EXPECT_TRUE(::CreatePipe(&read, &write, &inheritable, 0));
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  }
  InheritablePipe(const InheritablePipe&) = delete;
  InheritablePipe& operator=(const InheritablePipe&) = delete;
  ~InheritablePipe() {
    CloseWrite();
    ::CloseHandle(read);
  }
  void CloseWrite() {
    if (write != nullptr) ::CloseHandle(write);
    write = nullptr;
  }
  std::wstring WriteValue() const { return std::to_wstring(reinterpret_cast<intptr_t>(write)); }
};

}  // namespace varnix::platform::testing
