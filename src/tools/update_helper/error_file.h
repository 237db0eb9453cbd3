// The error file "install-error.txt": where a failed update explains itself to the editor host.
#pragma once

#include <filesystem>
#include <string>

namespace varnix::update_helper {

// "install-error.txt" in the directory holding `package`; in the temporary directory when `package`
// is empty.
std::filesystem::path ErrorFilePath(const std::string& package);

// Replaces the file's content with `message` and a newline, atomically: readers see the old or the
// new line, never a mix. A failure to write is ignored; the exit status already tells the outcome.
void WriteErrorFile(const std::filesystem::path& file, const std::string& message);

}  // namespace varnix::update_helper
