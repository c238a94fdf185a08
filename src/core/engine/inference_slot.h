#pragma once
// The engine's single inference slot: one recognition at a time, under a
// named mode ("live", "cloud_live", "audio_file", "cloud_audio_file",
// "byok_audio_file"). Waiters are served in no particular order; live work
// goes first through the live priority, not here. Every wait, take and
// give-back is traced with its duration.
//
// Locks: `_inference_lock` is the slot (held by a recognition for its whole
// request); `_inference_state_lock` guards `_active_inference_mode` for one
// read or write. Order: slot first, state second; the activity callback runs
// with neither held.
#include <QString>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "core/common/clock.h"

namespace pv {

class InferenceSlot {
 public:
  // activity_changed is called after every take and give-back (the
  // translation preload waits while a recognition runs).
  explicit InferenceSlot(std::function<void()> activity_changed = {}, const Clock& clock = Clock::system());
  InferenceSlot(const InferenceSlot&) = delete;
  InferenceSlot& operator=(const InferenceSlot&) = delete;

  // Waits for the slot without a time-out and records the mode (blank gives
  // "unknown"); returns the start time in monotonic seconds. Not re-entrant.
  double acquire(const QString& mode, const QString& response_format = {});
  // Takes the slot only when it is free, at once; the start time, or nullopt
  // while a recognition holds it.
  std::optional<double> try_acquire(const QString& mode);
  // Gives the slot back; the mode is cleared only when it matches. Giving
  // back a free slot is harmless. started_at 0 reports a duration of 0.
  void release(const QString& mode, double started_at, const QString& response_format = {});
  // The recorded mode, "" while free.
  QString active_mode() const;
  // Replaces the clock (before the slot is first used).
  void set_clock(const Clock& clock) { _clock = &clock; }

  static QString normalize_mode(const QString& mode);

 private:
  // Records the holder once the slot is taken; its start time.
  double _taken(const QString& mode, const QString& response_format, double wait_started);

  std::function<void()> _activity_changed;
  const Clock* _clock;

  std::mutex _inference_lock;
  std::condition_variable _slot_freed;
  bool _held = false;  // under _inference_lock

  mutable std::mutex _inference_state_lock;
  QString _active_inference_mode;
};

}  // namespace pv
