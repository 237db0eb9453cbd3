// Reader for safetensors weight files: an 8-byte little-endian header length, a JSON header and a raw
// data section. Only F32 tensors are accepted, and hard caps bound what a corrupt file can make the
// reader allocate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "faldera_export.h"
#include "include/gpu/safetensors_tensor.h"

namespace varnix::nn {

class SafetensorsTensorMap;

// Reads and validates the whole file; throws std::runtime_error naming the first problem. Either the
// complete map is returned or nothing.
FALDERA_EXPORT SafetensorsTensorMap LoadSafetensors(const std::filesystem::path& path);

class FALDERA_EXPORT SafetensorsTensorMap {
 public:
  SafetensorsTensorMap() = default;
  SafetensorsTensorMap(SafetensorsTensorMap&&) noexcept = default;
  SafetensorsTensorMap& operator=(SafetensorsTensorMap&&) noexcept = default;
  SafetensorsTensorMap(const SafetensorsTensorMap&) = delete;
  SafetensorsTensorMap& operator=(const SafetensorsTensorMap&) = delete;

  // The "__metadata__" value for `key`, or an empty view (null data) when the key is absent. Valid
  // while the map lives unchanged.
  std::string_view metadata(std::string_view key) const;

  // Every tensor of the file, keyed by its name.
  std::unordered_map<std::string, SafetensorsTensor> tensors;

 private:
  // The reader's way in. A friend function would not do: a DLL-imported class cannot befriend an
  // imported function (the friend declaration drops the import).
  friend struct SafetensorsMapAccess;

  std::unordered_map<std::string, std::string> metadata_;
};

// The F32 tensor `name` of `map` with exactly `expected_shape`; throws std::runtime_error otherwise.
FALDERA_EXPORT const SafetensorsTensor& RequireF32Tensor(const SafetensorsTensorMap& map, std::string_view name,
                                                         std::initializer_list<int64_t> expected_shape);

}  // namespace varnix::nn
