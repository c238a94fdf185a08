#pragma once
// Runs the Vulkan probe for the audio engine, reports each run to a log
// callback and keeps the name of the device found.
#include <QString>
#include <exception>
#include <functional>

#include "core/common/json.h"
#include "core/engine/vulkan_runtime.h"

namespace pv {

class GpuDetector {
 public:
  using LogEvent = std::function<void(const QString& event, const Json& fields)>;
  using RuntimeProbe = std::function<VulkanProbeResult()>;

  // An absent log_event does nothing. The engine's runtime_probe runs the
  // probe in a child of this program, ended when the engine stops.
  GpuDetector(LogEvent log_event, RuntimeProbe runtime_probe);

  // Runs a complete probe (nothing is cached); true when a usable device
  // was found. A failing probe logs "gpu_probe_failed" and answers false.
  bool detect();

  // The device found by the last completed probe; "" when none.
  QString device_name;
  // The software device the last completed probe passed over; "" when none.
  QString software_device_name;
  // The found device's place in the loader's list; -1 when none.
  int device_index = -1;

 private:
  LogEvent _log_event;
  RuntimeProbe _runtime_probe;
};

}  // namespace pv
