// A fresh directory per test, with small helpers for the files and scripts that process tests need.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace varnix::testing {

class ScratchDir {
 public:
  // create_directory reports whether it made the directory, so a name already taken is never shared.
  ScratchDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() / ("varnix-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) root_ = std::filesystem::canonical(candidate);
    }
    if (root_.empty()) ADD_FAILURE() << "cannot create a directory in " << std::filesystem::temp_directory_path();
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(const std::string& name) const { return root_ / name; }

  std::filesystem::path WriteFile(const std::string& name, const std::string& content) const {
    const std::filesystem::path file = root_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

#ifndef _WIN32
  // A "/bin/sh" script made executable.
  std::filesystem::path WriteScript(const std::string& name, const std::string& body) const {
    const std::filesystem::path file = WriteFile(name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    return file;
  }
#endif

 private:
  std::filesystem::path root_;
};

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Polls for a file that another process writes; true once it exists and is not empty.
inline bool WaitForFile(const std::filesystem::path& file, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code error;
    if (std::filesystem::file_size(file, error) > 0 && !error) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

#ifndef _WIN32
// Single-quoted for the shell.
inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}
#endif

}  // namespace varnix::testing
