/*
 * Maps the build-tree paths stored in program descriptors onto files that can actually be read. A
 * path is reduced to its part below the compile-time source root. If the executable's opencl asset
 * folder carries the checksum list, the path is rebuilt there; otherwise the build-tree path is
 * kept. FormatPathForOpenClDiagnostics refuses path text that is not valid UTF-8.
 */
#include "opencl/programs/opencl_source_paths.h"

#include <utf8.h>

#include <system_error>

#include "platform/paths.h"

namespace varnix::detail {

std::filesystem::path OpenClSourceRoot() { return VARNIX_OPENCL_SOURCE_ROOT; }

std::filesystem::path GetExecutableDir() { return platform::ExecutableDirectory(); }

std::filesystem::path RelativeOpenClSourcePath(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Purely lexical: the filesystem is not consulted and links are not followed. With root /r/src,
  // /r/src/./a/b.cl gives a/b.cl and /r/other/x.cl gives ../other/x.cl.
  const std::filesystem::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  // lexically_relative returns an empty path when no relative form exists, for example when one
  // path is absolute and the other is not.
  if (relative.empty() || relative.is_absolute()) return {};
  // A leading ".." means the path is outside the root, as in ../other/x.cl above.
  if (*relative.begin() == "..") return {};
  return relative;
}

std::filesystem::path RelativeOpenClSourcePath(const std::filesystem::path& path) {
  return RelativeOpenClSourcePath(path, OpenClSourceRoot());
}

std::filesystem::path ResolveOpenClSourcePath(const std::filesystem::path& path, const std::filesystem::path& root,
                                              const std::filesystem::path& executable_dir) {
  const std::filesystem::path relative = RelativeOpenClSourcePath(path, root);
  if (relative.empty() || executable_dir.empty()) return path;
  for (const std::filesystem::path& candidate : {executable_dir / "opencl", executable_dir / "Resources" / "opencl"}) {
    // The marker file is checked with the non-throwing IsRegularFile, so a missing or unreadable
    // folder just moves on to the next candidate.
    if (IsRegularFile(candidate / "runtime-assets.sha256")) return candidate / relative;
  }
  return path;
}

std::filesystem::path ResolveOpenClSourcePath(const std::filesystem::path& path) {
  return ResolveOpenClSourcePath(path, OpenClSourceRoot(), GetExecutableDir());
}

bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload does not throw; any error, such as a missing parent directory, yields
  // false.
  return std::filesystem::is_regular_file(path, error);
}

std::string FormatPathForOpenClDiagnostics(const std::filesystem::path& path) {
  std::string text = path.string();
  const auto invalid = utf8::find_invalid(text.begin(), text.end());
  // find_invalid returns the first byte that does not start a valid UTF-8 sequence, and that byte
  // is what the exception carries.
  if (invalid != text.end()) throw utf8::invalid_utf8(*invalid);
  return text;
}

}  // namespace varnix::detail
