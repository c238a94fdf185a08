// Start, stop and capture feedback; the transcription wait and its
// stalled-transcription watchdog.
#include <QPointer>
#include <algorithm>
#include <cmath>

#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine_inference.h"
#include "core/media/audio_file_segments.h"
#include "core/recording/recording_controller.h"

namespace pv {

using diag_trace::trace_event;
using namespace loose_value;
using namespace text_utils;
using namespace audio_engine_inference;

namespace recording_controller {

// Turns a recording length into the time to wait before a transcription counts as stalled. Remote
// and local work share one base, and the local estimate can only lengthen it, so no result is
// below LIVE_TRANSCRIPTION_WATCHDOG_MS.
int watchdog_timeout_ms(double duration_seconds, bool remote_transcription) {
  // NaN, infinite and negative lengths count as zero, which keeps the arithmetic and the final
  // cast defined.
  const double d = std::isfinite(duration_seconds) ? std::max(0.0, duration_seconds) : 0.0;
  // Twice the length plus two minutes: 600 seconds give (600 * 2 + 120) * 1000 = 1,320,000 ms,
  // unless the fixed minimum is larger.
  const double base = std::max<double>(LIVE_TRANSCRIPTION_WATCHDOG_MS, std::trunc((d * 2.0 + 120.0) * 1000.0));
  // Capped before the cast, because converting a double outside the range of int is undefined.
  if (remote_transcription) return static_cast<int>(std::min(base, 2147483647.0));
  // Even an empty recording is budgeted as one segment.
  const double segments = std::max(1.0, std::ceil(d / LOCAL_WHISPER_SEGMENT_SECONDS));
  const double longest = LOCAL_WHISPER_SEGMENT_SECONDS + 2 * audio_file_segments::AUDIO_SEGMENT_CUT_SEARCH_SECONDS;
  // Three seconds of wait for each second of audio sent, rounded up, but at least 30. Audio and
  // overlap of 8 seconds would give 24 and are raised to 30; 20 seconds give 60.
  const double request = std::max(30.0, std::ceil(3.0 * (std::min(d, longest) + LIVE_CAPTURE_SEGMENT_OVERLAP_SECONDS)));
  const double attempt = request + LOCAL_WHISPER_CONNECT_TIMEOUT_SECONDS + LOCAL_WHISPER_RECOVERY_TIMEOUT_SECONDS;
  // The worst case: each segment uses up all its attempts, and each attempt runs to its full
  // request, connect and recovery time.
  const double local = std::trunc((segments * LOCAL_WHISPER_SEGMENT_ATTEMPTS * attempt + 120.0) * 1000.0);
  return static_cast<int>(std::min(std::max(base, local), 2147483647.0));
}

}  // namespace recording_controller

namespace {

// Rethrows the stored exception to reach its type, so the pointer must not be null. The "reason"
// attribute wins over the error code; a blank result or a foreign exception type ends as
// "runtime_unavailable".
QString runtime_error_reason(const std::exception_ptr& error) {
  QString reason;
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    reason = member_text(e.attributes(), "reason").trimmed();
    if (reason.isEmpty()) reason = QString::fromStdString(e.code()).trimmed();
  } catch (...) {
  }
  return reason.isEmpty() ? QStringLiteral("runtime_unavailable") : reason;
}

}  // namespace

// ---- start and stop ----

bool RecordingController::start_recording() {
  std::lock_guard lock(*_local_model_lock);
  return _start_recording();
}

// Runs under the local model lock that start_recording takes. Each refusal comes before
// begin_record_session, so a false return leaves no new session behind.
bool RecordingController::_start_recording() {
  if (_update_locked_notify()) return false;
  if (pending_capture_session_id() != 0) {
    _trace_live_start_ignored(record_origin);
    return false;
  }
  if (_o.model_activation_running && _o.model_activation_running()) {
    _trace_live_runtime_busy(QStringLiteral("model_activation"));
    return false;
  }
  if (_held_back_by_panel()) return false;

  // Synced before the model source, the mode and the settings are read, so those reads see what
  // the sync changed.
  if (_o.sync_active_prompt_profile) _o.sync_active_prompt_profile();
  const QString source = _o.selected_model_source ? _o.selected_model_source() : QStringLiteral("local");
  const std::optional<Json> mode = _resolve_session_dictation_mode();
  const bool meeting = record_origin == QLatin1String("meeting");
  const bool translation_enabled = _settings().translation_enabled;

  LocalModelCheck check;
  if (!meeting) {
    // Translation counts as needed only without a dictation mode and outside system audio. A
    // meeting skips the check, which leaves the pair empty.
    const bool translation = record_origin != QLatin1String("system_audio") && !mode && translation_enabled;
    check = _o.local_model_error(mode, translation);
  }
  // The pair decides three cases. No message lets the start go on, a message with nothing missing
  // refuses it, and a message with missing items still records and hands the check to the engine.
  const QString& message = check.first;
  const QStringList& missing = check.second;

  if (!meeting && message.isEmpty() && local_transcription_preflight && !local_transcription_preflight()) {
    toggle_mode_active = false;
    _o.input_manager->set_ptt_enabled(true);
    return false;
  }
  // Opened before the refusals that may show a result, since the helper that shows one also
  // finishes this sound.
  _begin_dictation_sound_attempt();

  if (!message.isEmpty() && missing.isEmpty()) {
    toggle_mode_active = false;
    _o.input_manager->set_ptt_enabled(true);
    // Hotkeys stay off while the result is on screen; on_overlay_result_closed turns them on
    // again.
    _o.input_manager->set_hotkeys_enabled(false);
    _show_result_and_finish_dictation_sound(message, true);
    return false;
  }

  // A runtime error matters only when the local model is selected and complete. With items
  // missing, the recording goes ahead with its requirement instead.
  if (!meeting && source == QLatin1String("local") && missing.isEmpty()) {
    const std::exception_ptr runtime_error = _o.audio_engine->local_runtime_error();
    if (runtime_error) {
      toggle_mode_active = false;
      _o.input_manager->set_ptt_enabled(true);
      // If the engine did not take the report, the generic error is shown here, so the refusal is
      // not silent.
      if (!_o.audio_engine->report_error(QStringLiteral("transcription_engine_unavailable"))) {
        _o.overlay->set_loading(false);
        _show_result_and_finish_dictation_sound(_t(QStringLiteral("generic_error")), true, true);
      }
      trace_event(
          "main", "recording.blocked_local_runtime_unavailable",
          {{"origin", record_origin}, {"stage", "recording_start"}, {"reason", runtime_error_reason(runtime_error)}});
      return false;
    }
  }

  const std::int64_t session_id = begin_record_session(mode);
  _o.input_manager->dictation_started();
  std::optional<LocalModelCheck> requirement;
  if (!meeting && !missing.isEmpty()) requirement = check;
  // A dictation mode switches the translation flag off, whatever the setting says.
  _o.audio_engine->set_recording(true, session_id, record_origin, !mode && translation_enabled, requirement);
  _o.overlay->retract_result();
  // Not shown as recording yet: on_capture_ready does that once the capture of this session runs.
  _o.overlay->set_active(false);
  _o.overlay->set_loading(false);
  trace_event("main", "recording.preparing", {{"session_id", session_id}, {"origin", record_origin}});
  return true;
}

bool RecordingController::stop_recording() {
  // A stop is never refused by the result panel: a released press-to-talk key
  // must end the capture. The panel only delays what the result shows.
  if (!_engine_recording()) {
    trace_event("main", "recording.stop_ignored_not_active",
                {{"origin", record_origin}, {"pending_session_id", _live_transcription_pending_session_id()}});
    return false;
  }
  trace_event("main", "recording.stop_requested", {{"origin", record_origin}});
  if (_o.input_manager) _o.input_manager->dictation_stopped();
  // The wait begins before the engine is told to stop, so that a duration or result for this
  // session already finds its pending id. Reports for an id that is not pending are dropped.
  _begin_pending_transcription(_record_session_seq);
  _o.audio_engine->set_recording(false, 0, {}, true, std::nullopt);
  return true;
}

// ---- capture feedback ----

void RecordingController::on_capture_ready(std::int64_t session_id) {
  // A late signal must not light up the overlay: the session has to be the current one, not
  // discarded, and still recording.
  if (session_id <= 0 || session_id != _record_session_seq || _is_discarded(session_id) || !_engine_recording()) return;
  _o.overlay->set_loading(false);
  _o.overlay->set_active(true);
  _play_dictation_enter_sound();
  trace_event("main", "recording.started", {{"session_id", session_id}, {"origin", record_origin}});
  // While the user speaks, not in the press's own turn.
  QPointer<RecordingController> self(this);
  _o.defer(recording_controller::TYPING_PREPARE_AFTER_CAPTURE_MS, [self, session_id] {
    // Checked again when the delay is over, since the controller may be gone or the session
    // stopped or replaced by then.
    if (self && session_id == self->_record_session_seq && self->_engine_recording())
      self->_o.input_manager->prepare_typing();
  });
}

// Moves the session into the transcription wait as a stop does, but without a set_recording call.
// A meeting has its own ending instead.
void RecordingController::on_capture_limit_reached(std::int64_t session_id) {
  if (session_id != _record_session_seq) return;
  trace_event("main", "recording.capture_limit_reached", {{"session_id", session_id}});
  if (record_origin == QLatin1String("meeting")) {
    _end_meeting_capture();
    return;
  }
  _begin_pending_transcription(session_id);
}

void RecordingController::on_capture_source_lost(std::int64_t session_id) {
  if (session_id != _record_session_seq) return;
  trace_event("main", "recording.capture_source_lost", {{"session_id", session_id}});
  // Stored before the wait begins; deliver_text_result takes the message and shows it with
  // whatever text arrives.
  _pending_live_error_message = _t(QStringLiteral("capture_source_lost"));
  on_capture_limit_reached(session_id);
}

void RecordingController::on_capture_microphone_missing(std::int64_t session_id, const QString& device_name) {
  if (session_id != _record_session_seq) return;
  trace_event("main", "recording.microphone_missing", {{"session_id", session_id}});
  // Only noted for the end of the dictation: the capture goes on.
  _pending_live_error_message =
      _t(QStringLiteral("microphone_missing_default")).replace(QStringLiteral("{name}"), device_name);
}

void RecordingController::on_speech_detected(double vol) {
  if (_o.overlay->is_active()) _o.overlay->update_volume(vol);
}

// ---- transcription wait ----

void RecordingController::_begin_pending_transcription(std::int64_t session_id) {
  toggle_mode_active = false;
  _o.input_manager->set_ptt_enabled(true);
  // Without a positive id the overlay still shows loading, but no session is awaited and no
  // watchdog is set.
  if (session_id > 0) _pending_session_id = session_id;
  if (record_origin == QLatin1String("system_audio")) _o.input_manager->set_hotkeys_enabled(false);
  _o.overlay->set_active(false);
  _o.overlay->set_loading(true);
  if (session_id > 0) {
    QPointer<RecordingController> self(this);
    _o.watchdog_defer(recording_controller::LIVE_TRANSCRIPTION_WATCHDOG_MS, [self, session_id] {
      if (self) self->_recover_stalled_live_transcription(session_id);
    });
  }
}

// Once the real length is known, the watchdog is set again with a wait fitted to it, in place of
// the fixed one from the start of the wait.
void RecordingController::on_live_transcription_duration(std::int64_t session_id, double duration_seconds) {
  if (session_id <= 0 || session_id != _live_transcription_pending_session_id()) return;
  const double d = std::isfinite(duration_seconds) ? std::max(0.0, duration_seconds) : 0.0;
  // Kept for on_live_transcription_still_working, which gets no length of its own.
  _pending_duration_seconds = d;
  const int timeout = recording_controller::watchdog_timeout_ms(d, _o.audio_engine->uses_remote_transcription());
  QPointer<RecordingController> self(this);
  _o.watchdog_defer(timeout, [self, session_id] {
    if (self) self->_recover_stalled_live_transcription(session_id);
  });
  // The length is traced to the millisecond: 12.34567 becomes 12.346.
  trace_event(
      "main", "transcription.watchdog_rescheduled",
      {{"session_id", session_id}, {"duration_seconds", std::round(d * 1000.0) / 1000.0}, {"timeout_ms", timeout}});
}

void RecordingController::on_live_transcription_still_working(std::int64_t session_id) {
  if (session_id <= 0 || session_id != _live_transcription_pending_session_id()) return;
  // Passing false selects the local estimate, which is at least as long as the remote one, and
  // grants it anew from this moment.
  const int timeout = recording_controller::watchdog_timeout_ms(_pending_duration_seconds, false);
  QPointer<RecordingController> self(this);
  _o.watchdog_defer(timeout, [self, session_id] {
    if (self) self->_recover_stalled_live_transcription(session_id);
  });
  trace_event("main", "transcription.still_working", {{"session_id", session_id}, {"timeout_ms", timeout}});
  _o.overlay->show_passing_notice(_t(QStringLiteral("local_recognition_still_working")));
}

// Zero clears whichever session is pending, another id only its own.
void RecordingController::_clear_live_transcription_pending(std::int64_t session_id) {
  const std::int64_t pending = _pending_session_id;
  // With nothing pending the watchdog is left running, because it may be guarding a system-audio
  // history write.
  if (pending <= 0) return;
  if (session_id != 0 && session_id != pending) return;
  _pending_session_id = 0;
  _pending_dictation_text.clear();
  _o.watchdog_cancel();
}

// Gives up on a session that is still awaited. Kept text means the recognition had finished and
// the rewrite stalled, so the text is delivered as dictated. Otherwise an empty result goes out
// without the empty-result cue.
void RecordingController::_recover_stalled_live_transcription(std::int64_t session_id) {
  if (session_id <= 0 || session_id != _live_transcription_pending_session_id()) return;
  // Copied first, because the delivery clears the member.
  const QString text = _pending_dictation_text;
  trace_event("main", "transcription.watchdog_recovered",
              {{"session_id", session_id},
               {"timeout_ms", recording_controller::LIVE_TRANSCRIPTION_WATCHDOG_MS},
               {"has_text", !text.isEmpty()},
               {"phase", text.isEmpty() ? "transcription" : "dictation_mode"}});
  // Marked before the delivery, so that a result arriving later is dropped and not delivered a
  // second time.
  _discard(session_id);
  if (!text.isEmpty()) _pending_live_error_message = _t(QStringLiteral("dictation_mode_timeout"));
  deliver_text_result(text, session_id, false);
}

}  // namespace pv
