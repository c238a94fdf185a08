#include "core/engine/gpu_detector.h"

#include "core/common/error.h"

namespace pv {

GpuDetector::GpuDetector(LogEvent log_event, RuntimeProbe runtime_probe)
    : _log_event(log_event ? std::move(log_event) : [](const QString&, const Json&) {}),
      _runtime_probe(std::move(runtime_probe)) {
}

bool GpuDetector::detect() {
  VulkanProbeResult result;
  try {
    result = _runtime_probe();
  } catch (const std::exception& e) {
    _log_event(QStringLiteral("gpu_probe_failed"), {{"code", "GPU_PROBE_FAILED"}, {"error_type", error_class_name(e)}});
    return false;
  } catch (...) {
    _log_event(QStringLiteral("gpu_probe_failed"), {{"code", "GPU_PROBE_FAILED"}, {"error_type", "unknown"}});
    return false;
  }
  device_name = result.available ? result.device_name.trimmed() : QString();
  software_device_name = result.available ? QString() : result.software_device_name.trimmed();
  device_index = result.available ? result.device_index : -1;
  Json fields{{"has_gpu", result.available},
              {"reason", result.reason.isEmpty() ? QStringLiteral("unknown") : result.reason},
              {"device_name", device_name}};
  if (!software_device_name.isEmpty()) fields["software_device_name"] = software_device_name;
  _log_event(QStringLiteral("gpu_probe_completed"), fields);
  return result.available;
}

}  // namespace pv
