/*
 * Checks how an install directory becomes installer arguments. CleanAbsolutePath resolves a
 * relative path against the working directory and removes '.', '..', doubled slashes and trailing
 * slashes, and InstallerArguments puts the cleaned path after '/S' as a single unquoted '/D='
 * argument.
 */
#include "tools/update_helper/installer_arguments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/scratch_dir.h"

namespace varnix::update_helper {
namespace {

// Runs the test body with the working directory set to a scratch directory.
class InstallerArgumentsTest : public ::testing::Test {
 protected:
  // Moves into the scratch directory so relative cases resolve to a known place; TearDown moves
  // back because the working directory is shared by the whole process.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  varnix::testing::ScratchDir dir_;
  std::filesystem::path previous_;
};

TEST_F(InstallerArgumentsTest, CleansAndAnchorsTheInstallDirectory) {
  const std::string cwd = dir_.path().string();
  // '..' never climbs above the root, so '/opt/app/../../..' ends at '/', while spaces in names
  // are kept as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"relative", cwd + "/relative"},
      {"./a/b", cwd + "/a/b"},
      {"a/../target dir", cwd + "/target dir"},
      {"../up", dir_.path().parent_path().string() + "/up"},
      {"/opt//app/./bin/", "/opt/app/bin"},
      {"/opt/app/bin/..", "/opt/app"},
      {"/opt/app/../../..", "/"},
      {"/", "/"},
      {"/opt/My App", "/opt/My App"},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(CleanAbsolutePath(given), expected) << given;
  }
}

TEST_F(InstallerArgumentsTest, PutsTheUnquotedTargetLast) {
  EXPECT_EQ(InstallerArguments("/opt/My App/../Varnix"), (std::vector<std::string>{"/S", "/D=/opt/Varnix"}));
  EXPECT_EQ(InstallerArguments("sub dir"), (std::vector<std::string>{"/S", "/D=" + dir_.path().string() + "/sub dir"}));
}

}  // namespace
}  // namespace varnix::update_helper
