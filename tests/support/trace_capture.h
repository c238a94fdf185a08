#pragma once
// Records the trace events written while it lives (through the forward hook
// of the trace writer), for tests that check what a service traced.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json.h"

namespace pv::testing {

struct CapturedTrace {
  std::string component;
  std::string event;
  Json payload;
  std::string error_type;  // class of the attached exception, "" without one
};

class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<CapturedTrace> events() const;
  // The events with this name (any component), in order.
  std::vector<CapturedTrace> named(std::string_view event) const;
  void clear();
  // Called on the tracing thread with each event as it is traced, after it
  // is recorded, so a test can act at that very point of another thread.
  void on_event(std::function<void(const CapturedTrace&)> listener);

 private:
  // Shared with the hook: a trace already under way on another thread when
  // the capture ends still finds it alive.
  struct State {
    std::mutex lock;
    std::vector<CapturedTrace> events;
    std::shared_ptr<const std::function<void(const CapturedTrace&)>> listener;
  };
  std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace pv::testing
