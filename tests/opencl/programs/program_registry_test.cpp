/*
 * Tests the registry that holds named program manifests and passes their programs into the
 * Kilnworks store. `SetUpTestSuite` registers the built-in table twice to show that a repeated
 * call is harmless. The tests depend on their order, because both singletons are shared: the first
 * checks the exact table contents before later tests add manifests, and the last leaves a manifest
 * that can never register. A manifest added after a registration pass reaches the store only on
 * the next pass. A manifest counts as passed only after all of its programs registered, so a
 * failed one is tried again on each later pass.
 */
#include "opencl/programs/opencl_program_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/error_of.h"
#include "opencl/programs/kilnworks.h"
#include "opencl/programs/opencl_program_table.h"
#include "opencl/programs/opencl_source_paths.h"

namespace varnix {
namespace {

using ::testing::ElementsAre;
using ::varnix::test::ErrorOf;

// The path sits in a folder no build reads, so nothing needs to exist there; for example,
// ("late_manifest", "late_program") gives `/elsewhere/late_program.cl`, with no options and not
// required.
OpenClProgramManifest OneProgram(const std::string& manifest, const std::string& program) {
  return {manifest, {{program, {"/elsewhere/" + program + ".cl"}, "", false}}};
}

class ProgramRegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterOpenClBackendPrograms();
    // The second call must neither throw nor add anything, which the first test then confirms
    // through exact counts.
    RegisterOpenClBackendPrograms();
  }
  // Both members refer to process-wide singletons, so state carries over from one test to the
  // next.
  OpenClBackendProgramRegistry& registry_ = OpenClBackendProgramRegistry::Instance();
  Kilnworks& store_ = Kilnworks::Instance();
};

// Runs first: later cases add manifests of their own.
TEST_F(ProgramRegistryTest, TableRegistersFiveManifestsAndTwentyProgramsOnce) {
  // The manifest names come back in sorted order.
  EXPECT_THAT(registry_.RegisteredManifestNames(),
              ElementsAre("gpu_dag", "opencl_geometry", "raw_faldera", "raw_processor", "scope_analyzer"));
  const std::vector<std::string> table_programs = {"edit_geometry_lens_calib",
                                                   "opencl_dag_ai_mask_coverage",
                                                   "opencl_dag_display_to_ap1",
                                                   "opencl_dag_drt",
                                                   "opencl_dag_film_grain",
                                                   "opencl_dag_film_print",
                                                   "opencl_dag_geometry_camera",
                                                   "opencl_dag_local_tone",
                                                   "opencl_dag_mask",
                                                   "opencl_dag_primary_grade",
                                                   "opencl_geometry_utils",
                                                   "raw_faldera_conv_bayer",
                                                   "raw_faldera_conv_xtrans",
                                                   "raw_faldera_structural",
                                                   "raw_processor_core",
                                                   "raw_processor_cvt_ref_space",
                                                   "raw_processor_debayer_rcd",
                                                   "raw_processor_highlight",
                                                   "raw_processor_xtrans",
                                                   "scope_analyzer"};
  // Exact equality shows the store holds only the table's twenty programs at this point, sorted,
  // each registered once.
  EXPECT_EQ(store_.RegisteredProgramNames(), table_programs);
  // Repeated registration calls neither throw nor register twice.
  EXPECT_NO_THROW(RegisterOpenClBackendPrograms());
  EXPECT_NO_THROW(RegisterOpenClGpuDagPrograms());
  for (const std::string& name : table_programs) {
    const std::vector<std::filesystem::path> paths = store_.RegisteredSourcePaths(name);
    ASSERT_FALSE(paths.empty()) << name;
    for (const std::filesystem::path& path : paths) {
      EXPECT_TRUE(path.is_absolute()) << path;
      // A non-empty relative part means each registered path lies under the source root.
      EXPECT_FALSE(detail::RelativeOpenClSourcePath(path).empty()) << path;
    }
  }
}

TEST_F(ProgramRegistryTest, TableEntriesCarryTheirSourcesAndOptions) {
  const auto relative = [&](const std::string& program) {
    std::vector<std::string> paths;
    for (const auto& path : store_.RegisteredSourcePaths(program)) {
      // `generic_string` uses forward slashes, so the expectations match on every platform.
      paths.push_back(detail::RelativeOpenClSourcePath(path).generic_string());
    }
    return paths;
  };
  // Order matters because the store joins sources in order: shared headers must come before the
  // `.cl` files that use them.
  EXPECT_THAT(relative("raw_processor_core"),
              ElementsAre("decoders/processor/operators/gpu/opencl_shader/raw_utils_opencl.cl",
                          "decoders/processor/operators/gpu/opencl_shader/to_linear_ref.cl"));
  EXPECT_THAT(relative("edit_geometry_lens_calib"),
              ElementsAre("include/edit/runtime/lens_calib_math.h", "edit/runtime/lens/opencl/shader/lens_calib.cl"));
  EXPECT_THAT(
      relative("opencl_dag_film_print"),
      ElementsAre("include/color/color_encoding_math.h", "include/edit/runtime/aces_reference_gamut_compression.h",
                  "include/edit/runtime/film/film_print_math.h", "include/edit/runtime/film/film_grain_field.h",
                  "include/edit/runtime/film/film_grain_tile.h", "include/edit/runtime/film/film_grain_negative.h",
                  "edit/runtime/opencl/shader/film_print.cl", "edit/runtime/opencl/shader/film_grain_negative.cl"));
  // Only the count of this program's sources is checked.
  EXPECT_EQ(relative("opencl_dag_drt").size(), 11u);

  const std::map<std::string, std::string> options = {
      {"raw_processor_xtrans", "-cl-std=CL1.2"},
      {"scope_analyzer", "-cl-std=CL1.2"},
      {"raw_faldera_conv_bayer",
       "-cl-std=CL1.2 -DIN_CHANNEL_BLOCKS=6 -DOUT_CHANNEL_BLOCKS=6 -DIN_LOGICAL_CHANNELS=24 -DOUT_LOGICAL_CHANNELS=24"},
      {"raw_faldera_conv_xtrans",
       "-cl-std=CL1.2 -DIN_CHANNEL_BLOCKS=8 -DOUT_CHANNEL_BLOCKS=8 -DIN_LOGICAL_CHANNELS=32 -DOUT_LOGICAL_CHANNELS=32"},
      {"opencl_dag_film_grain", "-cl-std=CL1.2 -DCE_OPENCL_POW_EXP2_LOG2"},
  };
  // Options are stored as one string, exactly as the table gives them.
  for (const auto& [program, expected] : options) EXPECT_EQ(store_.RegisteredBuildOptions(program), expected);
}

TEST_F(ProgramRegistryTest, ManifestErrors) {
  // Fails because "gpu_dag" was already stored by the table.
  EXPECT_EQ(ErrorOf([&] { registry_.RegisterManifest(OneProgram("gpu_dag", "dag_again")); }),
            "OpenClBackendProgramRegistry: duplicate manifest registration: gpu_dag");
  EXPECT_EQ(ErrorOf([&] { registry_.RegisterProgramsForManifest("no_such_manifest"); }),
            "OpenClBackendProgramRegistry: manifest is not registered: no_such_manifest");
  EXPECT_EQ(ErrorOf([&] {
              registry_.RegisterManifest({"", OneProgram("x", "y").programs});
            }),
            "OpenClBackendProgramRegistry: manifest name must not be empty.");
  // Refused before anything is stored: the same name is free afterwards.
  EXPECT_EQ(ErrorOf([&] {
              // An empty program list is refused before anything is stored, so the same name can
              // be used in the next call.
              registry_.RegisterManifest({"fresh_manifest", {}});
            }),
            "OpenClBackendProgramRegistry: manifest must contain programs: fresh_manifest");
  EXPECT_NO_THROW(registry_.RegisterManifest(OneProgram("fresh_manifest", "fresh_program")));
  EXPECT_NO_THROW(registry_.RegisterProgramsForManifest("fresh_manifest"));
  // A manifest that already passed is skipped, so its program is not registered twice.
  EXPECT_NO_THROW(registry_.RegisterProgramsForManifest("fresh_manifest"));  // already passed: left alone
  EXPECT_FALSE(store_.RegisteredSourcePaths("fresh_program").empty());
}

TEST_F(ProgramRegistryTest, LateManifestReachesTheStoreOnTheNextRegistrationCall) {
  registry_.RegisterManifest(OneProgram("late_manifest", "late_program"));
  // Registering a manifest does not touch the store.
  EXPECT_TRUE(store_.RegisteredSourcePaths("late_program").empty());
  // Any registration pass picks up manifests that have not passed yet.
  RegisterOpenClBackendPrograms();
  EXPECT_EQ(store_.RegisteredSourcePaths("late_program"),
            std::vector<std::filesystem::path>{"/elsewhere/late_program.cl"});
}

// Runs last: the clashing manifest makes every later registration pass fail.
TEST_F(ProgramRegistryTest, FailedManifestStaysUnregisteredAndKeepsEarlierPrograms) {
  OpenClProgramManifest clashing{
      "clashing_manifest",
      {{"clash_first", {"/elsewhere/a.cl"}, "", false}, {"scope_analyzer", {"/elsewhere/b.cl"}, "", false}}};
  registry_.RegisterManifest(std::move(clashing));
  // The store's duplicate error reaches the caller unchanged.
  EXPECT_EQ(ErrorOf([&] { registry_.RegisterAllPrograms(); }),
            "Kilnworks: duplicate program registration: scope_analyzer");
  // No rollback: the program stored before the failure stays in the store.
  EXPECT_FALSE(store_.RegisteredSourcePaths("clash_first").empty());
  // Still unregistered, so every later pass tries it again and fails the same way.
  EXPECT_EQ(ErrorOf([&] { registry_.RegisterProgramsForManifest("clashing_manifest"); }),
            "Kilnworks: duplicate program registration: clash_first");
}

}  // namespace
}  // namespace varnix
