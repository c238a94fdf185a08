#include "core/engine/inference_slot.h"

#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"

namespace pv {
namespace {

long long whole_ms(double seconds) { return static_cast<long long>(seconds * 1000.0); }

}  // namespace

InferenceSlot::InferenceSlot(std::function<void()> activity_changed, const Clock& clock)
    : _activity_changed(std::move(activity_changed)), _clock(&clock) {}

QString InferenceSlot::normalize_mode(const QString& mode) {
  const QString clean = text_utils::trimmed(mode);
  return clean.isEmpty() ? QStringLiteral("unknown") : clean;
}

double InferenceSlot::acquire(const QString& mode, const QString& response_format) {
  const QString normalized = normalize_mode(mode);
  const double wait_started = _clock->monotonic_seconds();
  diag_trace::trace_event("audio_engine", "inference_lock.wait",
                          {{"mode", normalized}, {"response_format", response_format}});
  {
    std::unique_lock guard(_inference_lock);
    _slot_freed.wait(guard, [this] { return !_held; });
    _held = true;
  }
  return _taken(normalized, response_format, wait_started);
}

std::optional<double> InferenceSlot::try_acquire(const QString& mode) {
  const double started = _clock->monotonic_seconds();
  {
    std::lock_guard guard(_inference_lock);
    if (_held) return std::nullopt;
    _held = true;
  }
  return _taken(normalize_mode(mode), QString(), started);
}

double InferenceSlot::_taken(const QString& mode, const QString& response_format, double wait_started) {
  const long long wait_ms = whole_ms(_clock->monotonic_seconds() - wait_started);
  {
    std::lock_guard guard(_inference_state_lock);
    _active_inference_mode = mode;
  }
  if (_activity_changed) _activity_changed();
  diag_trace::trace_event("audio_engine", "inference_lock.acquired",
                          {{"mode", mode}, {"response_format", response_format}, {"wait_ms", wait_ms}});
  return _clock->monotonic_seconds();
}

void InferenceSlot::release(const QString& mode, double started_at, const QString& response_format) {
  const QString normalized = normalize_mode(mode);
  // A missing start measures from now: a duration of 0.
  const long long duration_ms = started_at != 0.0 ? whole_ms(_clock->monotonic_seconds() - started_at) : 0;
  {
    std::lock_guard guard(_inference_state_lock);
    if (_active_inference_mode == normalized) _active_inference_mode.clear();
  }
  {
    std::lock_guard guard(_inference_lock);
    _held = false;
  }
  _slot_freed.notify_one();
  if (_activity_changed) _activity_changed();
  diag_trace::trace_event("audio_engine", "inference_lock.released",
                          {{"mode", normalized}, {"response_format", response_format}, {"duration_ms", duration_ms}});
}

QString InferenceSlot::active_mode() const {
  std::lock_guard guard(_inference_state_lock);
  return _active_inference_mode;
}

}  // namespace pv
