// libFuzzer entry for LoadSafetensors: any input is either refused with std::runtime_error or yields a
// map whose tensors are internally consistent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "faldera/safetensors.h"
#include "platform/process.h"

namespace {

// The reader takes a path, so every input goes through one file per process, removed at exit.
struct InputFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("varnix-safetensors-fuzz-" + std::to_string(varnix::platform::CurrentProcessId()));
  ~InputFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const std::filesystem::path& InputPath() {
  static const InputFile file;
  return file.path;
}

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(InputPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const varnix::nn::SafetensorsTensorMap map = varnix::nn::LoadSafetensors(InputPath());
    for (const auto& [name, tensor] : map.tensors) {
      Check(name == tensor.name, "key equals tensor name");
      Check(name != "__metadata__", "metadata is not a tensor");
      Check(tensor.dtype == varnix::nn::SafetensorsDType::F32, "dtype is F32");
      for (const int64_t dim : tensor.shape) Check(dim >= 0, "dimensions are non-negative");
      Check(tensor.numel() == tensor.data.size(), "data length equals element count");
      Check(tensor.data.size() * sizeof(float) <= size, "tensor bytes come from the file");
    }
  } catch (const std::runtime_error&) {
    // Refused input: the expected outcome for almost everything.
  }
  return 0;
}
