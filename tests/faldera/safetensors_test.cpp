/*
 * Tests LoadSafetensors and RequireF32Tensor on files built by hand. Each test assembles a header
 * with Header and Entry, frames it with SafetensorsBytes, writes it into a per-test scratch
 * directory and loads it. A table of refused inputs pins each refusal to its exact message, and
 * the table's cases also show which check fires first when several could. The load tests compare
 * floats by bit pattern, so NaN payloads, -0.0 and denormals must come through unchanged.
 * RequireF32Tensor is run against a loaded map, then against tensors altered in place to reach its
 * later checks.
 */
#include "faldera/safetensors.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "faldera/safetensors_files.h"

namespace varnix::nn {
namespace {

using testing::FloatBytes;
using testing::LittleEndian64;
using testing::SafetensorsBytes;

// Replaces every occurrence of the token. The search resumes after the inserted text, so a
// replacement that itself contains the token is not scanned again.
std::string Replace(std::string text, std::string_view token, const std::string& with) {
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + with.size())) {
    text.replace(at, token.size(), with);
  }
  return text;
}

std::string LoadError(const std::filesystem::path& path) {
  try {
    LoadSafetensors(path);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(loaded)";
}

class SafetensorsTest : public ::testing::Test {
 protected:
  // Every call uses the same default name unless one is given, so each write overwrites the
  // previous file.
  std::filesystem::path Write(std::string_view bytes, const char* name = "w.safetensors") {
    return testing::WriteFile(dir_.path() / name, bytes);
  }

  testing::ScratchDirectory dir_;
};

// One refused input. The label appears in failure output. When prefix_only is set, only the start
// of the message is fixed and more text must follow it.
struct RejectCase {
  const char* label;
  std::string bytes;
  std::string expected;  // "<path>" stands for the file's path
  bool prefix_only = false;
};

// Builds "name":{body} with no escaping, so a name must not contain quotes or backslashes.
std::string Entry(std::string_view name, std::string_view body) {
  std::string text = "\"";
  text.append(name).append("\":{").append(body).append("}");
  return text;
}

// Joins the entries with commas inside braces and keeps their given order, so the ordering cases
// can put keys in the file out of sorted order.
std::string Header(std::initializer_list<std::string> entries) {
  std::string text = "{";
  const char* separator = "";
  for (const std::string& entry : entries) {
    text += separator + entry;
    separator = ",";
  }
  return text + "}";
}

// The order of several cases pins the order of the checks. Metadata is checked before any tensor
// entry. dtype is checked before shape, so F16 with shape 7 reports the dtype. Tensors are checked
// in key byte order, not file order, so "a" fails before "b", and "B" (0x42) fails before "a"
// (0x61). A header_len of 268435456 passes the length check and then fails for being short, while
// 268435457 is refused outright.
std::vector<RejectCase> RejectCases() {
  // A valid one-float entry. Only the byte-order case uses it, so its "c" never fails and the
  // reported error must come from "a" or "b".
  const std::string good = R"("dtype":"F32","shape":[1],"data_offsets":[0,4])";
  // Four bytes of data, so that a range of [0,4] lies inside the file and the later checks are
  // reached.
  const std::string four = FloatBytes({1.0F});
  return {
      {"seven bytes", std::string(7, '\x01'), "safetensors: truncated file (no header_len): <path>"},
      {"empty file", "", "safetensors: truncated file (no header_len): <path>"},
      {"header_len zero", LittleEndian64(0) + "{}", "safetensors: invalid header_len=0 in <path>"},
      {"header_len at limit, file short", LittleEndian64(268435456) + "{}",
       "safetensors: truncated file (header incomplete): <path>"},
      {"header_len over limit", LittleEndian64(268435457) + "{}",
       "safetensors: invalid header_len=268435457 in <path>"},
      {"header_len all ones", LittleEndian64(~uint64_t{0}),
       "safetensors: invalid header_len=18446744073709551615 in <path>"},
      {"header one byte short", LittleEndian64(3) + "{}", "safetensors: truncated file (header incomplete): <path>"},
      {"unterminated JSON", SafetensorsBytes("{\"a\":"),
       "safetensors: invalid JSON header: [json.exception.parse_error.", true},
      {"JSON with comment", SafetensorsBytes("/*x*/{}"),
       "safetensors: invalid JSON header: [json.exception.parse_error.", true},
      {"JSON with trailing text", SafetensorsBytes("{} {}"),
       "safetensors: invalid JSON header: [json.exception.parse_error.", true},
      {"number beyond double", SafetensorsBytes(R"({"w":{"dtype":"F32","shape":[1e400]}})"),
       "safetensors: invalid JSON header: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"header is an array", SafetensorsBytes("[]"), "safetensors: header must be a JSON object"},
      {"header is a number", SafetensorsBytes("7"), "safetensors: header must be a JSON object"},
      {"metadata not an object", SafetensorsBytes(R"({"__metadata__":["x"]})"),
       "safetensors: __metadata__ must be an object"},
      {"metadata number value", SafetensorsBytes(R"({"__metadata__":{"a":"x","n":1}})"),
       "safetensors: __metadata__ value for 'n' is not a string"},
      {"metadata checked before tensors", SafetensorsBytes(R"({"__metadata__":{"n":null},"a":3})"),
       "safetensors: __metadata__ value for 'n' is not a string"},
      {"entry not an object", SafetensorsBytes(R"({"w":[1]})"), "safetensors: tensor entry 'w' must be an object"},
      {"dtype missing", SafetensorsBytes(Header({Entry("w", R"("shape":[1],"data_offsets":[0,4])")}), four),
       "safetensors: tensor 'w' missing dtype"},
      {"dtype not a string",
       SafetensorsBytes(Header({Entry("w", R"("dtype":0,"shape":[1],"data_offsets":[0,4])")}), four),
       "safetensors: tensor 'w' missing dtype"},
      {"dtype lower case", SafetensorsBytes(Header({Entry("w", R"("dtype":"f32","shape":[1],"data_offsets":[0,4])")})),
       "safetensors: tensor 'w' has unsupported dtype 'f32' (v1 requires F32)"},
      {"dtype F16 before bad shape", SafetensorsBytes(Header({Entry("w", R"("dtype":"F16","shape":7)")})),
       "safetensors: tensor 'w' has unsupported dtype 'F16' (v1 requires F32)"},
      {"shape missing", SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","data_offsets":[0,4])")})),
       "safetensors: tensor 'w' missing shape array"},
      {"shape not an array", SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":{},"data_offsets":[0,4])")})),
       "safetensors: tensor 'w' missing shape array"},
      {"shape with fraction", SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[2,3.0])")})),
       "safetensors: tensor 'w' has non-integer shape element"},
      {"shape with exponent", SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[1e1])")})),
       "safetensors: tensor 'w' has non-integer shape element"},
      {"shape with string", SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":["2"])")})),
       "safetensors: tensor 'w' has non-integer shape element"},
      {"shape negative", SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[-1])")})),
       "safetensors: tensor 'w' has negative shape element"},
      {"shape 2^63", SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[9223372036854775808])")})),
       "safetensors: tensor 'w' has negative shape element"},
      {"offsets missing", SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[1])")})),
       "safetensors: tensor 'w' missing data_offsets [start, end]"},
      {"offsets one element", SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[1],"data_offsets":[0])")})),
       "safetensors: tensor 'w' missing data_offsets [start, end]"},
      {"offsets three elements",
       SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[1],"data_offsets":[0,4,8])")})),
       "safetensors: tensor 'w' missing data_offsets [start, end]"},
      {"offsets an object",
       SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[1],"data_offsets":{"a":0,"b":4})")})),
       "safetensors: tensor 'w' missing data_offsets [start, end]"},
      {"offsets with fraction",
       SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[1],"data_offsets":[0,4.0])")})),
       "safetensors: tensor 'w' data_offsets must be integers"},
      {"offsets inverted", SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[1],"data_offsets":[8,4])")})),
       "safetensors: tensor 'w' has inverted data_offsets"},
      {"offsets negative start",
       SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[1],"data_offsets":[-1,4])")})),
       "safetensors: tensor 'w' has inverted data_offsets"},
      {"shape product overflow",
       SafetensorsBytes(
           Header({Entry("w", R"("dtype":"F32","shape":[4294967296,4294967296,0],"data_offsets":[0,0])")})),
       "safetensors: shape product overflow"},
      {"byte size overflow",
       SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,0])")})),
       "safetensors: tensor byte size overflow"},
      {"empty shape with data",
       SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[],"data_offsets":[0,4])")})),
       "safetensors: tensor 'w' byte size 4 does not match F32 shape product 0"},
      {"size mismatch", SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[2],"data_offsets":[0,4])")})),
       "safetensors: tensor 'w' byte size 4 does not match F32 shape product 8"},
      {"largest byte count, beyond the cap",
       SafetensorsBytes(Header(
           {Entry("w", R"("dtype":"F32","shape":[4611686018427387903],"data_offsets":[0,18446744073709551612])")})),
       "safetensors: data section exceeds safety cap in <path>"},
      {"end one past the cap",
       SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[1073741824],"data_offsets":[1,4294967297])")})),
       "safetensors: data section exceeds safety cap in <path>"},
      {"end exactly at the cap passes it",
       SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[1073741824],"data_offsets":[0,4294967296])")})),
       "safetensors: truncated file (tensor data incomplete): <path>"},
      {"overlapping ranges whose copies exceed the cap",
       SafetensorsBytes(Header({Entry("a", R"("dtype":"F32","shape":[536870913],"data_offsets":[0,2147483652])"),
                                Entry("b", R"("dtype":"F32","shape":[536870913],"data_offsets":[0,2147483652])")})),
       "safetensors: data section exceeds safety cap in <path>"},
      {"tensor data short",
       SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[2],"data_offsets":[0,8])")}), four),
       "safetensors: truncated file (tensor data incomplete): <path>"},
      {"first failing key in byte order",
       SafetensorsBytes(Header({Entry("b", R"("dtype":"F16")"), Entry("a", R"("dtype":"I8")"), Entry("c", good)}),
                        four),
       "safetensors: tensor 'a' has unsupported dtype 'I8' (v1 requires F32)"},
      {"upper case sorts first",
       SafetensorsBytes(Header({Entry("a", R"("dtype":"F16")"), Entry("B", R"("dtype":"I8")")})),
       "safetensors: tensor 'B' has unsupported dtype 'I8' (v1 requires F32)"},
  };
}

// Worked numbers from the table: 4294967296 × 4294967296 is 2^64 and overflows before the trailing
// 0 is multiplied in; 2^62 floats × 4 bytes is 2^64 and overflows the byte size; the cap is passed
// at an end of 4294967296 and refused at 4294967297. Two tensors that both cover [0,2147483652]
// sum to 4294967304 copied bytes and are refused, even though each end lies under the cap.
TEST_F(SafetensorsTest, RefusesEveryBadFileWithItsMessage) {
  for (const RejectCase& c : RejectCases()) {
    const std::filesystem::path path = Write(c.bytes);
    // The expected message holds "<path>", and this swaps in the real file path, because the
    // loader's messages include it.
    const std::string expected = Replace(c.expected, "<path>", path.string());
    const std::string actual = LoadError(path);
    // These messages continue with text from the JSON parser. Only the fixed start is compared,
    // and EXPECT_GT requires that some detail follows it.
    if (c.prefix_only) {
      EXPECT_EQ(actual.substr(0, expected.size()), expected) << c.label;
      EXPECT_GT(actual.size(), expected.size()) << c.label;
    } else {
      EXPECT_EQ(actual, expected) << c.label;
    }
  }
}

// A missing file has an exact message that includes the path. A directory must also be refused
// with a runtime_error, but only its "safetensors: " prefix is fixed.
TEST_F(SafetensorsTest, RefusesMissingFileAndDirectory) {
  const std::filesystem::path missing = dir_.path() / "missing.safetensors";
  EXPECT_EQ(LoadError(missing), "safetensors: cannot open file: " + missing.string());
  const std::string directory_error = LoadError(dir_.path());
  EXPECT_EQ(directory_error.rfind("safetensors: ", 0), 0U) << directory_error;
}

// Layout of the data: "a" and "c" both read bytes 0 to 8. Then come two gap bytes, and "b" reads
// three floats from 10 to 22, at an unaligned offset. "empty" and "scalar" have a shape product of
// 0 and empty ranges. The unknown "extra" key in "a" is accepted.
TEST_F(SafetensorsTest, LoadsValuesBitExactFromAnyRangeAndIgnoresTrailingBytes) {
  // A quiet NaN that carries payload bits, which would be lost if the loader converted values
  // instead of copying the bits.
  const float nan_payload = std::bit_cast<float>(0x7FC01234U);
  const float denormal = std::numeric_limits<float>::denorm_min();
  // Two bytes of gap put "b" at an unaligned offset; "c" shares "a"'s range; bytes after the
  // largest end are never part of a tensor.
  const std::string data =
      FloatBytes({1.5F, -0.0F}) + "\x01\x02" + FloatBytes({nan_payload, denormal, -3.25e30F}) + "trailing";
  const std::string header = Header({
      Entry("a", R"("dtype":"F32","shape":[2],"data_offsets":[0,8],"extra":[1,2])"),
      Entry("b", R"("dtype":"F32","shape":[3,1],"data_offsets":[10,22])"),
      Entry("c", R"("dtype":"F32","shape":[1,2],"data_offsets":[0,8])"),
      Entry("empty", R"("dtype":"F32","shape":[0,3],"data_offsets":[22,22])"),
      Entry("scalar", R"("dtype":"F32","shape":[],"data_offsets":[4,4])"),
  });
  const SafetensorsTensorMap map = LoadSafetensors(Write(SafetensorsBytes(header, data)));

  ASSERT_EQ(map.tensors.size(), 5U);
  struct Expected {
    const char* name;
    std::vector<int64_t> shape;
    std::vector<float> values;
  };
  // A shape of [] has no elements here, so "scalar" holds no values.
  const Expected expected[] = {
      {"a", {2}, {1.5F, -0.0F}},    {"b", {3, 1}, {nan_payload, denormal, -3.25e30F}},
      {"c", {1, 2}, {1.5F, -0.0F}}, {"empty", {0, 3}, {}},
      {"scalar", {}, {}},
  };
  for (const Expected& e : expected) {
    const auto it = map.tensors.find(e.name);
    ASSERT_NE(it, map.tensors.end()) << e.name;
    const SafetensorsTensor& t = it->second;
    EXPECT_EQ(t.name, e.name);
    EXPECT_EQ(t.dtype, SafetensorsDType::F32);
    EXPECT_EQ(t.shape, e.shape) << e.name;
    ASSERT_EQ(t.data.size(), e.values.size()) << e.name;
    for (size_t i = 0; i < e.values.size(); ++i) {
      // Compares as uint32 because float EXPECT_EQ would fail for a NaN against itself and would
      // treat -0.0 as equal to 0.0.
      EXPECT_EQ(std::bit_cast<uint32_t>(t.data[i]), std::bit_cast<uint32_t>(e.values[i])) << e.name << "[" << i << "]";
    }
  }
  // A file without __metadata__ answers every key with an empty view whose data is null.
  EXPECT_EQ(map.metadata("anything").data(), nullptr);
  EXPECT_EQ(map.metadata("anything").size(), 0U);
}

TEST_F(SafetensorsTest, MetadataOnlyHeaderGivesEmptyMapAndVerbatimValues) {
  const SafetensorsTensorMap map = LoadSafetensors(
      Write(SafetensorsBytes(R"({"__metadata__":{"format":"pt","empty":"","text":"a \"b\" \u00e9"}})")));
  EXPECT_TRUE(map.tensors.empty());
  EXPECT_EQ(map.metadata("format"), "pt");
  EXPECT_EQ(map.metadata("text"), "a \"b\" \xC3\xA9");
  EXPECT_EQ(map.metadata("empty"), "");
  // A present but empty value has non-null data, which is what keeps it apart from a missing key.
  EXPECT_NE(map.metadata("empty").data(), nullptr);
  EXPECT_EQ(map.metadata("missing").data(), nullptr);
  // Lookup is by exact key, so a prefix of "format" finds nothing.
  EXPECT_EQ(map.metadata("forma").data(), nullptr);
}

TEST_F(SafetensorsTest, MovedMapKeepsEverything) {
  SafetensorsTensorMap source = LoadSafetensors(Write(SafetensorsBytes(
      Header({R"("__metadata__":{"k":"v"})", Entry("w", R"("dtype":"F32","shape":[1],"data_offsets":[0,4])")}),
      FloatBytes({2.0F}))));
  const SafetensorsTensorMap moved = std::move(source);
  EXPECT_EQ(moved.metadata("k"), "v");
  // The moved-to map still serves both metadata and tensors.
  EXPECT_EQ(RequireF32Tensor(moved, "w", {1}).data, std::vector<float>{2.0F});
}

// Map shared by the RequireF32Tensor tests: "w" is a 2×3 tensor holding 1 to 6, and "e" has shape
// [] with an empty range.
class RequireF32TensorTest : public SafetensorsTest {
 protected:
  void SetUp() override {
    map_ = LoadSafetensors(
        Write(SafetensorsBytes(Header({Entry("w", R"("dtype":"F32","shape":[2,3],"data_offsets":[0,24])"),
                                       Entry("e", R"("dtype":"F32","shape":[],"data_offsets":[0,0])")}),
                               FloatBytes({1, 2, 3, 4, 5, 6}))));
  }

  // Returns the exception text, or "(found)" when the tensor passed every check.
  std::string Error(std::string_view name, std::initializer_list<int64_t> shape) {
    try {
      RequireF32Tensor(map_, name, shape);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "(found)";
  }

  SafetensorsTensorMap map_;
};

TEST_F(RequireF32TensorTest, ReturnsTheStoredTensorForTheExactShape) {
  // Comparing addresses shows that the function returns a reference into the map, not a copy.
  EXPECT_EQ(&RequireF32Tensor(map_, "w", {2, 3}), &map_.tensors.at("w"));
  EXPECT_EQ(&RequireF32Tensor(map_, "e", {}), &map_.tensors.at("e"));
}

// Key lookup is case-sensitive, and shapes must match exactly, not just in element count: [6] and
// [] are refused for a 2×3 tensor, and [1] is refused for shape [].
TEST_F(RequireF32TensorTest, ReportsMismatchesInCheckOrder) {
  EXPECT_EQ(Error("x", {2, 3}), "RequireF32Tensor: key not found: x");
  EXPECT_EQ(Error("W", {2, 3}), "RequireF32Tensor: key not found: W");
  EXPECT_EQ(Error("w", {3, 2}), "RequireF32Tensor: tensor 'w' shape mismatch; got [2, 3], expected [3, 2]");
  EXPECT_EQ(Error("w", {6}), "RequireF32Tensor: tensor 'w' shape mismatch; got [2, 3], expected [6]");
  EXPECT_EQ(Error("w", {}), "RequireF32Tensor: tensor 'w' shape mismatch; got [2, 3], expected []");
  EXPECT_EQ(Error("e", {1}), "RequireF32Tensor: tensor 'e' shape mismatch; got [], expected [1]");

  // Alters the stored tensor in place to reach checks that no loaded map could fail.
  SafetensorsTensor& w = map_.tensors.at("w");
  w.data.pop_back();
  // The shape matches, so the five remaining floats against a product of 6 are reported as a data
  // length error.
  EXPECT_EQ(Error("w", {2, 3}), "RequireF32Tensor: tensor 'w' data length does not match shape product");
  w.dtype = static_cast<SafetensorsDType>(1);
  // The expected shape {3,2} also mismatches here, yet the dtype error is reported, so dtype is
  // checked before the shape.
  EXPECT_EQ(Error("w", {3, 2}), "RequireF32Tensor: tensor 'w' is not F32");
  w.dtype = SafetensorsDType::F32;
  // With the shape and its expectation both {2,-3}, the error comes from SafetensorsTensor itself
  // and uses that type's own message format.
  w.shape = {2, -3};
  EXPECT_EQ(Error("w", {2, -3}), "SafetensorsTensor: negative shape dimension in w");
}

}  // namespace
}  // namespace varnix::nn
