/*
 * Installs a forward hook that copies each trace event into a shared, mutex-guarded list, which
 * tests read back as copies and can empty between steps. The hook lasts from the constructor to
 * the destructor.
 */
#include "support/trace_capture.h"

#include "core/common/error.h"
#include "core/diagnostics/diag_trace.h"

namespace pv::testing {

TraceCapture::TraceCapture() {
  diag_trace::set_forward_hook([state = _state](std::string_view component, std::string_view event, const Json& payload,
                                                const std::exception* exc) {
    CapturedTrace captured{std::string(component), std::string(event), payload,
                           exc != nullptr ? error_class_name(*exc) : std::string()};
    // The listener is copied under the lock but called after its release: it may then call
    // events() or on_event() itself, which would deadlock on a held mutex, and replacing it
    // meanwhile does not destroy the one running.
    std::shared_ptr<const std::function<void(const CapturedTrace&)>> listener;
    {
      std::lock_guard lock(state->lock);
      state->events.push_back(captured);
      listener = state->listener;
    }
    if (listener && *listener) (*listener)(captured);
  });
}

void TraceCapture::on_event(std::function<void(const CapturedTrace&)> listener) {
  auto shared = listener ? std::make_shared<const std::function<void(const CapturedTrace&)>>(std::move(listener))
                         : nullptr;
  std::lock_guard lock(_state->lock);
  _state->listener = std::move(shared);
}

// Leaves no hook set rather than an earlier one, so captures must not overlap.
TraceCapture::~TraceCapture() { diag_trace::set_forward_hook(nullptr); }

std::vector<CapturedTrace> TraceCapture::events() const {
  std::lock_guard lock(_state->lock);
  return _state->events;
}

std::vector<CapturedTrace> TraceCapture::named(std::string_view event) const {
  std::lock_guard lock(_state->lock);
  std::vector<CapturedTrace> out;
  for (const CapturedTrace& e : _state->events)
    if (e.event == event) out.push_back(e);
  return out;
}

void TraceCapture::clear() {
  std::lock_guard lock(_state->lock);
  _state->events.clear();
}

}  // namespace pv::testing
