/*
 * Decides whether a usable Vulkan 1.2 device exists by calling the loader through function
 * pointers looked up at run time. The probe narrows step by step, from library to entry points,
 * loader version, instance and devices, and the first step that fails supplies the reason. Once an
 * instance has been created, outcomes are stored instead of returned, so control always reaches
 * its destruction. The library object outlives every call made through its pointers.
 */
#include "core/engine/vulkan_runtime.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pv::vulkan_runtime {
namespace {

// Does not throw by itself for a null address; callers test the pointer before using it.
template <typename F>
F entry_point(const DynamicLibrary& library, const char* name) {
  return reinterpret_cast<F>(library.symbol(name));
}

}  // namespace

std::uint32_t _probe_loader_api_version(const DynamicLibrary& library) {
  const auto query = entry_point<PFN_vkEnumerateInstanceVersion>(library, "vkEnumerateInstanceVersion");
  // Vulkan 1.0 loaders do not have this function, so its absence is itself an answer. Both 1.0 and
  // the 0 of a failed query lie below 1.2, and the probe reports either as "loader_api_too_old".
  if (!query) return VK_API_VERSION_1_0;
  try {
    std::uint32_t version = 0;
    return query(&version) == VK_SUCCESS ? version : 0;
  } catch (...) {
    return 0;
  }
}

DeviceProperties _device_properties(PFN_vkGetPhysicalDeviceProperties get_properties, VkPhysicalDevice device) {
  // The driver writes the whole VkPhysicalDeviceProperties structure, far more than the three
  // values read here, so the buffer must be larger than that structure.
  std::vector<unsigned char> buffer(VK_PHYSICAL_DEVICE_PROPERTIES_BUFFER_SIZE, 0);
  get_properties(device, buffer.data());
  DeviceProperties properties;
  std::memcpy(&properties.api_version, buffer.data(), sizeof properties.api_version);
  // Four 32-bit fields, the API version first among them, precede the type: 4 * 4 = 16. The type
  // takes 4 more bytes, which puts the name at 20.
  constexpr std::size_t TYPE_OFFSET = 16;
  std::memcpy(&properties.device_type, buffer.data() + TYPE_OFFSET, sizeof properties.device_type);
  constexpr std::size_t NAME_OFFSET = 20;
  constexpr std::size_t NAME_SIZE = 256;
  const char* name = reinterpret_cast<const char*>(buffer.data() + NAME_OFFSET);
  // The length is bounded by the field, so a name without a terminator is not read past its 256
  // bytes.
  const std::size_t length = ::strnlen(name, NAME_SIZE);
  properties.name = QString::fromUtf8(name, static_cast<qsizetype>(length)).trimmed();
  return properties;
}

VulkanProbeResult probe_vulkan_runtime(const LibraryLoader& load_library, bool accept_cpu_device) {
  std::unique_ptr<DynamicLibrary> library;
  try {
    library = load_library ? load_library(QString::fromLatin1(VULKAN_LOADER_NAME))
                           : load_dynamic_library(QString::fromLatin1(VULKAN_LOADER_NAME));
  } catch (const LibraryLoadError&) {
    return {false, QStringLiteral("loader_missing"), {}};
  }
  if (!library) return {false, QStringLiteral("loader_missing"), {}};

  const auto create_instance = entry_point<PFN_vkCreateInstance>(*library, "vkCreateInstance");
  const auto enumerate_devices = entry_point<PFN_vkEnumeratePhysicalDevices>(*library, "vkEnumeratePhysicalDevices");
  const auto get_properties = entry_point<PFN_vkGetPhysicalDeviceProperties>(*library, "vkGetPhysicalDeviceProperties");
  const auto destroy_instance = entry_point<PFN_vkDestroyInstance>(*library, "vkDestroyInstance");
  const std::uint32_t loader_version = _probe_loader_api_version(*library);
  if (!create_instance || !enumerate_devices || !get_properties || !destroy_instance)
    return {false, QStringLiteral("loader_invalid"), {}};
  if (loader_version < VK_API_VERSION_1_2) return {false, QStringLiteral("loader_api_too_old"), {}};

  static const char APPLICATION_NAME[] = "Parlovance";
  const VkApplicationInfo app_info{
      VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, APPLICATION_NAME, 0, APPLICATION_NAME, 0, VK_API_VERSION_1_2};
  const VkInstanceCreateInfo create_info{
      VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app_info, 0, nullptr, 0, nullptr};
  VkInstance instance = nullptr;
  std::int32_t created = 0;
  try {
    created = create_instance(&create_info, nullptr, &instance);
  } catch (...) {
    return {false, QStringLiteral("instance_probe_failed"), {}};
  }
  // The code is part of the reason: -9 gives "instance_unavailable_-9". Success with a null
  // instance gives "instance_unavailable_0".
  if (created != VK_SUCCESS || !instance) return {false, QStringLiteral("instance_unavailable_%1").arg(created), {}};

  VulkanProbeResult result;
  try {
    // VK_INCOMPLETE still delivers a usable, if partial, list, so it does not count as a failure.
    auto enumeration_failed = [](std::int32_t code) { return code != VK_SUCCESS && code != VK_INCOMPLETE; };
    std::uint32_t count = 0;
    std::int32_t code = enumerate_devices(instance, &count, nullptr);
    if (enumeration_failed(code)) {
      result = {false, QStringLiteral("device_probe_failed_%1").arg(code), {}};
    } else if (count < 1) {
      result = {false, QStringLiteral("device_missing"), {}};
    } else {
      std::vector<VkPhysicalDevice> devices(count, nullptr);
      // The first call asked only for the number. Here count goes in as the capacity of the array
      // and comes back as the number of entries written.
      code = enumerate_devices(instance, &count, devices.data());
      if (enumeration_failed(code)) {
        result = {false, QStringLiteral("device_probe_failed_%1").arg(code), {}};
      } else {
        // Stands as the answer unless a device of version 1.2 or later turns up below.
        result = {false, QStringLiteral("device_api_too_old"), {}};
        // A software device often comes first (Mesa lists lavapipe beside
        // the card): it is remembered, and the visit goes on for a card.
        QString software;
        int software_index = -1;
        const std::size_t visit = std::min<std::size_t>(count, devices.size());
        for (std::size_t i = 0; i < visit; ++i) {
          if (!devices[i]) continue;
          const DeviceProperties device = _device_properties(get_properties, devices[i]);
          if (device.api_version < VK_API_VERSION_1_2) continue;
          if (device.device_type != VK_PHYSICAL_DEVICE_TYPE_CPU) {
            // The index is the place in the full list, skipped entries included: with a software
            // device at 0 and a card at 1, the result holds 1 and no software name.
            result = {true, QStringLiteral("available"), device.name, {}, static_cast<int>(i)};
            break;
          }
          // An empty string means that none has been seen yet, so a nameless device is stored as
          // "unnamed"; otherwise it would be lost. Only the first software device is kept.
          if (software.isEmpty()) {
            software = device.name.isEmpty() ? QStringLiteral("unnamed") : device.name;
            software_index = static_cast<int>(i);
          }
        }
        if (!result.available && !software.isEmpty())
          result = accept_cpu_device ? VulkanProbeResult{true, QStringLiteral("available"), software, {}, software_index}
                                     : VulkanProbeResult{false, QStringLiteral("device_software_only"), {}, software};
      }
    }
  } catch (...) {
    result = {false, QStringLiteral("device_probe_failed"), {}};
  }
  // A throw here must not replace the result, whether that is a found device or a failure reason.
  try {
    destroy_instance(instance, nullptr);
  } catch (...) {
    // The result is already formed.
  }
  return result;
}

}  // namespace pv::vulkan_runtime
