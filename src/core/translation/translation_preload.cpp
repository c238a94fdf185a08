/*
 * Turns any number of preload requests into one call of the preload function, made once a debounce
 * delay has passed and nothing blocks it. A request or an activity change arms the single timer.
 * Its firing asks for a blocker twice, then either calls the preload function or defers with a
 * growing delay until the attempts are used up. State changes under the lock, and events go out
 * after it is released. A generation counter, raised by activity changes and cancellations, tells
 * a running firing that its starting state is out of date.
 */
#include "core/translation/translation_preload.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/common/error.h"
#include "core/common/text_utils.h"

namespace pv {
namespace {

constexpr qsizetype ERROR_TEXT_LIMIT = 240;

QString reason_or(const QString& reason, const char* fallback) {
  const QString trimmed = text_utils::trimmed(reason);
  return trimmed.isEmpty() ? QString::fromLatin1(fallback) : trimmed;
}

}  // namespace

// Out-of-range options are raised to a usable minimum. The cap is computed from the clamped
// `_retry`, so that member must stay declared before `_max_retry`: a retry of 20 with a cap of 15
// gives a cap of 20.
TranslationPreloadCoordinator::TranslationPreloadCoordinator(Preload preload, BlockingReason blocking_reason,
                                                             OnEvent on_event, Options options)
    : _preload(std::move(preload)),
      _blocking_reason(std::move(blocking_reason)),
      _on_event(std::move(on_event)),
      _debounce(std::max(0.0, options.debounce_seconds)),
      _retry(std::max(0.05, options.retry_seconds)),
      _max_retry(std::max(_retry, options.max_retry_seconds)),
      _max_deferred(std::max(1, options.max_deferred_attempts)),
      _timer_factory(std::move(options.timer_factory)) {
  if (!_timer_factory) {
    _own_timers = std::make_unique<TimerThread>(QStringLiteral("ParlovancePreloadTimer"));
    _timer_factory = _own_timers->factory();
  }
}

TranslationPreloadCoordinator::~TranslationPreloadCoordinator() {
  // Stops new timers from being armed before the thread goes. The lock is free again by the reset
  // below, so a callback still running can take it and return.
  shutdown();
  _own_timers.reset();
}

std::exception_ptr TranslationPreloadCoordinator::_schedule_locked(double delay_seconds) {
  if (_shutdown || _timer || _pending_reasons.empty()) return nullptr;
  try {
    // The callback is built before its timer exists, so it gets a shared cell that is filled in
    // before start(). The cell holds a plain pointer, used only for comparison, so the timer does
    // not keep itself alive through its own callback.
    auto identity = std::make_shared<const OneShotTimer*>(nullptr);
    std::shared_ptr<OneShotTimer> timer =
        _timer_factory(std::max(0.0, delay_seconds), [this, identity] { _timer_fired(*identity); });
    if (!timer) throw Error("timer_unavailable", "no timer could be made");
    *identity = timer.get();
    _timer = timer;
    timer->start();
  } catch (...) {
    // start() can throw after `_timer` was set. Left in place, the dead timer would count as armed
    // and block later scheduling.
    _timer.reset();
    return std::current_exception();
  }
  return nullptr;
}

bool TranslationPreloadCoordinator::request(const QString& reason) {
  const QString normalized = reason_or(reason, "unspecified");
  bool was_pending = false;
  bool already_scheduled = false;
  std::exception_ptr failure;
  {
    std::lock_guard lock(_lock);
    if (_shutdown) return false;
    was_pending = _pending_reasons.contains(normalized);
    _pending_reasons.insert(normalized);
    already_scheduled = _timer != nullptr;
    // With no timer armed, a request begins a new round, so one made after a pause gets the full
    // number of attempts again.
    if (!already_scheduled) {
      _deferred_attempts = 0;
      _last_blocking_reason.clear();
    }
    // Does nothing while a timer is armed, so later requests do not prolong the wait: with 1.5
    // seconds, requests at 0 and 1 both fire at 1.5.
    failure = _schedule_locked(_debounce);
  }
  _emit(QStringLiteral("requested"), Json{{"reason", normalized}, {"coalesced", was_pending || already_scheduled}});
  _emit_schedule_failure(failure);
  return !was_pending;
}

void TranslationPreloadCoordinator::activity_changed() {
  QString current_blocker;
  try {
    current_blocker = text_utils::trimmed(_blocking_reason ? _blocking_reason() : QString());
  } catch (...) {
    // Unlike in `_current_blocker`, a failing check counts as no blocker here, so the debounce is
    // re-armed with a fresh count.
    current_blocker.clear();
  }
  std::exception_ptr failure;
  {
    std::lock_guard lock(_lock);
    ++_activity_generation;
    if (_shutdown || _pending_reasons.empty()) return;
    // The same blocker keeps its attempt count, so repeated activity cannot put off the pause for
    // ever. Another blocker, or none, starts counting from zero.
    const bool same_persistent_blocker = !current_blocker.isEmpty() && current_blocker == _last_blocking_reason;
    if (same_persistent_blocker && _deferred_attempts >= _max_deferred) return;
    if (_timer) {
      _timer->cancel();
      _timer.reset();
    }
    if (!same_persistent_blocker) {
      _deferred_attempts = 0;
      _last_blocking_reason.clear();
    }
    failure = _schedule_locked(_debounce);
  }
  _emit_schedule_failure(failure);
}

// The move leaves `_timer` empty, so a firing already under way no longer matches it. Callers
// cancel the returned timer after releasing the lock.
std::shared_ptr<OneShotTimer> TranslationPreloadCoordinator::_forget_locked() {
  _pending_reasons.clear();
  ++_activity_generation;
  _deferred_attempts = 0;
  _last_blocking_reason.clear();
  return std::move(_timer);
}

void TranslationPreloadCoordinator::cancel_pending(const QString& reason) {
  std::shared_ptr<OneShotTimer> taken;
  {
    std::lock_guard lock(_lock);
    taken = _forget_locked();
  }
  if (taken) taken->cancel();
  _emit(QStringLiteral("cancelled"), Json{{"reason", reason.isEmpty() ? QStringLiteral("unspecified") : reason}});
}

void TranslationPreloadCoordinator::shutdown() {
  std::shared_ptr<OneShotTimer> taken;
  {
    std::lock_guard lock(_lock);
    _shutdown = true;
    taken = _forget_locked();
  }
  if (taken) taken->cancel();
}

QString TranslationPreloadCoordinator::_current_blocker() {
  try {
    return text_utils::trimmed(_blocking_reason ? _blocking_reason() : QString());
  } catch (...) {
    // A failing check must not leave the reasons pending without a timer.
    return QStringLiteral("unknown");
  }
}

void TranslationPreloadCoordinator::_timer_fired(const OneShotTimer* timer) {
  long long observed_generation = 0;
  {
    std::lock_guard lock(_lock);
    // A cancelled or replaced timer may still fire; only the one now armed may go on.
    if (timer == nullptr || _timer.get() != timer) return;
    _timer.reset();
    if (_shutdown || _pending_reasons.empty()) return;
    observed_generation = _activity_generation;
  }
  const QString blocker = _current_blocker();
  if (!blocker.isEmpty()) {
    _defer(blocker);
    return;
  }

  // Shut down, cancelled or the engine's activity changed meanwhile: stop
  // this firing (re-arming the debounce in the last case).
  std::exception_ptr failure;
  auto superseded_locked = [&] {
    if (_shutdown || _pending_reasons.empty()) return true;
    if (_activity_generation == observed_generation) return false;
    // If a new request has already armed a timer since then, this leaves that timer as it is.
    failure = _schedule_locked(_debounce);
    return true;
  };
  bool stop = false;
  {
    std::lock_guard lock(_lock);
    stop = superseded_locked();
  }
  if (stop) {
    _emit_schedule_failure(failure);
    return;
  }

  // Asked again because a blocker may have appeared since the first answer. The state is then
  // checked once more, as the lock was free meanwhile.
  const QString final_blocker = _current_blocker();
  QString combined_reason;
  bool started = false;
  std::exception_ptr preload_error;
  {
    std::lock_guard lock(_lock);
    stop = superseded_locked();
    if (!stop && final_blocker.isEmpty()) {
      QStringList reasons(_pending_reasons.begin(), _pending_reasons.end());  // std::set: ascending
      // Cleared before the call, so a preload that throws or returns false is not retried without
      // a new request. The set makes the text sorted: "b" then "a" gives "a,b".
      _pending_reasons.clear();
      _deferred_attempts = 0;
      _last_blocking_reason.clear();
      combined_reason = reasons.join(QLatin1Char(','));
      try {
        started = _preload && _preload(combined_reason);
      } catch (...) {
        preload_error = std::current_exception();
        started = false;
      }
    }
  }
  if (stop) {
    _emit_schedule_failure(failure);
    return;
  }
  if (!final_blocker.isEmpty()) {
    _defer(final_blocker);
    return;
  }
  if (preload_error) {
    try {
      std::rethrow_exception(preload_error);
    } catch (const std::exception& error) {
      _emit(QStringLiteral("failed"),
            Json{{"code", "qwen_preload_failed"},
                 {"reason", combined_reason},
                 {"error_type", error_class_name(error)},
                 {"error", text_utils::left_code_points(QString::fromUtf8(error.what()), ERROR_TEXT_LIMIT)}},
            &error);
    } catch (...) {
      _emit(
          QStringLiteral("failed"),
          Json{{"code", "qwen_preload_failed"}, {"reason", combined_reason}, {"error_type", "unknown"}, {"error", ""}});
    }
    return;
  }
  _emit(QStringLiteral("started"), Json{{"reason", combined_reason}, {"started", started}});
}

void TranslationPreloadCoordinator::_defer(const QString& blocking_reason) {
  const QString blocker = reason_or(blocking_reason, "unknown");
  int attempt = 0;
  bool paused = false;
  double delay_seconds = 0.0;
  std::exception_ptr failure;
  {
    std::lock_guard lock(_lock);
    // A request may have armed a timer since the blocker was seen. That firing will check again,
    // so no attempt is counted here.
    if (_shutdown || _pending_reasons.empty() || _timer) return;
    attempt = ++_deferred_attempts;
    _last_blocking_reason = blocker;
    paused = attempt >= _max_deferred;
    if (!paused) {
      // With the defaults, attempts 1 to 5 wait 1, 2, 4, 8 and 15 seconds (16 is capped). Attempt
      // 6 pauses: the reasons stay pending with no timer.
      delay_seconds = std::min(_max_retry, _retry * std::pow(2.0, std::max(0, attempt - 1)));
      failure = _schedule_locked(delay_seconds);
    }
  }
  _emit(paused ? QStringLiteral("paused") : QStringLiteral("deferred"),
        Json{{"blocking_reason", blocker}, {"attempt", attempt}, {"delay_seconds", delay_seconds}});
  _emit_schedule_failure(failure);
}

void TranslationPreloadCoordinator::_emit(const QString& event, const Json& fields, const std::exception* error) {
  if (!_on_event) return;
  _on_event(event.isEmpty() ? QStringLiteral("unknown") : event, fields, error);
}

void TranslationPreloadCoordinator::_emit_schedule_failure(const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    _emit(QStringLiteral("failed"),
          Json{{"code", "qwen_preload_timer_failed"},
               {"reason", ""},
               {"error_type", error_class_name(error)},
               {"error", text_utils::left_code_points(QString::fromUtf8(error.what()), ERROR_TEXT_LIMIT)}},
          &error);
  } catch (...) {
    _emit(QStringLiteral("failed"),
          Json{{"code", "qwen_preload_timer_failed"}, {"reason", ""}, {"error_type", "unknown"}, {"error", ""}});
  }
}

}  // namespace pv
