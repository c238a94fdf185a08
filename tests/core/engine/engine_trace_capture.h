#pragma once
// Collects the trace events the code under test writes (payloads as
// cleaned by the trace writer), through the trace writer's forward hook.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/diag_trace.h"

namespace pv::testing {

class EngineTraceCapture {
 public:
  EngineTraceCapture() {
    diag_trace::set_forward_hook([this](std::string_view, std::string_view event, const Json& payload,
                                        const std::exception*) {
      std::lock_guard guard(_lock);
      _events.emplace_back(std::string(event), payload);
    });
  }
  ~EngineTraceCapture() { diag_trace::set_forward_hook({}); }

  // Payloads of the events with this name, in order.
  std::vector<Json> named(std::string_view event) const {
    std::lock_guard guard(_lock);
    std::vector<Json> out;
    for (const auto& [name, payload] : _events)
      if (name == event) out.push_back(payload);
    return out;
  }
  // Names of every event, in order.
  std::vector<std::string> names() const {
    std::lock_guard guard(_lock);
    std::vector<std::string> out;
    for (const auto& entry : _events) out.push_back(entry.first);
    return out;
  }

 private:
  mutable std::mutex _lock;
  std::vector<std::pair<std::string, Json>> _events;
};

}  // namespace pv::testing
