/*
 * Loads a safetensors file in two passes. First it reads the 8-byte length and the JSON header,
 * validates each tensor entry into a PendingTensor and tallies the section size and the total copy
 * size. Then, after the caps and the file length are checked, it reads each tensor's bytes
 * straight into its float vector. Metadata reaches the map's private store through
 * SafetensorsMapAccess. RequireF32Tensor checks an already loaded tensor's dtype, shape and data
 * length for a caller. All failures throw std::runtime_error, and no partly filled map is ever
 * returned.
 */
#include "faldera/safetensors.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnix::nn {
namespace {

using nlohmann::json;

// File bytes are read directly into float storage without swapping, so a build on a big-endian
// host is refused.
static_assert(std::endian::native == std::endian::little, "tensor bytes are copied as little-endian floats");

constexpr uint64_t kMaxHeaderBytes = 0x10000000;       // 256 MiB
constexpr uint64_t kMaxDataBytes = uint64_t{1} << 32;  // 4 GiB
// This equals 2^62 - 1, so times 4 it is at most 2^64 - 4 and the byte count cannot wrap.
constexpr uint64_t kMaxElements = 0x3FFFFFFFFFFFFFFF;  // 4 bytes each must still fit in 64 bits
constexpr std::string_view kMetadataKey = "__metadata__";

// A validated header entry whose bytes have not been read yet.
struct PendingTensor {
  std::string name;
  std::vector<int64_t> shape;
  // Offsets are relative to the start of the data section. After ParseTensorEntry, end >= start
  // and end - start is exactly 4 times the element count.
  uint64_t start = 0;
  uint64_t end = 0;
};

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("safetensors: " + what); }

[[noreturn]] void FailTensor(const std::string& name, const std::string& what) {
  Fail("tensor '" + name + "' " + what);
}

uint64_t DecodeLittleEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  // The loop starts at byte 7 and shifts it up, so byte 0 ends in the lowest 8 bits and the value
  // is read little-endian.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Any JSON integer as a signed value; unsigned values beyond INT64_MAX come out negative.
int64_t AsSigned(const json& value) {
  // A dimension above INT64_MAX turns negative here and is then rejected as a negative shape
  // element.
  return value.is_number_unsigned() ? static_cast<int64_t>(value.get<uint64_t>()) : value.get<int64_t>();
}

// Any JSON integer as an unsigned value; negative values wrap to their two's-complement pattern.
uint64_t AsUnsigned(const json& value) {
  // Wrapped negative offsets then meet the inverted-offset check, the size match and the size caps
  // in LoadSafetensors.
  return value.is_number_unsigned() ? value.get<uint64_t>() : static_cast<uint64_t>(value.get<int64_t>());
}

void ReadMetadata(const json& header, std::unordered_map<std::string, std::string>& metadata) {
  const auto it = header.find(kMetadataKey);
  if (it == header.end()) return;
  // The metadata key is optional, but when it is present every value under it must be a string, or
  // the whole load fails.
  if (!it->is_object()) Fail("__metadata__ must be an object");
  for (const auto& [key, value] : it->items()) {
    if (!value.is_string()) Fail("__metadata__ value for '" + key + "' is not a string");
    metadata.emplace(key, value.get<std::string>());
  }
}

PendingTensor ParseTensorEntry(const std::string& name, const json& entry) {
  if (!entry.is_object()) Fail("tensor entry '" + name + "' must be an object");

  const auto dtype = entry.find("dtype");
  if (dtype == entry.end() || !dtype->is_string()) FailTensor(name, "missing dtype");
  const auto& dtype_text = dtype->get_ref<const std::string&>();
  // Only "F32" is accepted, because every tensor is copied into float storage.
  if (dtype_text != "F32") FailTensor(name, "has unsupported dtype '" + dtype_text + "' (v1 requires F32)");

  const auto shape = entry.find("shape");
  if (shape == entry.end() || !shape->is_array()) FailTensor(name, "missing shape array");
  PendingTensor pending{name, {}, 0, 0};
  pending.shape.reserve(shape->size());
  for (const json& dim : *shape) {
    if (!dim.is_number_integer()) FailTensor(name, "has non-integer shape element");
    const int64_t value = AsSigned(dim);
    if (value < 0) FailTensor(name, "has negative shape element");
    pending.shape.push_back(value);
  }

  const auto offsets = entry.find("data_offsets");
  if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
    FailTensor(name, "missing data_offsets [start, end]");
  }
  const json& start = (*offsets)[0];
  const json& end = (*offsets)[1];
  if (!start.is_number_integer() || !end.is_number_integer()) FailTensor(name, "data_offsets must be integers");
  pending.start = AsUnsigned(start);
  pending.end = AsUnsigned(end);
  if (pending.end < pending.start) FailTensor(name, "has inverted data_offsets");

  // An empty shape counts as zero elements here, so its data_offsets must span zero bytes.
  uint64_t elements = pending.shape.empty() ? 0 : 1;
  for (const int64_t dim : pending.shape) {
    const auto d = static_cast<uint64_t>(dim);
    // A zero dimension makes the product zero for good. The continue skips the division below,
    // which would divide by zero. For example, [3, 0, 5] gives 0 elements.
    if (d == 0) {
      elements = 0;
      continue;
    }
    // Dividing first detects elements * d exceeding 2^64 - 1 without computing the overflowing
    // product.
    if (elements > std::numeric_limits<uint64_t>::max() / d) Fail("shape product overflow");
    elements *= d;
  }
  if (elements > kMaxElements) Fail("tensor byte size overflow");
  const uint64_t expected_bytes = elements * sizeof(float);
  // Shape [2, 3] gives 6 elements and 24 bytes, so offsets [0, 24] pass and [0, 20] fail.
  if (pending.end - pending.start != expected_bytes) {
    FailTensor(name, "byte size " + std::to_string(pending.end - pending.start) + " does not match F32 shape product " +
                         std::to_string(expected_bytes));
  }
  return pending;
}

void ReadExactly(std::ifstream& file, char* destination, uint64_t bytes, const char* item) {
  file.read(destination, static_cast<std::streamsize>(bytes));
  // The gcount comparison rejects a short read even when the stream state looks good.
  if (!file || static_cast<uint64_t>(file.gcount()) != bytes) Fail(std::string("failed reading ") + item);
}

}  // namespace

struct SafetensorsMapAccess {
  // This static accessor is the reader's only write path into the private metadata_ map.
  static std::unordered_map<std::string, std::string>& Metadata(SafetensorsTensorMap& map) { return map.metadata_; }
};

std::string_view SafetensorsTensorMap::metadata(std::string_view key) const {
  // The returned view points into the map's stored string, not into the temporary key.
  const auto it = metadata_.find(std::string(key));
  if (it == metadata_.end()) return {};
  return it->second;
}

SafetensorsTensorMap LoadSafetensors(const std::filesystem::path& path) {
  const std::string shown_path = path.string();
  std::ifstream file(path, std::ios::binary);
  if (!file) Fail("cannot open file: " + shown_path);

  // The size comes from seeking to the end, and the stream is rewound before anything is read.
  file.seekg(0, std::ios::end);
  const std::streamoff end_position = file.tellg();
  file.seekg(0, std::ios::beg);
  if (end_position < 0 || !file) Fail("cannot open file: " + shown_path);
  const auto file_size = static_cast<uint64_t>(end_position);
  if (file_size < 8) Fail("truncated file (no header_len): " + shown_path);

  unsigned char length_bytes[8];
  ReadExactly(file, reinterpret_cast<char*>(length_bytes), sizeof length_bytes, "header_len");
  const uint64_t header_len = DecodeLittleEndian64(length_bytes);
  // The length is checked before header_text is allocated, so a corrupt length cannot request more
  // than 256 MiB.
  if (header_len == 0 || header_len > kMaxHeaderBytes) {
    Fail("invalid header_len=" + std::to_string(header_len) + " in " + shown_path);
  }
  // header_len is at most 2^28 here, so 8 + header_len cannot overflow.
  if (file_size < 8 + header_len) Fail("truncated file (header incomplete): " + shown_path);

  SafetensorsTensorMap map;
  std::vector<PendingTensor> pending;
  uint64_t data_bytes = 0;  // largest end offset: the part of the data section that is read
  uint64_t copy_bytes = 0;  // sum of the tensors' sizes, saturated: what the copies will hold
  {
    // The header text and the parsed JSON live only in this block, so they are freed before any
    // tensor storage is allocated.
    std::string header_text(header_len, '\0');
    ReadExactly(file, header_text.data(), header_len, "JSON header");
    json header;
    try {
      header = json::parse(header_text);
    } catch (const json::exception& error) {
      // Besides syntax errors the parser throws out_of_range for numbers beyond double ("1e400"):
      // both are malformed headers and are reported the same way.
      Fail(std::string("invalid JSON header: ") + error.what());
    }
    if (!header.is_object()) Fail("header must be a JSON object");

    // Metadata is stored before any tensor is parsed, so a bad metadata value fails the load
    // early.
    ReadMetadata(header, SafetensorsMapAccess::Metadata(map));
    for (const auto& [name, entry] : header.items()) {
      if (name == kMetadataKey) continue;
      pending.push_back(ParseTensorEntry(name, entry));
      const PendingTensor& tensor = pending.back();
      // Section size is the highest end offset, not the sum of sizes, because ranges may leave
      // gaps or overlap.
      data_bytes = std::max(data_bytes, tensor.end);
      const uint64_t size = tensor.end - tensor.start;
      // This is a saturating add: if size would push copy_bytes past the 64-bit maximum, it sticks
      // at the maximum and the cap check below fails.
      copy_bytes = size > std::numeric_limits<uint64_t>::max() - copy_bytes ? std::numeric_limits<uint64_t>::max()
                                                                            : copy_bytes + size;
    }
  }

  // Overlapping ranges are allowed, so the copies are capped as well as the section: otherwise a small
  // file could name one range many times and make the reader allocate without bound.
  if (data_bytes > kMaxDataBytes || copy_bytes > kMaxDataBytes) {
    Fail("data section exceeds safety cap in " + shown_path);
  }
  // Both addends are capped by now (header at 256 MiB, data at 4 GiB), so this sum cannot wrap.
  if (file_size < 8 + header_len + data_bytes) Fail("truncated file (tensor data incomplete): " + shown_path);

  // Each tensor is read straight into its own storage: one copy out of the file instead of a staging
  // buffer plus a second copy, and half the peak memory.
  const auto data_section = static_cast<std::streamoff>(8 + header_len);
  for (PendingTensor& entry : pending) {
    SafetensorsTensor tensor;
    tensor.name = entry.name;
    tensor.dtype = SafetensorsDType::F32;
    tensor.shape = std::move(entry.shape);
    // The size was checked to be a multiple of 4, so this division is exact.
    tensor.data.resize((entry.end - entry.start) / sizeof(float));
    // Zero-byte tensors skip the seek and read, leaving an empty vector.
    if (!tensor.data.empty()) {
      // Each tensor seeks to its own offset, because entries come in header order, which need not
      // match their order in the file, and ranges may overlap.
      file.seekg(data_section + static_cast<std::streamoff>(entry.start), std::ios::beg);
      ReadExactly(file, reinterpret_cast<char*>(tensor.data.data()), entry.end - entry.start, "tensor data");
    }
    // try_emplace leaves an existing entry untouched and reports it; the load then throws, and the
    // partly built map is discarded.
    if (!map.tensors.try_emplace(entry.name, std::move(tensor)).second) {
      throw std::runtime_error("SafetensorsTensorMap: duplicate tensor name: " + entry.name);
    }
  }
  return map;
}

const SafetensorsTensor& RequireF32Tensor(const SafetensorsTensorMap& map, std::string_view name,
                                          std::initializer_list<int64_t> expected_shape) {
  const std::string key(name);
  const auto it = map.tensors.find(key);
  if (it == map.tensors.end()) throw std::runtime_error("RequireF32Tensor: key not found: " + key);
  const SafetensorsTensor& tensor = it->second;
  const std::string prefix = "RequireF32Tensor: tensor '" + key + "' ";
  if (tensor.dtype != SafetensorsDType::F32) throw std::runtime_error(prefix + "is not F32");

  // The four-iterator std::equal also compares lengths, so a rank mismatch such as [4] against [4,
  // 1] throws.
  if (!std::equal(tensor.shape.begin(), tensor.shape.end(), expected_shape.begin(), expected_shape.end())) {
    const auto join = [](const auto& dims) {
      std::ostringstream text;
      const char* separator = "";
      for (const int64_t dim : dims) {
        text << separator << dim;
        separator = ", ";
      }
      return text.str();
    };
    throw std::runtime_error(prefix + "shape mismatch; got [" + join(tensor.shape) + "], expected [" +
                             join(expected_shape) + "]");
  }
  if (tensor.numel() != tensor.data.size()) {
    throw std::runtime_error(prefix + "data length does not match shape product");
  }
  return tensor;
}

}  // namespace varnix::nn
