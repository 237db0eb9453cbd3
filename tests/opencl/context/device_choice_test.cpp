/*
 * Tests how ChooseOpenClDevice picks one device from a list of candidates built in memory, with no
 * OpenCL runtime involved. Each candidate carries an integer cast to a device handle, and the
 * tests compare the chosen handle back to that integer. The sharing cases swap in FakeLookup as
 * the extension lookup. FakeLookup returns fake D3D11 and OpenGL query functions, and the device
 * lists those functions report come from file-scope globals. The fixture resets those globals and
 * VARNIX_OPENCL_DEVICE before each test, and it restores the previous lookup afterwards, so tests
 * do not see each other's settings.
 */
#include "opencl/context/opencl_device_choice.h"

#include <gtest/gtest.h>

#include <CL/cl_gl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "opencl/context/opencl_sharing.h"

namespace varnix::detail {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

template <typename Handle>
Handle FakeHandle(uintptr_t value) {
  // The handle is only an integer in pointer form, so Chosen can turn the chosen handle back into
  // the id the test passed in.
  return reinterpret_cast<Handle>(value);
}

const cl_platform_id kPlatform = FakeHandle<cl_platform_id>(0x100);

// Builds a candidate on the shared platform with the compiler always marked available, so only
// type, memory, compute units and the usable flag vary between cases.
OpenClDeviceCandidate Device(uintptr_t id, const std::string& vendor, const std::string& name, uint64_t type,
                             uint64_t memory, uint32_t compute_units, bool usable = true) {
  OpenClDeviceCandidate candidate;
  candidate.platform = kPlatform;
  candidate.device = FakeHandle<cl_device_id>(id);
  candidate.capabilities.vendor = vendor;
  candidate.capabilities.name = name;
  candidate.capabilities.device_type = type;
  candidate.capabilities.global_mem_size = memory;
  candidate.capabilities.max_compute_units = compute_units;
  candidate.capabilities.available = usable;
  candidate.capabilities.compiler_available = true;
  return candidate;
}

// Fake sharing extensions: the devices they report are set per test.
std::vector<cl_device_id> g_preferred_d3d11;
std::vector<cl_device_id> g_all_d3d11;
std::vector<cl_device_id> g_gl_devices;
bool g_offer_d3d11 = false;
bool g_offer_gl = false;

// Answers like a D3D11 device query: the set argument picks the preferred list or the full list.
// An empty list fails with CL_DEVICE_NOT_FOUND, and at most `entries` handles are copied.
cl_int CL_API_CALL FakeD3D11(cl_platform_id, cl_uint source, void*, cl_uint set, cl_uint entries, cl_device_id* devices,
                             cl_uint* count) {
  if (source != kClD3D11DeviceKhr) return CL_INVALID_VALUE;
  const std::vector<cl_device_id>& list = set == kClPreferredDevicesForD3D11Khr ? g_preferred_d3d11 : g_all_d3d11;
  if (list.empty()) return CL_DEVICE_NOT_FOUND;
  if (count != nullptr) *count = static_cast<cl_uint>(list.size());
  if (devices != nullptr)
    std::memcpy(devices, list.data(), std::min<size_t>(entries, list.size()) * sizeof(cl_device_id));
  return CL_SUCCESS;
}

// Answers the GL context query with the byte size of g_gl_devices, copying at most `size` bytes.
// It succeeds even when the list is empty.
cl_int CL_API_CALL FakeGLInfo(const cl_context_properties*, cl_gl_context_info info, size_t size, void* value,
                              size_t* size_ret) {
  if (info != CL_DEVICES_FOR_GL_CONTEXT_KHR) return CL_INVALID_VALUE;
  if (size_ret != nullptr) *size_ret = g_gl_devices.size() * sizeof(cl_device_id);
  if (value != nullptr)
    std::memcpy(value, g_gl_devices.data(), std::min(size, g_gl_devices.size() * sizeof(cl_device_id)));
  return CL_SUCCESS;
}

// A null result stands for a platform without the extension, so each flag decides whether the
// chooser can query that kind of sharing at all.
void* FakeLookup(cl_platform_id, const char* name) {
  if (g_offer_d3d11 && std::strcmp(name, "clGetDeviceIDsFromD3D11KHR") == 0) return reinterpret_cast<void*>(&FakeD3D11);
  if (g_offer_gl && std::strcmp(name, "clGetGLContextInfoKHR") == 0) return reinterpret_cast<void*>(&FakeGLInfo);
  return nullptr;
}

class DeviceChoiceTest : public ::testing::Test {
 protected:
  // The globals and the variable persist across tests in this process, so each test starts with no
  // sharing devices, no extensions and no requested name.
  void SetUp() override {
    previous_lookup_ = SetOpenClExtensionLookup(&FakeLookup);
    g_preferred_d3d11.clear();
    g_all_d3d11.clear();
    g_gl_devices.clear();
    g_offer_d3d11 = g_offer_gl = false;
    ::unsetenv("VARNIX_OPENCL_DEVICE");
  }
  void TearDown() override {
    // Puts back the lookup saved in SetUp and leaves the variable naming the pthread device for
    // any later test in the process.
    SetOpenClExtensionLookup(previous_lookup_);
    ::setenv("VARNIX_OPENCL_DEVICE", "pthread", 1);
  }

  static uintptr_t Chosen(const std::vector<OpenClDeviceCandidate>& candidates,
                          const OpenClInitializationOptions& options = {}) {
    // Converts the chosen handle back to the id given to Device, so the expected values are plain
    // numbers.
    return reinterpret_cast<uintptr_t>(ChooseOpenClDevice(candidates, options).device);
  }
  static std::string ErrorOf(const std::vector<OpenClDeviceCandidate>& candidates,
                             const OpenClInitializationOptions& options = {}) {
    // Yields the message of the error the choice raises, so whole messages can be compared.
    return ::varnix::test::ErrorOf([&] { ChooseOpenClDevice(candidates, options); });
  }

  OpenClExtensionLookup previous_lookup_ = nullptr;
  void* const host_handle_ = FakeHandle<void*>(0xD3D);
};

TEST_F(DeviceChoiceTest, AutomaticChoicePrefersTheBestGpu) {
  struct Case {
    const char* what;
    std::vector<OpenClDeviceCandidate> candidates;
    uintptr_t expected;
  };
  // The cases together give the ranking: any GPU beats a CPU regardless of size, then more global
  // memory, then more compute units, then the earlier position. Unusable devices are dropped
  // first, and a device whose type has extra bits besides GPU still counts as a GPU.
  const Case cases[] = {
      {"GPU over a bigger CPU",
       {Device(1, "Cpu", "Big", CL_DEVICE_TYPE_CPU, 64 * kGiB, 64),
        Device(2, "Gpu", "Small", CL_DEVICE_TYPE_GPU, kGiB, 1)},
       2},
      {"more memory wins",
       {Device(1, "Gpu", "A", CL_DEVICE_TYPE_GPU, 4 * kGiB, 80),
        Device(2, "Gpu", "B", CL_DEVICE_TYPE_GPU, 8 * kGiB, 10)},
       2},
      {"equal memory: more compute units",
       {Device(1, "Gpu", "A", CL_DEVICE_TYPE_GPU, 8 * kGiB, 20),
        Device(2, "Gpu", "B", CL_DEVICE_TYPE_GPU, 8 * kGiB, 40)},
       2},
      {"equal in all: the earlier",
       {Device(1, "Gpu", "A", CL_DEVICE_TYPE_GPU, 8 * kGiB, 40),
        Device(2, "Gpu", "B", CL_DEVICE_TYPE_GPU, 8 * kGiB, 40)},
       1},
      {"unusable GPUs are skipped",
       {Device(1, "Gpu", "A", CL_DEVICE_TYPE_GPU, 16 * kGiB, 80, false),
        Device(2, "Gpu", "B", CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_DEFAULT, 2 * kGiB, 8)},
       2},
  };
  for (const Case& c : cases) EXPECT_EQ(Chosen(c.candidates), c.expected) << c.what;
}

TEST_F(DeviceChoiceTest, WithoutAGpuTheAutomaticChoiceFailsWithTheListing) {
  const std::vector<OpenClDeviceCandidate> cpu_only = {
      Device(1, "GenuineIntel", "pthread-cpu", CL_DEVICE_TYPE_CPU, kGiB, 2),
      Device(2, "Acme", "Accel", CL_DEVICE_TYPE_ACCELERATOR, kGiB, 2, false)};
  // The listing joins vendor and name with a space and marks unusable devices, so the CPU is
  // listed as usable yet still refused by the automatic choice.
  EXPECT_EQ(ErrorOf(cpu_only),
            "[FATAL] Devicore: no usable OpenCL GPU device was found. Available devices:\n  - GenuineIntel pthread-cpu"
            "\n  - Acme Accel (unusable)");
  const std::vector<OpenClDeviceCandidate> none_usable = {Device(1, "Gpu", "A", CL_DEVICE_TYPE_GPU, kGiB, 2, false)};
  // When no candidate is usable, the error is a different one with no listing.
  EXPECT_EQ(ErrorOf(none_usable), "[FATAL] Devicore: OpenCL devices exist, but none are usable.");
}

TEST_F(DeviceChoiceTest, RequestedNameChoosesAnyTypeByCaseInsensitiveSubstring) {
  const std::vector<OpenClDeviceCandidate> mixed = {
      Device(1, "Gpu", "Fast", CL_DEVICE_TYPE_GPU, 8 * kGiB, 40),
      Device(2, "GenuineIntel", "pthread-skylake", CL_DEVICE_TYPE_CPU, 16 * kGiB, 2),
      Device(3, "Acme", "Accel pthread", CL_DEVICE_TYPE_ACCELERATOR, kGiB, 1),
  };
  ::setenv("VARNIX_OPENCL_DEVICE", "INTEL PTHREAD", 1);
  // The request matches case-insensitively against "vendor name": "GenuineIntel pthread-skylake"
  // contains "intel pthread", while "Acme Accel pthread" does not, so only device 2 qualifies even
  // though device 1 is a GPU.
  EXPECT_EQ(Chosen(mixed), 2u);
  ::setenv("VARNIX_OPENCL_DEVICE", "PThread", 1);  // matches both: the accelerator ranks higher
  EXPECT_EQ(Chosen(mixed), 3u);
  ::setenv("VARNIX_OPENCL_DEVICE", "", 1);  // empty: ignored
  // With the name ignored, the automatic ranking applies and the GPU, device 1, wins.
  EXPECT_EQ(Chosen(mixed), 1u);
  ::setenv("VARNIX_OPENCL_DEVICE", "acme", 1);
  OpenClInitializationOptions options;
  options.preferred_device = "genuineintel";  // the option overrides the variable
  EXPECT_EQ(Chosen(mixed, options), 2u);
  options.preferred_device = "";  // an empty option falls back to the variable
  EXPECT_EQ(Chosen(mixed, options), 3u);
}

// The request names only the unusable card, so the choice fails instead of falling back to the
// usable GPU, and the listing still shows both devices.
TEST_F(DeviceChoiceTest, RequestedNameMatchingOnlyAnUnusableDeviceFails) {
  const std::vector<OpenClDeviceCandidate> candidates = {Device(1, "Gpu", "Fast", CL_DEVICE_TYPE_GPU, kGiB, 4),
                                                         Device(2, "Old", "Card", CL_DEVICE_TYPE_GPU, kGiB, 4, false)};
  OpenClInitializationOptions options;
  options.preferred_device = "old card";
  EXPECT_EQ(ErrorOf(candidates, options),
            "[FATAL] Devicore: preferred OpenCL device 'old card' was not found among usable devices. Available "
            "devices:\n  - Gpu Fast\n  - Old Card (unusable)");
}

// OpenGL sharing needs both gl_context and gl_device_context set, as well as the platform offering
// clGetGLContextInfoKHR. Missing any one of the three gives the same error.
TEST_F(DeviceChoiceTest, OpenGLSharingNeedsBothHandlesAndTheExtension) {
  const std::vector<OpenClDeviceCandidate> gpus = {Device(1, "Gpu", "A", CL_DEVICE_TYPE_GPU, 8 * kGiB, 40),
                                                   Device(2, "Gpu", "B", CL_DEVICE_TYPE_GPU, kGiB, 4)};
  const std::string gl_error = "[FATAL] Devicore: no usable OpenCL device supports OpenGL sharing.";
  OpenClInitializationOptions dc_only;
  dc_only.gl_device_context = host_handle_;
  g_offer_gl = true;
  g_gl_devices = {gpus[0].device, gpus[1].device};
  EXPECT_EQ(ErrorOf(gpus, dc_only), gl_error);

  OpenClInitializationOptions gl;
  gl.gl_context = host_handle_;
  EXPECT_EQ(ErrorOf(gpus, gl), gl_error);  // no device context
  gl.gl_device_context = host_handle_;
  g_gl_devices = {gpus[1].device};
  // Device 1 ranks higher on memory, but only device 2 is in the list the GL query reports, so
  // sharing restricts the candidates before ranking.
  EXPECT_EQ(Chosen(gpus, gl), 2u);  // only the listed device qualifies
  g_offer_gl = false;
  EXPECT_EQ(ErrorOf(gpus, gl), gl_error);  // platform without the extension
}

// A D3D11 device alone enables the D3D11 path. Both fake lists empty makes the query fail, which
// the chooser reports as no sharing device rather than passing the query error through.
TEST_F(DeviceChoiceTest, D3D11SharingUsesPreferredThenAllDevices) {
  const std::vector<OpenClDeviceCandidate> gpus = {Device(1, "Gpu", "A", CL_DEVICE_TYPE_GPU, 8 * kGiB, 40),
                                                   Device(2, "Gpu", "B", CL_DEVICE_TYPE_GPU, kGiB, 4)};
  OpenClInitializationOptions d3d;
  d3d.d3d11_device = host_handle_;
  const std::string d3d_error = "[FATAL] Devicore: no usable OpenCL device supports D3D11 sharing.";
  EXPECT_EQ(ErrorOf(gpus, d3d), d3d_error);  // extension missing
  g_offer_d3d11 = true;
  EXPECT_EQ(ErrorOf(gpus, d3d), d3d_error);  // both sets empty
  g_all_d3d11 = {gpus[0].device, gpus[1].device};
  // With only the full set populated, both GPUs qualify and the ranking picks the one with more
  // memory.
  EXPECT_EQ(Chosen(gpus, d3d), 1u);
  g_preferred_d3d11 = {gpus[1].device};  // the preferred set decides when it has devices
  EXPECT_EQ(Chosen(gpus, d3d), 2u);
}

// Names must equal a whole space-separated token. Prefixes, suffixes, a trailing space and the
// empty name are all rejected, even where the text contains them as substrings.
TEST(OpenClDeviceCapabilitiesTest, SupportsExtensionMatchesWholeTokensOnly) {
  OpenClDeviceCapabilities caps;
  caps.extensions = "cl_khr_fp64_ext cl_khr_fp64 cl_khr_icd";
  struct Case {
    const char* name;
    bool supported;
  };
  const Case cases[] = {{"cl_khr_fp64", true}, {"cl_khr_icd", true}, {"cl_khr_fp64_ext", true}, {"cl_khr", false},
                        {"khr_icd", false},    {"", false},          {"cl_khr_fp", false},      {"cl_khr_icd ", false}};
  for (const Case& c : cases) EXPECT_EQ(caps.SupportsExtension(c.name), c.supported) << c.name;
  caps.extensions = "cl_khr_fp64_ext";
  EXPECT_FALSE(caps.SupportsExtension("cl_khr_fp64"));
  // A default-constructed record has an empty extension string and supports nothing.
  EXPECT_FALSE(OpenClDeviceCapabilities{}.SupportsExtension("cl_khr_fp64"));
}

}  // namespace
}  // namespace varnix::detail
