// Open descriptors of the calling process; lets a child check what it inherited, and a test that a
// file was closed.
#pragma once

#include <filesystem>
#include <vector>

namespace varnix::platform {

// The open descriptor numbers of the calling process, ascending (the listing's own one excluded).
// Windows: the values of the process's open handles, which is where inherited handles appear; they
// include the handles the system itself opens for every process.
std::vector<int> ListOpenDescriptors();

// True when one of the calling process's descriptors refers to the file at `path` (links followed).
// Windows: true when anyone has the file open, seen as an open that shares nothing failing with a
// sharing violation; the file must allow reading.
bool HasOpenDescriptorFor(const std::filesystem::path& path);

}  // namespace varnix::platform
