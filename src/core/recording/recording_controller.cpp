// Controller state, sessions, triggers and toggles, cues and the hotkey
// restore rule.
#include "core/recording/recording_controller.h"

#include <QPointer>
#include <cmath>

#include "core/catalog/dictation_modes.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/history/history_media.h"
#include "core/input/focused_input.h"

namespace pv {

using diag_trace::trace_event;
using namespace loose_value;
using namespace text_utils;

namespace recording_controller {

bool is_dictation_origin(const QString& origin) {
  return origin == QLatin1String("ptt") || origin == QLatin1String("record");
}

}  // namespace recording_controller

RecordingController::RecordingController(RecordingControllerOptions options, QObject* parent)
    : QObject(parent), _o(std::move(options)) {
  if (!_o.defer) _o.defer = [](int, std::function<void()> callback) { callback(); };
  if (!_o.watchdog_defer) _o.watchdog_defer = [](int, std::function<void()>) {};
  if (!_o.watchdog_cancel) _o.watchdog_cancel = [] {};
  if (!_o.local_model_error) _o.local_model_error = [](const std::optional<Json>&, bool) { return LocalModelCheck{}; };
  if (!_o.focused_application_keys)
    _o.focused_application_keys = [] { return focused_input::focused_application_keys(); };
  if (!_o.delete_capture_wav)
    _o.delete_capture_wav = [](const QString& path) { return history_media::delete_live_capture_wav(path); };
  if (!_o.settings) _o.settings = [] { return AppSettings{}; };
  _local_model_lock = _o.local_model_lock ? _o.local_model_lock : &_own_local_model_lock;
}

RecordingController::~RecordingController() = default;

// ---- small helpers ----

UpdateLock* RecordingController::update_controller() const {
  return _o.update_controller_provider ? _o.update_controller_provider() : nullptr;
}

std::int64_t RecordingController::pending_capture_session_id() const {
  return _pending_session_id != 0 ? _pending_session_id : _pending_system_audio_history_session_id;
}

std::optional<Json> RecordingController::session_dictation_mode(std::int64_t session_id) const {
  std::lock_guard lock(_history_capture_lock);
  auto it = _session_dictation_modes.find(session_id);
  if (it == _session_dictation_modes.end()) return std::nullopt;
  return std::optional<Json>(it->second);
}

bool RecordingController::has_history_payload(std::int64_t session_id) const {
  std::lock_guard lock(_history_capture_lock);
  return _history_capture_payloads.contains(session_id);
}

QString RecordingController::_t(const QString& key) const { return _o.translate ? _o.translate(key) : key; }

AppSettings RecordingController::_settings() const { return _o.settings(); }

bool RecordingController::_update_locked_notify() {
  UpdateLock* updates = update_controller();
  return updates && updates->is_locked(true);
}

bool RecordingController::_update_required() const {
  UpdateLock* updates = update_controller();
  return updates && updates->required();
}

bool RecordingController::_result_locked() const { return _o.overlay && _o.overlay->is_result_locked(); }

bool RecordingController::_held_back_by_panel() {
  if (!_result_locked()) return false;
  const bool held = !_o.overlay->give_way_to_press();
  if (held) trace_event("main", "recording.start_held_back", {{"record_origin", record_origin}});
  return held;
}

QString RecordingController::start_held_back_by() const {
  return _result_locked() ? _o.overlay->locked_text() : QString();
}

QString RecordingController::shown_in_bubble() const {
  return _result_locked() ? _o.overlay->shown_text() : QString();
}

QString RecordingController::start_refused_by() {
  if (!_o.local_model_error) return {};
  std::lock_guard lock(*_local_model_lock);
  return _o.local_model_error(std::nullopt, false).first;
}

bool RecordingController::_engine_recording() const { return _o.audio_engine && _o.audio_engine->is_recording(); }

void RecordingController::_delete_wav(const Json& payload) {
  _o.delete_capture_wav(member_text(payload, "_history_audio_path"));
}

bool RecordingController::_is_discarded(std::int64_t id) const {
  std::lock_guard lock(_session_ids_lock);
  return _discarded_session_ids.contains(id);
}

void RecordingController::_discard(std::int64_t id) {
  std::lock_guard lock(_session_ids_lock);
  _discarded_session_ids.insert(id);
}

bool RecordingController::_undiscard(std::int64_t id) {
  std::lock_guard lock(_session_ids_lock);
  return _discarded_session_ids.erase(id) > 0;
}

void RecordingController::_cancel(std::int64_t id) {
  std::lock_guard lock(_session_ids_lock);
  _cancelled_capture_session_ids.insert(id);
}

void RecordingController::_uncancel(std::int64_t id) {
  std::lock_guard lock(_session_ids_lock);
  _cancelled_capture_session_ids.erase(id);
}

std::set<std::int64_t> RecordingController::discarded_session_ids() const {
  std::lock_guard lock(_session_ids_lock);
  return _discarded_session_ids;
}

bool RecordingController::is_live_capture_cancelled(std::int64_t session_id) const {
  std::lock_guard lock(_session_ids_lock);
  return _cancelled_capture_session_ids.contains(session_id);
}

bool RecordingController::is_live_capture_delivery_abandoned(std::int64_t session_id) const {
  std::lock_guard lock(_session_ids_lock);
  return _discarded_session_ids.contains(session_id) && !_cancelled_capture_session_ids.contains(session_id);
}

// ---- sessions ----

std::int64_t RecordingController::begin_record_session(const std::optional<Json>& mode) {
  _pending_dictation_text.clear();
  _pending_live_error_message.clear();
  _pending_capture_recovery.reset();
  const std::int64_t id = ++_record_session_seq;
  _undiscard(id);
  std::lock_guard lock(_history_capture_lock);
  _history_session_origins[id] = record_origin.isEmpty() ? QStringLiteral("ptt") : record_origin;
  if (mode) _session_dictation_modes[id] = *mode;
  return id;
}

std::optional<Json> RecordingController::_resolve_session_dictation_mode() {
  if (!recording_controller::is_dictation_origin(record_origin)) return std::nullopt;
  const AppSettings settings = _settings();
  std::set<QString> keys;
  bool linked = false;
  if (settings.dictation_modes.is_array()) {
    for (const Json& mode : settings.dictation_modes) {
      if (!mode.is_object()) continue;
      auto apps = mode.find("applications");
      if (apps != mode.end() && !tests_empty(*apps)) linked = true;
    }
  }
  // The focus question costs up to half a second; only ask when it matters.
  if (linked) keys = _o.focused_application_keys();
  return dictation_modes::resolve_dictation_mode(settings.dictation_modes, Json(settings.active_dictation_mode_id),
                                                 keys);
}

void RecordingController::_trace_live_start_ignored(const QString& origin) {
  trace_event("main", "recording.start_ignored_transcription_pending",
              {{"origin", origin}, {"pending_session_id", pending_capture_session_id()}});
}

void RecordingController::_trace_live_runtime_busy(const QString& reason) {
  trace_event("main", "recording.start_ignored_runtime_busy", {{"origin", record_origin}, {"reason", reason}});
}

// ---- triggers and toggles ----

bool RecordingController::on_ptt_started() {
  trace_event("main", "hotkey.press_to_talk.press_received",
              {{"toggle_mode_active", toggle_mode_active},
               {"input_recording", _o.input_manager && _o.input_manager->is_recording()},
               {"audio_recording", _engine_recording()}});
  if (_update_locked_notify()) return false;
  if (toggle_mode_active) return false;
  if (pending_capture_session_id() != 0) {
    _trace_live_start_ignored(QStringLiteral("ptt"));
    return false;
  }
  record_origin = QStringLiteral("ptt");
  return start_recording();
}

bool RecordingController::on_ptt_stopped() {
  trace_event("main", "hotkey.press_to_talk.release_received",
              {{"toggle_mode_active", toggle_mode_active},
               {"input_recording", _o.input_manager && _o.input_manager->is_recording()},
               {"audio_recording", _engine_recording()}});
  if (toggle_mode_active) return false;
  return stop_recording();
}

bool RecordingController::on_toggle_requested() {
  if (_update_locked_notify()) return false;
  return toggle_recording();
}

bool RecordingController::on_system_audio_requested() {
  if (_update_locked_notify()) return false;
  trace_event("main", "system_audio.hotkey_received",
              {{"record_origin", record_origin}, {"is_recording", _engine_recording()}});
  return toggle_system_audio_recording();
}

bool RecordingController::toggle_recording() {
  if (record_origin == QLatin1String("meeting")) return false;
  if (_update_locked_notify()) return false;
  const bool recording = _engine_recording();
  // The result panel gates starts only: a running capture can always be ended.
  if (recording && toggle_mode_active) return stop_recording();
  if (_held_back_by_panel()) return false;
  if (pending_capture_session_id() != 0) {
    _trace_live_start_ignored(QStringLiteral("record"));
    return false;
  }
  if (!recording) return _start_toggled_capture(QStringLiteral("record"));
  // Take over the running press-to-talk capture; toggle mode first, so the
  // release that switching press-to-talk off emits is ignored.
  record_origin = QStringLiteral("record");
  toggle_mode_active = true;
  _o.input_manager->set_ptt_enabled(false);
  return true;
}

bool RecordingController::toggle_system_audio_recording() {
  if (_update_locked_notify()) return false;
  const bool recording = _engine_recording();
  if (recording && record_origin == QLatin1String("system_audio") && toggle_mode_active) {
    trace_event("main", "system_audio.stop_requested");
    return stop_recording();
  }
  if (_held_back_by_panel()) return false;
  if (pending_capture_session_id() != 0) {
    _trace_live_start_ignored(QStringLiteral("system_audio"));
    return false;
  }
  if (recording && record_origin == QLatin1String("ptt") && !toggle_mode_active) {
    trace_event("main", "system_audio.takeover_from_ptt");
    if (_record_session_seq > 0) _discard(_record_session_seq);
    abort_active_recording_session();
    QPointer<RecordingController> self(this);
    _o.defer(recording_controller::SYSTEM_AUDIO_TAKEOVER_DELAY_MS, [self] {
      if (self) self->toggle_system_audio_recording();
    });
    return true;
  }
  if (!recording) {
    trace_event("main", "system_audio.start_requested",
                {{"device_id", _o.audio_engine->system_audio_device_id()},
                 {"device_name", _o.audio_engine->system_audio_device_name()}});
    // A refused start keeps the origin until the next start or reset.
    return _start_toggled_capture(QStringLiteral("system_audio"));
  }
  return false;
}

bool RecordingController::toggle_meeting_recording() {
  if (_update_locked_notify()) return false;
  const bool recording = _engine_recording();
  if (recording) {
    if (record_origin != QLatin1String("meeting") || !toggle_mode_active) return false;
    trace_event("main", "meeting.stop_requested");
    _end_meeting_capture();
    _o.audio_engine->set_recording(false, 0, {}, true, std::nullopt);
    return true;
  }
  if (_held_back_by_panel()) return false;
  if (pending_capture_session_id() != 0) {
    _trace_live_start_ignored(QStringLiteral("meeting"));
    return false;
  }
  return _start_toggled_capture(QStringLiteral("meeting"), true);
}

// Toggle mode goes on before press-to-talk goes off: the release that
// switching it off emits during a hold must be ignored. A refused start
// leaves no toggle state behind.
bool RecordingController::_start_toggled_capture(const QString& origin, bool reset_origin_on_refusal) {
  record_origin = origin;
  toggle_mode_active = true;
  _o.input_manager->set_ptt_enabled(false);
  start_recording();
  if (_engine_recording()) return true;
  toggle_mode_active = false;
  if (reset_origin_on_refusal) record_origin = QStringLiteral("ptt");
  _o.input_manager->set_ptt_enabled(true);
  return false;
}

void RecordingController::_end_meeting_capture() {
  toggle_mode_active = false;
  _o.input_manager->set_ptt_enabled(true);
  _o.overlay->set_active(false);
}

void RecordingController::on_meeting_capture_finished(std::int64_t session_id, const QString& wav_path) {
  trace_event("main", "meeting.capture_finished", {{"session_id", session_id}});
  record_origin = QStringLiteral("ptt");
  try {
    if (!meeting_capture_handler) throw std::runtime_error("meeting queue unavailable");
    meeting_capture_handler(wav_path);
  } catch (const std::exception& error) {
    trace_event("main", "meeting.queue_failed", Json::object(), &error);
    _keep_failed_meeting_capture(wav_path);
    return;
  } catch (...) {
    const std::runtime_error error("meeting queue failed");
    trace_event("main", "meeting.queue_failed", Json::object(), &error);
    _keep_failed_meeting_capture(wav_path);
    return;
  }
  _o.overlay->show_result(_t(QStringLiteral("meeting_processing_started")), true);
}

// A whole meeting must not be lost to a storage hiccup: keep the recording as
// an audio-file job the user can open, or at least leave the file in place.
void RecordingController::_keep_failed_meeting_capture(const QString& wav_path) {
  QString job_id;
  if (preserve_live_capture) {
    try {
      job_id = preserve_live_capture(wav_path);
    } catch (const std::exception& error) {
      trace_event("main", "meeting.capture_preserve_failed", Json::object(), &error);
    } catch (...) {
      trace_event("main", "meeting.capture_preserve_failed");
    }
  }
  if (!job_id.isEmpty()) {
    show_capture_recovery(QStringLiteral("meeting_queue_failed"), job_id, true);
    return;
  }
  trace_event("main", "meeting.capture_kept", {{"wav_path", wav_path}});
  _o.overlay->show_result(_t(QStringLiteral("generic_error")), true, false, true);
}

// ---- hotkey restore ----

// An open card keeps the keys: a press while it shows closes it or is told
// why nothing started (_held_back_by_panel), never swallowed.
void RecordingController::restore_hotkeys_after_modal_flow() {
  _o.input_manager->set_hotkeys_enabled(!_update_required());
}

// ---- sound cues ----

void RecordingController::play_sound(const QString& cue) {
  if (!_settings().recording_sound_enabled) return;
  if (!_o.play_sound) return;
  try {
    _o.play_sound(cue);
    trace_event("main", "dictation.sound_requested", {{"cue", cue}});
  } catch (...) {
    // A cue never disturbs the dictation.
  }
}

void RecordingController::_begin_dictation_sound_attempt() {
  if (!recording_controller::is_dictation_origin(record_origin)) return;
  if (_dictation_sound_pending) return;
  _dictation_sound_pending = true;
  _dictation_enter_played = false;
}

void RecordingController::_play_dictation_enter_sound() {
  if (!_dictation_sound_pending || _dictation_enter_played) return;
  _dictation_enter_played = true;
  play_sound(QStringLiteral("dictation_enter"));
}

void RecordingController::finish_dictation_result_sound(bool force) {
  const bool due = force || _dictation_sound_pending;
  _dictation_sound_pending = false;
  _dictation_enter_played = false;
  if (due) play_sound(QStringLiteral("dictation_result"));
}

void RecordingController::_show_result_and_finish_dictation_sound(const QString& message, bool auto_close, bool error) {
  _o.overlay->show_result(message, auto_close, false, error);
  restore_hotkeys_after_modal_flow();
  finish_dictation_result_sound();
}

void RecordingController::_show_notice_and_finish_dictation_sound(const QString& message) {
  _o.overlay->show_error_notice(message);
  restore_hotkeys_after_modal_flow();
  finish_dictation_result_sound();
}

}  // namespace pv
