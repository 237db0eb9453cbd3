/*
 * Checks that every program the OpenCL backend registers under the opencl_dag_ prefix builds
 * without a warning and defines exactly the expected kernels. Registration runs first. Each
 * matching name is then built through the test fixture, and its kernel names are gathered into a
 * map. That map is compared whole against the table, so a missing, extra or renamed program or
 * kernel fails the last check.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "opencl/kernels/cl_test_fixture.h"
#include "opencl/programs/kilnworks.h"
#include "opencl/programs/opencl_program_table.h"

namespace varnix::test {
namespace {

// The edit-graph programs as the program table registers them, each with exactly its kernels.
TEST(GpuDagProgramsTest, EveryProgramBuildsWithItsKernels) {
  // Vectors compare element by element, so each kernel list must be written in the order
  // KernelNames returns.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"opencl_dag_geometry_camera", {"dag_camera_to_working", "dag_geometry_orient"}},
      {"opencl_dag_primary_grade", {"dag_primary_grade", "dag_primary_grade_neighbor"}},
      {"opencl_dag_local_tone", {"dag_local_tone_apply", "dag_local_tone_blur", "dag_local_tone_log_luminance"}},
      {"opencl_dag_mask", {"dag_mask_color_range", "dag_mask_luminance_range"}},
      {"opencl_dag_ai_mask_coverage", {"dag_ai_mask_coverage", "dag_mask_blend"}},
      {"opencl_dag_display_to_ap1", {"dag_display_to_ap1"}},
      {"opencl_dag_drt", {"dag_drt", "dag_film_print_scan"}},
      {"opencl_dag_film_print", {"dag_film_grain_negative", "dag_film_print"}},
      {"opencl_dag_film_grain", {"dag_film_grain_field", "dag_film_grain_post"}},
  };
  RegisterOpenClBackendPrograms();
  std::map<std::string, std::vector<std::string>> registered;
  for (const std::string& name : Kilnworks::Instance().RegisteredProgramNames()) {
    // rfind with start position 0 can only match at the front, so this skips every name not
    // beginning with opencl_dag_.
    if (name.rfind("opencl_dag_", 0) != 0) continue;
    SCOPED_TRACE(name);
    ClTestProgram built{RegisteredProgram{name}};
    registered[name] = built.KernelNames();
    // Any occurrence of the substring warning in the build log fails the test, and the whole log
    // is printed with the failure.
    EXPECT_EQ(built.BuildLog().find("warning"), std::string::npos) << built.BuildLog();
  }
  EXPECT_EQ(registered, expected);
}

}  // namespace
}  // namespace varnix::test
