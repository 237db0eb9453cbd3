// Many raw files in one run: one demosaic backend for all (each network loads once), and the next
// file read while the current one develops.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tools/develop/develop_error.h"
#include "tools/develop/develop_options.h"

namespace varnix::develop {

struct FileOutcome {
  ExitCode code = ExitCode::kOk;
  std::string text;  // the summary when the picture was written, the one-line reason otherwise
};

// Makes `output_directory` unless it is empty or exists (kOutputUnwritable, reported once, when it
// cannot), then develops `files` in order and hands each outcome to `on_file` as soon as it is known; a
// file that fails leaves no picture and the others still develop. Returns the code of the first
// failure, kOk when there is none. With several files the progress bar shows which file develops.
ExitCode DevelopFiles(const std::vector<DevelopOptions>& files, const std::filesystem::path& output_directory,
                      const std::function<void(const FileOutcome&)>& on_file);

}  // namespace varnix::develop
