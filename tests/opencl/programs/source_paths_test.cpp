/*
 * Tests the helpers that map OpenCL source paths: one finds the part of a path below the source
 * root, one redirects registered paths into a packaged asset folder next to the executable, and
 * one checks that a path is valid UTF-8 before it goes into a message. The defaults test ties
 * these helpers to the real build tree and to the running test binary.
 */
#include "opencl/programs/opencl_source_paths.h"

#include <gtest/gtest.h>

#include <utf8.h>

#include "opencl/test_files.h"

namespace varnix::detail {
namespace {

using ::varnix::testing::TempDir;
using ::varnix::testing::WriteFile;

TEST(RelativeOpenClSourcePathTest, OnlyPathsBelowTheRootHaveARelativePart) {
  const std::filesystem::path root = "/build/src";
  struct Case {
    std::filesystem::path path;
    std::filesystem::path relative;
  };
  // Paths are normalized before comparison: "." and a ".." that stays inside the root still match.
  // "/build/srcx" shares the text but not a path component with the root, and ".." that leaves the
  // root, another root or a relative path all give an empty result.
  const Case cases[] = {
      {"/build/src/edit/lens.cl", "edit/lens.cl"},
      {"/build/src/./edit/../edit/lens.cl", "edit/lens.cl"},
      {"/build/srcx/lens.cl", ""},
      {"/build/src/../lens.cl", ""},
      {"/other/lens.cl", ""},
      {"relative/lens.cl", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RelativeOpenClSourcePath(c.path, root), c.relative) << c.path;
  }
}

TEST(ResolveOpenClSourcePathTest, AssetFolderWithChecksumListWins) {
  TempDir exe;
  const std::filesystem::path root = "/build/src";
  const std::filesystem::path registered = root / "edit/lens.cl";

  // Neither folder: the registered path as it is.
  EXPECT_EQ(ResolveOpenClSourcePath(registered, root, exe.path()), registered);

  // A directory of that name is not the checksum list.
  std::filesystem::create_directories(exe.path() / "opencl" / "runtime-assets.sha256");
  // Only a regular file counts as the checksum list.
  EXPECT_EQ(ResolveOpenClSourcePath(registered, root, exe.path()), registered);

  WriteFile(exe.path() / "Resources/opencl/runtime-assets.sha256", "");
  // With a list under `Resources/opencl`, that folder serves the sources, although `opencl` still
  // holds only a directory under the list's name.
  EXPECT_EQ(ResolveOpenClSourcePath(registered, root, exe.path()), exe.path() / "Resources/opencl/edit/lens.cl");

  // The directory is removed so a real list can take its name. After this both folders have a
  // list, and the result shows the plain `opencl` folder is chosen over `Resources/opencl`.
  std::filesystem::remove(exe.path() / "opencl" / "runtime-assets.sha256");
  WriteFile(exe.path() / "opencl/runtime-assets.sha256", "");
  EXPECT_EQ(ResolveOpenClSourcePath(registered, root, exe.path()), exe.path() / "opencl/edit/lens.cl");

  // Outside the root, or without an executable directory: unchanged.
  EXPECT_EQ(ResolveOpenClSourcePath("/elsewhere/lens.cl", root, exe.path()), "/elsewhere/lens.cl");
  // An empty executable directory turns redirection off.
  EXPECT_EQ(ResolveOpenClSourcePath(registered, root, {}), registered);
}

TEST(ResolveOpenClSourcePathTest, DefaultsUseTheBuildTreeAndTheRunningExecutable) {
  EXPECT_TRUE(OpenClSourceRoot().is_absolute());
  EXPECT_TRUE(IsRegularFile(OpenClSourceRoot() / "opencl/programs/opencl_program_table.cpp"));
  // The test binary is expected to run from a `bin` folder.
  EXPECT_EQ(GetExecutableDir().filename(), "bin");
  // The build packages the sources beside the tools, so table paths resolve into that folder.
  const std::filesystem::path registered = OpenClSourceRoot() / "edit/runtime/lens/opencl/shader/lens_calib.cl";
  EXPECT_EQ(ResolveOpenClSourcePath(registered),
            GetExecutableDir() / "opencl/edit/runtime/lens/opencl/shader/lens_calib.cl");
}

TEST(FormatPathForOpenClDiagnosticsTest, Utf8PassesAndBrokenSequencesThrow) {
  // Valid UTF-8, here two accented letters, passes through byte for byte.
  EXPECT_EQ(FormatPathForOpenClDiagnostics("/data/objectif \xc3\xa9t\xc3\xa9.cl"),
            "/data/objectif \xc3\xa9t\xc3\xa9.cl");
  // Bytes that are not valid UTF-8 throw the utf8 library's exception instead of being passed
  // through.
  EXPECT_THROW(FormatPathForOpenClDiagnostics("/data/\xff\xfe.cl"), utf8::invalid_utf8);
}

}  // namespace
}  // namespace varnix::detail
