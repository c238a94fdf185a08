#pragma once
// Whether the machine offers a Vulkan 1.2 device: opens the Vulkan loader at
// run time, creates a bare instance, reads each physical device's API
// version and name, and destroys the instance again.
#include <QString>
#include <cstdint>

#include "platform/dynamic_library.h"

namespace pv {

struct VulkanProbeResult {
  VulkanProbeResult() = default;
  VulkanProbeResult(bool available, QString reason, QString device_name = {}, QString software_device_name = {},
                    int device_index = -1)
      : available(available),
        reason(std::move(reason)),
        device_name(std::move(device_name)),
        software_device_name(std::move(software_device_name)),
        device_index(device_index) {}

  bool available = false;
  QString reason;       // "available" or why not (see probe_vulkan_runtime)
  QString device_name;  // the chosen device; empty unless available
  // A device of processor type (lavapipe, SwiftShader) that was passed over;
  // empty when a graphics processor was chosen or none of them was seen.
  QString software_device_name;
  // The chosen device's place in the loader's list (ggml numbers devices
  // the same way); -1 unless available.
  int device_index = -1;
  bool operator==(const VulkanProbeResult&) const = default;
};

namespace vulkan_runtime {

inline constexpr std::int32_t VK_SUCCESS = 0;
inline constexpr std::int32_t VK_INCOMPLETE = 5;
inline constexpr std::uint32_t VK_STRUCTURE_TYPE_APPLICATION_INFO = 0;
inline constexpr std::uint32_t VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO = 1;
inline constexpr std::uint32_t VK_API_VERSION_1_0 = 4194304;
inline constexpr std::uint32_t VK_API_VERSION_1_2 = 4202496;
inline constexpr std::size_t VK_PHYSICAL_DEVICE_PROPERTIES_BUFFER_SIZE = 4096;
inline constexpr std::uint32_t VK_PHYSICAL_DEVICE_TYPE_CPU = 4;
// The loader's file name here.
inline constexpr const char* VULKAN_LOADER_NAME = "libvulkan.so.1";

struct VkApplicationInfo {
  std::uint32_t sType;
  const void* pNext;
  const char* pApplicationName;
  std::uint32_t applicationVersion;
  const char* pEngineName;
  std::uint32_t engineVersion;
  std::uint32_t apiVersion;
};

struct VkInstanceCreateInfo {
  std::uint32_t sType;
  const void* pNext;
  std::uint32_t flags;
  const VkApplicationInfo* pApplicationInfo;
  std::uint32_t enabledLayerCount;
  const char* const* ppEnabledLayerNames;
  std::uint32_t enabledExtensionCount;
  const char* const* ppEnabledExtensionNames;
};

using VkInstance = void*;
using VkPhysicalDevice = void*;
using PFN_vkEnumerateInstanceVersion = std::int32_t (*)(std::uint32_t*);
using PFN_vkCreateInstance = std::int32_t (*)(const VkInstanceCreateInfo*, const void*, VkInstance*);
using PFN_vkEnumeratePhysicalDevices = std::int32_t (*)(VkInstance, std::uint32_t*, VkPhysicalDevice*);
using PFN_vkGetPhysicalDeviceProperties = void (*)(VkPhysicalDevice, void*);
using PFN_vkDestroyInstance = void (*)(VkInstance, const void*);

// The probe. Reasons: "available", "loader_missing", "loader_invalid",
// "loader_api_too_old", "instance_probe_failed", "instance_unavailable_<code>",
// "device_probe_failed_<code>", "device_missing", "device_api_too_old",
// "device_software_only", "device_probe_failed". A device of processor type
// is no graphics processor: it is taken only when accept_cpu_device is set
// and no other device qualifies. An injected loader's failures other than
// LibraryLoadError reach the caller. Entry points of an injected library may
// throw to stand for a fault inside the driver.
VulkanProbeResult probe_vulkan_runtime(const LibraryLoader& load_library = nullptr, bool accept_cpu_device = false);

// The loader's packed instance version: VK_API_VERSION_1_0 without the
// query, 0 when the query fails.
std::uint32_t _probe_loader_api_version(const DynamicLibrary& library);

struct DeviceProperties {
  std::uint32_t api_version = 0;
  std::uint32_t device_type = 0;  // VkPhysicalDeviceType
  QString name;
};
// The packed API version, type and name of one device.
DeviceProperties _device_properties(PFN_vkGetPhysicalDeviceProperties get_properties, VkPhysicalDevice device);

}  // namespace vulkan_runtime
}  // namespace pv
