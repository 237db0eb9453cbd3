// The program table. Source paths are relative to the source tree's src directory; the build copies
// every quoted .cl and .h path of this file into the asset folder, so this file is the one list of them.
#include "opencl/programs/opencl_program_table.h"

#include <initializer_list>
#include <mutex>
#include <string>

#include "opencl/programs/opencl_program_registry.h"
#include "opencl/programs/opencl_source_paths.h"

namespace varnix {
namespace {

constexpr const char* kClStd12 = "-cl-std=CL1.2";

// Runs its function until one run completes; concurrent first callers wait for the running one.
class OnceGuard {
 public:
  // The mutex is not recursive, so `function` must not call Run on this same guard.
  template <typename Function>
  void Run(Function&& function) {
    std::lock_guard lock(mutex_);
    // A caller that was blocked on the mutex while the first run finished returns here without
    // running the function.
    if (done_) return;
    function();
    // done_ is set only after `function` returns. If it throws, lock_guard still unlocks, done_
    // stays false and the next caller runs it again.
    done_ = true;
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
};

// Each source is joined to OpenClSourceRoot(), so a descriptor holds absolute build-tree paths in
// the listed order. Any `build_options` given replaces kClStd12 entirely, which is why the custom
// strings below repeat -cl-std=CL1.2.
OpenClProgramDescriptor Program(std::string name, std::initializer_list<const char*> sources,
                                std::string build_options = kClStd12) {
  OpenClProgramDescriptor descriptor;
  descriptor.name = std::move(name);
  for (const char* source : sources) descriptor.source_paths.push_back(detail::OpenClSourceRoot() / source);
  descriptor.build_options = std::move(build_options);
  return descriptor;
}

OpenClProgramManifest Manifest(std::string name, bool required,
                               std::initializer_list<OpenClProgramDescriptor> programs) {
  // The initializer list is copied into the manifest's program vector.
  OpenClProgramManifest manifest{std::move(name), programs};
  // The manifest-wide flag overwrites `required` on every program, so one manifest cannot mix
  // required and optional programs.
  for (OpenClProgramDescriptor& program : manifest.programs) program.required = required;
  return manifest;
}

// The manifest is built inside the guard, so a factory only runs, and allocates, when registration
// actually happens.
void Register(OnceGuard& guard, OpenClProgramManifest (*make)()) {
  guard.Run([make] { OpenClBackendProgramRegistry::Instance().RegisterManifest(make()); });
}

OpenClProgramManifest RawProcessorManifest() {
  // A required manifest. raw_utils_opencl.cl is listed separately in both the core and the RCD
  // programs, because each program carries its own source list.
  return Manifest(
      "raw_processor", true,
      {Program("raw_processor_core", {"decoders/processor/operators/gpu/opencl_shader/raw_utils_opencl.cl",
                                      "decoders/processor/operators/gpu/opencl_shader/to_linear_ref.cl"}),
       Program("raw_processor_debayer_rcd", {"decoders/processor/operators/gpu/opencl_shader/raw_utils_opencl.cl",
                                             "decoders/processor/operators/gpu/opencl_shader/debayer_rcd.cl"}),
       Program("raw_processor_xtrans", {"decoders/processor/operators/gpu/opencl_shader/xtrans_interpolate.cl"}),
       Program("raw_processor_highlight", {"decoders/processor/operators/gpu/opencl_shader/highlight_reconstruct.cl"}),
       Program("raw_processor_cvt_ref_space", {"decoders/processor/operators/gpu/opencl_shader/cvt_ref_space.cl"})});
}

OpenClProgramManifest GeometryManifest() {
  // lens_calib_math.h comes before the .cl file that follows it in the same program, so the header
  // is also one of the quoted paths the build copies.
  return Manifest("opencl_geometry", true,
                  {Program("opencl_geometry_utils", {"opencl/opencl_shader/geometry_utils.cl"}),
                   Program("edit_geometry_lens_calib", {"include/edit/runtime/lens_calib_math.h",
                                                        "edit/runtime/lens/opencl/shader/lens_calib.cl"})});
}

OpenClProgramManifest ScopeManifest() {
  return Manifest("scope_analyzer", true, {Program("scope_analyzer", {"edit/scope/opencl_shader/scope_analyzer.cl"})});
}

OpenClProgramManifest FalderaManifest() {
  // Optional manifest. The two conv programs share faldera_conv.cl and differ only in their -D
  // options, so the same source yields two distinct programs.
  return Manifest(
      "raw_faldera", false,
      {Program("raw_faldera_conv_bayer", {"decoders/processor/operators/gpu/opencl_shader/faldera_conv.cl"},
               "-cl-std=CL1.2 -DIN_CHANNEL_BLOCKS=6 -DOUT_CHANNEL_BLOCKS=6 -DIN_LOGICAL_CHANNELS=24 "
               "-DOUT_LOGICAL_CHANNELS=24"),
       Program("raw_faldera_conv_xtrans", {"decoders/processor/operators/gpu/opencl_shader/faldera_conv.cl"},
               "-cl-std=CL1.2 -DIN_CHANNEL_BLOCKS=8 -DOUT_CHANNEL_BLOCKS=8 -DIN_LOGICAL_CHANNELS=32 "
               "-DOUT_LOGICAL_CHANNELS=32"),
       Program("raw_faldera_structural",
               {"tilegate/cfa_mirror.h", "decoders/processor/operators/gpu/opencl_shader/faldera_structural.cl"})});
}

OpenClProgramManifest GpuDagManifest() {
  // Optional manifest. Several programs repeat shared headers such as color_encoding_math.h,
  // because each program's list is independent. The last program is the only one here that adds a
  // define to the default standard flag.
  return Manifest(
      "gpu_dag", false,
      {Program("opencl_dag_geometry_camera",
               {"include/color/color_encoding_math.h", "include/edit/runtime/dng_profile_gpu_math.h",
                "include/edit/runtime/aces_reference_gamut_compression.h",
                "edit/runtime/opencl/shader/geometry_camera.cl"}),
       Program("opencl_dag_primary_grade",
               {"include/color/color_encoding_math.h", "edit/runtime/opencl/shader/oklab.cl",
                "edit/runtime/opencl/shader/primary_grade.cl", "edit/runtime/opencl/shader/primary_grade_neighbor.cl"}),
       Program("opencl_dag_local_tone",
               {"include/color/color_encoding_math.h", "edit/runtime/opencl/shader/local_tone.cl"}),
       Program("opencl_dag_mask", {"include/color/color_encoding_math.h", "edit/runtime/opencl/shader/oklab.cl",
                                   "edit/runtime/opencl/shader/mask.cl"}),
       Program("opencl_dag_ai_mask_coverage", {"edit/runtime/opencl/shader/ai_mask_coverage.cl"}),
       Program("opencl_dag_display_to_ap1",
               {"include/color/color_encoding_math.h", "include/edit/runtime/raster_linearize_math.h",
                "include/edit/runtime/aces2_reference_math.h", "include/edit/runtime/display_to_ap1_math.h",
                "edit/runtime/opencl/shader/display_to_ap1.cl"}),
       Program("opencl_dag_drt",
               {"include/color/color_encoding_math.h", "include/edit/runtime/aces_reference_gamut_compression.h",
                "edit/runtime/opencl/shader/drt_params.cl", "edit/runtime/opencl/shader/common.cl",
                "edit/runtime/opencl/shader/cst.cl", "edit/runtime/opencl/shader/drt.cl",
                "include/edit/runtime/film/film_print_math.h", "include/edit/runtime/film/film_grain_field.h",
                "include/edit/runtime/film/film_grain_tile.h", "include/edit/runtime/film/film_grain_negative.h",
                "edit/runtime/opencl/shader/film_print_scan.cl"}),
       Program("opencl_dag_film_print",
               {"include/color/color_encoding_math.h", "include/edit/runtime/aces_reference_gamut_compression.h",
                "include/edit/runtime/film/film_print_math.h", "include/edit/runtime/film/film_grain_field.h",
                "include/edit/runtime/film/film_grain_tile.h", "include/edit/runtime/film/film_grain_negative.h",
                "edit/runtime/opencl/shader/film_print.cl", "edit/runtime/opencl/shader/film_grain_negative.cl"}),
       Program("opencl_dag_film_grain",
               {"include/color/color_encoding_math.h", "include/edit/runtime/film/film_grain_field.h",
                "include/edit/runtime/film/film_grain_tile.h", "include/edit/runtime/film/film_grain_post.h",
                "edit/runtime/opencl/shader/film_grain_post.cl"},
               "-cl-std=CL1.2 -DCE_OPENCL_POW_EXP2_LOG2")});
}

}  // namespace

void RegisterOpenClRawProcessorPrograms() {
  // Each public function has its own static guard, so a direct call followed by
  // RegisterOpenClBackendPrograms leaves the second registration a no-op. Without it,
  // RegisterManifest would throw on the duplicate name.
  static OnceGuard guard;
  Register(guard, &RawProcessorManifest);
}

void RegisterOpenClGeometryPrograms() {
  static OnceGuard guard;
  Register(guard, &GeometryManifest);
}

void RegisterOpenClScopePrograms() {
  static OnceGuard guard;
  Register(guard, &ScopeManifest);
}

void RegisterOpenClFalderaPrograms() {
  static OnceGuard guard;
  Register(guard, &FalderaManifest);
}

void RegisterOpenClGpuDagPrograms() {
  static OnceGuard guard;
  Register(guard, &GpuDagManifest);
}

void RegisterOpenClBackendPrograms() {
  static OnceGuard guard;
  // If any of the five throws, the outer guard stays undone. The next call retries, and the inner
  // guards skip the manifests that already succeeded.
  guard.Run([] {
    RegisterOpenClRawProcessorPrograms();
    RegisterOpenClGeometryPrograms();
    RegisterOpenClScopePrograms();
    RegisterOpenClFalderaPrograms();
    RegisterOpenClGpuDagPrograms();
  });
  // Runs on every call, outside the guard. It forwards manifests that have not been handed over
  // yet, including ones registered through the individual functions after the first call.
  OpenClBackendProgramRegistry::Instance().RegisterAllPrograms();
}

}  // namespace varnix
