#pragma once
// Decides when the local translation model is loaded in the background:
// requests are collected with their reasons and debounced; while the engine
// reports a blocker the check is retried with a doubling delay, then paused
// until the engine's activity changes; with no blocker the preload function
// is called once with every collected reason.
//
// Lock: `_lock` (not re-entrant) guards every field below it. It is never
// held while the blocker check runs or an event is emitted; it is held while
// the preload function runs, which must therefore only start the load.
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "core/common/json.h"
#include "core/common/one_shot_timer.h"

namespace pv {

struct TranslationPreloadOptions {
  double debounce_seconds = 1.5;
  double retry_seconds = 1.0;
  double max_retry_seconds = 15.0;
  int max_deferred_attempts = 6;
  // Empty: timers on a thread of the coordinator's own.
  OneShotTimerFactory timer_factory;
};

class TranslationPreloadCoordinator {
 public:
  using Preload = std::function<bool(const QString& reason)>;
  using BlockingReason = std::function<QString()>;
  // Event name, its fields, and the caught error of a "failed" event.
  using OnEvent = std::function<void(const QString& event, const Json& fields, const std::exception* error)>;

  using Options = TranslationPreloadOptions;

  TranslationPreloadCoordinator(Preload preload, BlockingReason blocking_reason, OnEvent on_event = {},
                                Options options = {});
  ~TranslationPreloadCoordinator();
  TranslationPreloadCoordinator(const TranslationPreloadCoordinator&) = delete;
  TranslationPreloadCoordinator& operator=(const TranslationPreloadCoordinator&) = delete;

  // Adds a reason and arms the debounce timer unless one is armed. True when
  // the reason was not pending before; false after shutdown.
  bool request(const QString& reason = {});
  // Re-checks the blocker and re-arms the debounce timer, unless paused on
  // the very blocker the engine still reports.
  void activity_changed();
  // Forgets every pending reason and disarms the timer; emits "cancelled".
  void cancel_pending(const QString& reason = {});
  // Stops the coordinator for good.
  void shutdown();

  double _debounce_seconds() const { return _debounce; }
  double _retry_seconds() const { return _retry; }
  double _max_retry_seconds() const { return _max_retry; }
  int _max_deferred_attempts() const { return _max_deferred; }

 private:
  // Arms a timer unless shut down, armed or nothing is pending. A timer that
  // cannot be made leaves none armed and returns the failure.
  std::exception_ptr _schedule_locked(double delay_seconds);
  // Forgets the reasons and the deferrals; hands back the armed timer.
  std::shared_ptr<OneShotTimer> _forget_locked();
  void _timer_fired(const OneShotTimer* timer);
  void _defer(const QString& blocking_reason);
  void _emit(const QString& event, const Json& fields, const std::exception* error = nullptr);
  void _emit_schedule_failure(const std::exception_ptr& failure);
  // The engine's blocker, trimmed; "unknown" when asking it fails.
  QString _current_blocker();

  Preload _preload;
  BlockingReason _blocking_reason;
  OnEvent _on_event;
  double _debounce;
  double _retry;
  double _max_retry;
  int _max_deferred;
  OneShotTimerFactory _timer_factory;

  std::mutex _lock;
  std::set<QString> _pending_reasons;
  std::shared_ptr<OneShotTimer> _timer;
  long long _activity_generation = 0;
  int _deferred_attempts = 0;
  QString _last_blocking_reason;
  bool _shutdown = false;

  // Last: joined before anything its callbacks use goes away.
  std::unique_ptr<TimerThread> _own_timers;
};

}  // namespace pv
