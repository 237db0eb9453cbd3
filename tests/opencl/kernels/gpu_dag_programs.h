// The edit-graph programs as the program table lists them: sources in concatenation order and build options.
#pragma once

#include <string>
#include <vector>

namespace varnix::test {

// One buildable program: a lookup name, the source paths in the order they are joined, and the
// option string handed to the OpenCL compiler.
struct ClProgramEntry {
  std::string name;
  std::vector<std::string> sources;
  std::string options;
};

// Builds the whole table afresh on every call and returns it by value. The prefixes nest, so film
// + "film_print_math.h" becomes "include/edit/runtime/film/film_print_math.h".
inline std::vector<ClProgramEntry> GpuDagPrograms() {
  const std::string inc = "include/color/";
  const std::string rt = "include/edit/runtime/";
  const std::string film = rt + "film/";
  const std::string cl = "edit/runtime/opencl/shader/";
  const std::string ce = inc + "color_encoding_math.h";
  const std::string rgc = rt + "aces_reference_gamut_compression.h";
  // Every program shares this option. Only opencl_dag_film_grain appends a define, with a leading
  // space so that the two flags stay separate words.
  const std::string options = "-cl-std=CL1.2";
  return {
      {"opencl_dag_geometry_camera",
       {ce, rt + "dng_profile_gpu_math.h", rgc, cl + "geometry_camera.cl"},
       options},
      {"opencl_dag_primary_grade",
       {ce, cl + "oklab.cl", cl + "primary_grade.cl", cl + "primary_grade_neighbor.cl"},
       options},
      {"opencl_dag_local_tone", {ce, cl + "local_tone.cl"}, options},
      {"opencl_dag_mask", {ce, cl + "oklab.cl", cl + "mask.cl"}, options},
      {"opencl_dag_ai_mask_coverage", {cl + "ai_mask_coverage.cl"}, options},
      {"opencl_dag_display_to_ap1",
       {ce, rt + "raster_linearize_math.h", rt + "aces2_reference_math.h", rt + "display_to_ap1_math.h",
        cl + "display_to_ap1.cl"},
       options},
      {"opencl_dag_drt",
       {ce, rgc, cl + "drt_params.cl", cl + "common.cl", cl + "cst.cl", cl + "drt.cl", film + "film_print_math.h",
        film + "film_grain_field.h", film + "film_grain_tile.h", film + "film_grain_negative.h",
        cl + "film_print_scan.cl"},
       options},
      {"opencl_dag_film_print",
       {ce, rgc, film + "film_print_math.h", film + "film_grain_field.h", film + "film_grain_tile.h",
        film + "film_grain_negative.h", cl + "film_print.cl", cl + "film_grain_negative.cl"},
       options},
      {"opencl_dag_film_grain",
       {ce, film + "film_grain_field.h", film + "film_grain_tile.h", film + "film_grain_post.h",
        cl + "film_grain_post.cl"},
       options + " -DCE_OPENCL_POW_EXP2_LOG2"},
  };
}

// Linear search that rebuilds the table on each call. The first entry with an equal name wins. An
// unknown name returns a default entry with an empty name, no sources and empty options, not an
// error, so callers must check for it.
inline ClProgramEntry GpuDagProgramNamed(const std::string& name) {
  for (const ClProgramEntry& program : GpuDagPrograms()) {
    if (program.name == name) {
      return program;
    }
  }
  return {};
}

}  // namespace varnix::test
