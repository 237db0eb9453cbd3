// Builds weight files byte by byte in a private temporary directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace varnix::nn::testing {

// Owns a directory under the system temp path, named with two random_device draws and created at
// construction. Destruction removes it recursively and ignores errors. Copying is deleted so that
// only one owner removes it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("varnix-safetensors-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string LittleEndian64(uint64_t value) {
  std::string bytes(8, '\0');
  // Least significant byte first: 5 becomes 05 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// header_len prefix, header text, data section.
inline std::string SafetensorsBytes(std::string_view header, std::string_view data = {}) {
  // The header's length in bytes is the eight-byte little-endian prefix, and the data section
  // follows the header with no padding.
  return LittleEndian64(header.size()) + std::string(header) + std::string(data);
}

inline std::string FloatBytes(std::initializer_list<float> values) {
  std::string bytes;
  // Copies each float's in-memory bytes, so the byte order is the host's.
  for (const float value : values) bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  return bytes;
}

inline std::filesystem::path WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  // trunc replaces any earlier file at the path, so a test may rewrite the same name.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace varnix::nn::testing
