// Declarations of OpenCL programs: sources, build options and membership of the warm-up set.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace varnix {

struct OpenClProgramDescriptor {
  std::string name;
  // Concatenated for the build in this order; headers come first where sources rely on them.
  std::vector<std::filesystem::path> source_paths;
  std::string build_options;
  // Built by WarmUpRequiredPrograms.
  bool required = false;
};

// The programs of one feature area, registered together.
struct OpenClProgramManifest {
  std::string name;
  std::vector<OpenClProgramDescriptor> programs;
};

}  // namespace varnix
