/*
 * Runs the Vulkan probe against a fake loader, so that failures of loader, instance and devices
 * can be tested without hardware, and checks the detector that logs probe results. The fake entry
 * points receive no context of their own, so they read their behaviour from one global object and
 * count their calls in it. A test sets a field there, probes, looks at the reason and the
 * counters, and sets the field back before the next fault. SetUp restores a working loader with
 * one device before each test of the fixture. The detector test needs no loader, as it is handed a
 * probe function.
 */
#include "core/engine/vulkan_runtime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine/gpu_detector.h"

namespace pv {
namespace {

using namespace vulkan_runtime;

// Vulkan packs the major version from bit 22 and the minor from bit 12: 4194304 + 4096 = 4198400
// is 1.1, just below the 1.2 that the probe asks for.
constexpr std::uint32_t VK_1_1 = 4198400;
constexpr std::uint32_t VK_1_3 = (1u << 22) | (3u << 12);

// One fake Vulkan loader at a time; entry points are plain functions.
struct FakeVulkan {
  // A name listed here makes symbol() return null, as a loader without that entry point would.
  std::set<std::string> missing;
  std::int32_t version_code = VK_SUCCESS;
  std::uint32_t instance_version = VK_1_3;
  std::int32_t create_code = VK_SUCCESS;
  bool null_instance = false;
  bool create_throws = false;
  // Devices are listed in two calls, first for the count and then for the handles. Each call has
  // its own result code so that either can fail alone.
  std::int32_t count_code = VK_SUCCESS;
  std::int32_t fetch_code = VK_SUCCESS;
  std::uint32_t written = 0;  // handles written by the second call; 0: all
  struct Device {
    std::uint32_t version;
    std::string name;       // raw bytes, up to 256
    std::uint32_t type = 1;  // VkPhysicalDeviceType: integrated
  };
  std::vector<Device> devices;
  bool properties_throw = false;
  bool destroy_throws = false;
  int create_calls = 0;
  int destroy_calls = 0;
  // Device indexes in the order their properties were read, which shows where the probe stopped
  // looking.
  std::vector<int> properties_read;
};
FakeVulkan fake;

std::int32_t enumerate_version(std::uint32_t* v) {
  *v = fake.instance_version;
  return fake.version_code;
}
std::int32_t create_instance(const VkInstanceCreateInfo* info, const void*, VkInstance* out) {
  ++fake.create_calls;
  // The call is counted but no handle is handed out, so the probe has no instance to destroy
  // afterwards.
  if (fake.create_throws) throw std::runtime_error("driver fault");
  EXPECT_EQ(info->pApplicationInfo->apiVersion, VK_API_VERSION_1_2);
  EXPECT_STREQ(info->pApplicationInfo->pApplicationName, "Parlovance");
  *out = fake.null_instance ? nullptr : reinterpret_cast<VkInstance>(0x1);
  return fake.create_code;
}
std::int32_t enumerate_devices(VkInstance, std::uint32_t* count, VkPhysicalDevice* devices) {
  // A null array is the question for the count; the caller sizes its array by that answer before
  // calling again.
  if (!devices) {
    *count = static_cast<std::uint32_t>(fake.devices.size());
    return fake.count_code;
  }
  // The override must not exceed the count reported by the first call, or the loop writes past the
  // caller's array.
  const std::uint32_t n = fake.written ? fake.written : *count;
  // A handle is the device's index plus one, so that the first device is not a null handle;
  // device_properties takes the one off again.
  for (std::uint32_t i = 0; i < n; ++i) devices[i] = reinterpret_cast<VkPhysicalDevice>(std::uintptr_t{i + 1});
  *count = n;
  return fake.fetch_code;
}
void device_properties(VkPhysicalDevice device, void* buffer) {
  const int index = static_cast<int>(reinterpret_cast<std::uintptr_t>(device)) - 1;
  fake.properties_read.push_back(index);
  if (fake.properties_throw) throw std::runtime_error("driver fault");
  auto* bytes = static_cast<unsigned char*>(buffer);
  // The values go to their offsets in VkPhysicalDeviceProperties: apiVersion at 0, deviceType at
  // 16 behind four 32-bit fields, and deviceName at 20.
  std::memcpy(bytes, &fake.devices[index].version, 4);
  std::memcpy(bytes + 16, &fake.devices[index].type, 4);
  // The name field holds 256 bytes. No terminator is added here: a shorter name relies on a zeroed
  // buffer, and a name of 256 bytes fills the field without any zero.
  std::memcpy(bytes + 20, fake.devices[index].name.data(), std::min<size_t>(256, fake.devices[index].name.size()));
}
void destroy_instance(VkInstance, const void*) {
  ++fake.destroy_calls;
  // The count goes up before the throw, so a failing destroy still shows as called.
  if (fake.destroy_throws) throw std::runtime_error("driver fault");
}

class FakeLibrary : public DynamicLibrary {
 public:
  void* symbol(const char* name) const override {
    // Checked before the known names, so that a test can take away an entry point that the fake
    // does provide.
    if (fake.missing.count(name)) return nullptr;
    const std::string n(name);
    if (n == "vkEnumerateInstanceVersion") return reinterpret_cast<void*>(&enumerate_version);
    if (n == "vkCreateInstance") return reinterpret_cast<void*>(&create_instance);
    if (n == "vkEnumeratePhysicalDevices") return reinterpret_cast<void*>(&enumerate_devices);
    if (n == "vkGetPhysicalDeviceProperties") return reinterpret_cast<void*>(&device_properties);
    if (n == "vkDestroyInstance") return reinterpret_cast<void*>(&destroy_instance);
    return nullptr;
  }
};

// Each probe gets a new library object, yet settings and counters carry on, as they live in the
// global fake.
std::unique_ptr<DynamicLibrary> fake_loader(const QString& name) {
  EXPECT_EQ(name, "libvulkan.so.1");
  return std::make_unique<FakeLibrary>();
}

class VulkanProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = FakeVulkan{};
    fake.devices = {{VK_1_3, "Example GPU"}};
  }
  VulkanProbeResult probe() { return probe_vulkan_runtime(fake_loader); }
};

TEST_F(VulkanProbeTest, LoaderChecks) {
  // An absent library is reported by throwing from the loader function, not by returning null.
  auto missing_loader = [](const QString&) -> std::unique_ptr<DynamicLibrary> { throw LibraryLoadError("absent"); };
  EXPECT_EQ(probe_vulkan_runtime(missing_loader), (VulkanProbeResult{false, "loader_missing", ""}));

  fake.missing = {"vkEnumerateInstanceVersion"};
  EXPECT_EQ(probe().reason, "loader_api_too_old");
  fake.missing = {};
  // Here the entry point exists but its call fails, which is reported like a loader that lacks it.
  fake.version_code = -3;
  EXPECT_EQ(probe().reason, "loader_api_too_old");
  // None of the three refusals so far got as far as creating an instance.
  EXPECT_EQ(fake.create_calls, 0);
  fake.version_code = VK_SUCCESS;
  // The lower bound is inclusive: exactly 1.2 is accepted, 1.1 is not.
  fake.instance_version = VK_API_VERSION_1_2;
  EXPECT_TRUE(probe().available);
  fake.instance_version = VK_1_1;
  EXPECT_EQ(probe().reason, "loader_api_too_old");
  fake.missing = {"vkDestroyInstance"};  // reported even with an old version
  EXPECT_EQ(probe().reason, "loader_invalid");
}

TEST_F(VulkanProbeTest, InstanceAndEnumerationResults) {
  fake.create_code = -9;
  EXPECT_EQ(probe().reason, "instance_unavailable_-9");
  fake.create_code = VK_SUCCESS;
  fake.null_instance = true;
  // A success code with a null handle is still a failure, and the reason carries that code, 0.
  EXPECT_EQ(probe().reason, "instance_unavailable_0");
  // The attempt that failed with -9 did set a handle. It is not destroyed either, so the result
  // code decides whether an instance exists.
  EXPECT_EQ(fake.destroy_calls, 0);
  fake.null_instance = false;
  fake.create_throws = true;
  EXPECT_EQ(probe().reason, "instance_probe_failed");
  fake.create_throws = false;

  // VK_INCOMPLETE is not an error for the count; the probe goes on to fetch the handles.
  fake.count_code = VK_INCOMPLETE;
  EXPECT_TRUE(probe().available);
  fake.count_code = -3;
  EXPECT_EQ(probe().reason, "device_probe_failed_-3");
  fake.count_code = VK_SUCCESS;
  fake.fetch_code = -4;
  EXPECT_EQ(probe().reason, "device_probe_failed_-4");
  fake.fetch_code = VK_SUCCESS;
  fake.devices.clear();
  EXPECT_EQ(probe().reason, "device_missing");
  // The four are the incomplete count, the two failed enumerations and the empty list. The failed
  // creations further up add none.
  EXPECT_EQ(fake.destroy_calls, 4);  // every created instance is destroyed
}

TEST_F(VulkanProbeTest, DeviceSelectionAndNames) {
  fake.devices = {{VK_1_1, "Old"}, {VK_1_3, "  New GPU  "}};
  // The index is the place in the loader's full list, so the skipped old device still counts and
  // the result is 1. Spaces around the name are trimmed.
  EXPECT_EQ(probe(), (VulkanProbeResult{true, "available", "New GPU", "", 1}));
  fake.properties_read.clear();
  fake.devices = {{VK_1_3, "First"}, {VK_1_3, "Second"}};
  EXPECT_EQ(probe().device_name, "First");
  // The first suitable graphics processor ends the search, so the second device is not even
  // queried.
  EXPECT_EQ(fake.properties_read, std::vector<int>{0});
  fake.devices = {{VK_1_1, "Old"}, {VK_1_3, "New"}};
  // The count said two but only the old device is handed over. The new one must not be looked at,
  // since its slot was never filled.
  fake.written = 1;  // the second call writes fewer handles
  EXPECT_EQ(probe().reason, "device_api_too_old");
  fake.written = 0;
  // The byte 0xff cannot occur in UTF-8. It is decoded to the replacement character, and the
  // device is still accepted.
  fake.devices = {{VK_1_3, std::string("Bad\xff") + "Name"}, {VK_1_3, std::string(256, 'N')}};
  EXPECT_EQ(probe().device_name, QString("Bad") + QChar(0xFFFD) + "Name");
  // With no zero in the field, reading has to stop at its end, and the full 256 characters come
  // back.
  fake.devices = {{VK_1_3, std::string(256, 'N')}};
  EXPECT_EQ(probe().device_name, QString(256, 'N'));
  fake.properties_throw = true;
  // Taken before the throwing probe, so that the check afterwards proves the instance is destroyed
  // once on the exception path too.
  const int destroyed = fake.destroy_calls;
  EXPECT_EQ(probe().reason, "device_probe_failed");
  EXPECT_EQ(fake.destroy_calls, destroyed + 1);
  fake.properties_throw = false;
  // A fault while cleaning up must not spoil a result that has already been found.
  fake.destroy_throws = true;
  EXPECT_TRUE(probe().available);
}

// A device of processor type (lavapipe, SwiftShader) is no graphics
// processor: it is named, and taken only when the tests ask for it.
TEST_F(VulkanProbeTest, SoftwareDevicesAreNotGraphicsProcessors) {
  constexpr std::uint32_t CPU = VK_PHYSICAL_DEVICE_TYPE_CPU, DISCRETE = 2, VIRTUAL = 3;
  struct Case {
    const char* name;
    std::vector<FakeVulkan::Device> devices;
    // Accepting software is a fallback, not an equal choice: a card at index 1 still wins over
    // llvmpipe at index 0. A software device is named separately only when no device was taken,
    // and one that is too old is not named at all.
    bool accept_cpu_device;
    VulkanProbeResult expected;
  } cases[] = {
      {"software only", {{VK_1_3, "llvmpipe (LLVM 15.0.6, 256 bits)", CPU}}, false,
       {false, "device_software_only", "", "llvmpipe (LLVM 15.0.6, 256 bits)"}},
      {"software only, accepted", {{VK_1_3, "llvmpipe (LLVM 15.0.6, 256 bits)", CPU}}, true,
       {true, "available", "llvmpipe (LLVM 15.0.6, 256 bits)", "", 0}},
      {"software listed before the card", {{VK_1_3, "llvmpipe", CPU}, {VK_1_3, "Card", DISCRETE}}, false,
       {true, "available", "Card", "", 1}},
      {"the card preferred when software is accepted", {{VK_1_3, "llvmpipe", CPU}, {VK_1_3, "Card", DISCRETE}}, true,
       {true, "available", "Card", "", 1}},
      {"the first software device accepted, in its place",
       {{VK_1_1, "Old card", DISCRETE}, {VK_1_3, "SwiftShader", CPU}, {VK_1_3, "llvmpipe", CPU}}, true,
       {true, "available", "SwiftShader", "", 1}},
      {"two software devices: the first named", {{VK_1_3, "SwiftShader", CPU}, {VK_1_3, "llvmpipe", CPU}}, false,
       {false, "device_software_only", "", "SwiftShader"}},
      {"an old card beside software", {{VK_1_1, "Old card", DISCRETE}, {VK_1_3, "llvmpipe", CPU}}, false,
       {false, "device_software_only", "", "llvmpipe"}},
      {"old software only", {{VK_1_1, "llvmpipe", CPU}}, true, {false, "device_api_too_old", "", ""}},
      {"a virtual graphics processor counts", {{VK_1_3, "virtio-gpu", VIRTUAL}}, false,
       {true, "available", "virtio-gpu", "", 0}},
  };
  for (const Case& c : cases) {
    fake.devices = c.devices;
    // Only the device list changes between the cases; the other settings keep the working values
    // from SetUp.
    EXPECT_EQ(probe_vulkan_runtime(fake_loader, c.accept_cpu_device), c.expected) << c.name;
  }
}

TEST(GpuDetectorTest, LogsEachProbeAndKeepsTheDeviceName) {
  std::vector<std::pair<QString, Json>> events;
  VulkanProbeResult next{true, "available", "  Example GPU ", "", 3};
  bool fail = false;
  // Both functions capture by reference, so changing next or fail steers the following detect()
  // call, and the events gather over the whole test.
  GpuDetector detector([&](const QString& e, const Json& f) { events.emplace_back(e, f); },
                       [&]() -> VulkanProbeResult {
                         if (fail) throw std::runtime_error("boom");
                         return next;
                       });
  EXPECT_TRUE(detector.detect());
  EXPECT_EQ(detector.device_name, "Example GPU");
  EXPECT_EQ(detector.device_index, 3);
  EXPECT_EQ(events.back().second, (Json{{"has_gpu", true}, {"reason", "available"}, {"device_name", "Example GPU"}}));
  fail = true;
  EXPECT_FALSE(detector.detect());
  EXPECT_EQ(events.back().first, "gpu_probe_failed");
  // The event carries the type of the exception but not its text, "boom".
  EXPECT_EQ(events.back().second, (Json{{"code", "GPU_PROBE_FAILED"}, {"error_type", "runtime_error"}}));
  EXPECT_EQ(detector.device_name, "Example GPU");  // kept on a failed probe
  fail = false;
  // A contradictory answer: nothing available, yet a name and an index. The detector drops both
  // and logs the empty reason as "unknown".
  next = {false, "", "Stale", "", 2};
  EXPECT_FALSE(detector.detect());
  EXPECT_EQ(detector.device_name, "");
  EXPECT_EQ(detector.device_index, -1);
  EXPECT_EQ(events.back().second, (Json{{"has_gpu", false}, {"reason", "unknown"}, {"device_name", ""}}));
  // A software device passed over is named in the event.
  next = {false, "device_software_only", "", " llvmpipe "};
  // The events above have no software_device_name key; it is added only when such a device was
  // named.
  EXPECT_FALSE(detector.detect());
  EXPECT_EQ(detector.software_device_name, "llvmpipe");
  EXPECT_EQ(events.back().second, (Json{{"has_gpu", false},
                                        {"reason", "device_software_only"},
                                        {"device_name", ""},
                                        {"software_device_name", "llvmpipe"}}));
  // A device found now must clear the software name that the previous detection left in the
  // detector.
  next = {true, "available", "Example GPU"};
  EXPECT_TRUE(detector.detect());
  EXPECT_EQ(detector.software_device_name, "");
}

}  // namespace
}  // namespace pv
