/*
 * Develops a list of files in order while reading ahead: each decode runs on its own thread
 * through std::async, so file i+1 is read while file i goes through the device stages. One
 * demosaic backend is created on first use and kept for every later file. Each outcome, success or
 * failure, goes to the callback before the next file is awaited.
 */
#include "tools/develop/develop_batch.h"

#include <exception>
#include <future>
#include <memory>

#include "tools/develop/demosaic_backend.h"
#include "tools/develop/develop_pipeline.h"

namespace varnix::develop {

ExitCode DevelopFiles(const std::vector<DevelopOptions>& files, const std::filesystem::path& output_directory,
                      const std::function<void(const FileOutcome&)>& on_file) {
  std::error_code error;
  if (!output_directory.empty() && !std::filesystem::is_directory(output_directory, error) &&
      !std::filesystem::create_directories(output_directory, error)) {
    // The message falls back to the second wording when the calls left no error code set.
    on_file({ExitCode::kOutputUnwritable, output_directory.string() + ": cannot create the directory: " +
                                              (error ? error.message() : "it exists as a file")});
    return ExitCode::kOutputUnwritable;
  }
  const auto decode = [&files](size_t i) {
    // A std::async future blocks in its destructor until its task ends, so no decode outlives
    // `files`.
    return std::async(std::launch::async, [&files, i] { return DecodeForDevelop(files[i]); });
  };
  ExitCode first_failure = ExitCode::kOk;
  std::unique_ptr<DemosaicBackend> demosaic;
  std::future<DecodedRaw> next = files.empty() ? std::future<DecodedRaw>() : decode(0);
  for (size_t i = 0; i < files.size(); ++i) {
    std::future<DecodedRaw> current = std::move(next);
    // Starts the next read before waiting on this one, so at most two decodes are in flight.
    if (i + 1 < files.size()) next = decode(i + 1);
    const std::string label = files.size() == 1
                                  ? "demosaic"
                                  : "file " + std::to_string(i + 1) + "/" + std::to_string(files.size()) + " demosaic";
    FileOutcome outcome;
    try {
      DecodedRaw decoded = current.get();
      // Created inside the try so a backend failure becomes this file's outcome; if creation
      // throws, the next file tries again.
      if (!demosaic) demosaic = MakeDemosaicBackend(files[i].demosaic_backend);
      outcome.text = DevelopDecoded(files[i], std::move(decoded), *demosaic, label).summary;
    } catch (const DevelopError& error) {
      outcome = {error.code(), error.what()};
    } catch (const std::exception& error) {
      outcome = {ExitCode::kFailed, error.what()};
    }
    // Only the first failing code is kept: outcomes kOk, kNotRaw, kFailed return kNotRaw.
    if (first_failure == ExitCode::kOk) first_failure = outcome.code;
    on_file(outcome);
  }
  return first_failure;
}

}  // namespace varnix::develop
