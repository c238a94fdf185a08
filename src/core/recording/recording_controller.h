#pragma once
// The recording session controller: turns dictation triggers into numbered
// capture sessions of the audio engine, waits for their transcription under
// the stalled-transcription watchdog, applies the session's dictation mode,
// delivers the text (paste into the focused control, or the overlay),
// records live history, plays the dictation cues and reports captures kept
// for later. Runs on the UI thread; only is_live_capture_cancelled and
// is_live_capture_delivery_abandoned are also asked from worker threads.
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/common/json.h"
#include "core/config/settings.h"
#include "core/recording/recording_ports.h"

namespace pv {

namespace recording_controller {
inline constexpr int LIVE_TRANSCRIPTION_WATCHDOG_MS = 300000;
inline constexpr int SYSTEM_AUDIO_TAKEOVER_DELAY_MS = 140;
// How long after a dictation was told, with none started since, what its
// capture, request and delivery freed is handed back to the system.
inline constexpr int HEAP_RELEASE_AFTER_DICTATION_MS = 5000;
// How long after the capture is up the typing road is opened again.
inline constexpr int TYPING_PREPARE_AFTER_CAPTURE_MS = 250;
// The origins that count as dictation: cues and dictation modes.
bool is_dictation_origin(const QString& origin);
// The watchdog time-out once the captured duration is known.
int watchdog_timeout_ms(double duration_seconds, bool remote_transcription);
// The interface text key of a recovery code.
QString recovery_message_key(const QString& code);
// The card told when a dictation's audio gave no text: its words and, where
// the kept recording can be opened, the answer that opens it.
struct RecoveryCard {
  QString text;
  QString open_audio;  // empty: a result card, not a question
  bool error = false;  // a result card in the error's colour
};
RecoveryCard recovery_card(const QString& code, bool can_open, std::optional<bool> saved,
                           const std::function<QString(const QString& key)>& translate);
}  // namespace recording_controller

// The collaborators, all handed in by the application controller. The
// first group is required; the callables default as noted.
struct RecordingControllerOptions {
  std::function<AppSettings()> settings;  // read on every use
  std::function<QString()> selected_model_source;
  RecordingEngine* audio_engine = nullptr;
  DictationInput* input_manager = nullptr;
  OverlayView* overlay = nullptr;
  LiveHistoryWriter* history_service = nullptr;
  std::function<UpdateLock*()> update_controller_provider;
  std::function<bool()> model_activation_running;
  std::function<void()> sync_active_prompt_profile;
  std::function<QString(const QString& key)> translate;
  std::function<void(const Json& record, std::exception_ptr error, const Json& context)> history_operation_completed;
  std::function<void(const Json& record, std::exception_ptr error)> usage_saving_completed;
  std::function<void(const QString& job_id)> open_recovered_audio;
  std::function<bool(std::int64_t session_id, const QString& text, const Json& mode)> request_dictation_mode_processing;
  // Runs the callback later on the UI thread; default: at once.
  std::function<void(int delay_ms, std::function<void()> callback)> defer;
  std::function<bool(const QString& cue)> play_sound;
  // Re-arms / stops the application's one watchdog timer; default: nothing.
  std::function<void(int delay_ms, std::function<void()> callback)> watchdog_defer;
  std::function<void()> watchdog_cancel;
  // Shared with local model operations; default: a lock of the controller.
  std::recursive_mutex* local_model_lock = nullptr;
  // (message, missing components); default: nothing missing.
  std::function<LocalModelCheck(const std::optional<Json>& mode, bool translation)> local_model_error;
  // The focused application's keys; default: focused_input's answer.
  std::function<std::set<QString>()> focused_application_keys;
  // Deletes a managed live-capture WAV; default: history_media's.
  std::function<bool(const QString& path)> delete_capture_wav;
};

class RecordingController : public QObject {
  Q_OBJECT

 public:
  explicit RecordingController(RecordingControllerOptions options, QObject* parent = nullptr);
  ~RecordingController() override;

  // ---- assigned after construction by the application controller ----
  // false stops a local-source start.
  std::function<bool()> local_transcription_preflight;
  // Told of every live delivery (empty text when aborted).
  std::function<void(std::int64_t session_id, const QString& text)> local_retry_finished;
  // Told once of every dictation's end (not of system audio or meetings).
  std::function<void(std::int64_t session_id, const DictationOutcome& outcome)> dictation_finished;
  // Queues a finished meeting capture; returns the meeting id, throws on failure.
  std::function<QString(const QString& wav_path)> meeting_capture_handler;
  // Keeps a capture as an audio-file job; returns its id ("" or a throw when
  // it could not).
  std::function<QString(const QString& wav_path)> preserve_live_capture;

  // ---- state read by the application controller ----
  QString record_origin = QStringLiteral("ptt");
  bool toggle_mode_active = false;
  UpdateLock* update_controller() const;
  std::int64_t pending_session_id() const { return _pending_session_id; }
  std::int64_t pending_capture_session_id() const;
  bool dictation_sound_pending() const { return _dictation_sound_pending; }
  std::int64_t current_session_id() const { return _record_session_seq; }
  // A copy of the dictation mode a session was opened with.
  std::optional<Json> session_dictation_mode(std::int64_t session_id) const;

  // ---- sessions ----
  std::int64_t begin_record_session(const std::optional<Json>& mode = std::nullopt);
  std::optional<Json> _resolve_session_dictation_mode();

  // ---- triggers and toggles ----
  bool on_ptt_started();
  bool on_ptt_stopped();
  bool on_toggle_requested();
  bool on_system_audio_requested();
  bool toggle_recording();
  // The words on screen that hold a new start back, or empty.
  QString start_held_back_by() const;
  // What the bubble shows now, when a panel is locked: a start's own
  // failure is told there.
  QString shown_in_bubble() const;
  // Why a dictation could not start now for want of the local model or its
  // runtime, asked without starting one; empty when nothing stands against it.
  QString start_refused_by();
  bool toggle_system_audio_recording();
  bool toggle_meeting_recording();
  void _end_meeting_capture();
  void on_meeting_capture_finished(std::int64_t session_id, const QString& wav_path);

  // ---- start, stop, capture feedback ----
  bool start_recording();
  bool stop_recording();
  void on_capture_ready(std::int64_t session_id);
  void on_capture_limit_reached(std::int64_t session_id);
  // The sound system went away mid-capture: what was recorded is
  // transcribed, and the result says what happened.
  void on_capture_source_lost(std::int64_t session_id);
  // The result says that the default microphone stood in for the chosen one.
  void on_capture_microphone_missing(std::int64_t session_id, const QString& device_name);
  void on_speech_detected(double vol);

  // ---- transcription wait and watchdog ----
  void _begin_pending_transcription(std::int64_t session_id);
  void on_live_transcription_duration(std::int64_t session_id, double duration_seconds);
  // The recognition outlasted its time-out while the server works at it:
  // the bubble says so and the watchdog waits again.
  void on_live_transcription_still_working(std::int64_t session_id);
  std::int64_t _live_transcription_pending_session_id() const { return _pending_session_id; }
  void _clear_live_transcription_pending(std::int64_t session_id = 0);
  void _recover_stalled_live_transcription(std::int64_t session_id);

  // ---- delivery ----
  void on_text_recognized(std::int64_t session_id, const QString& text);
  void on_dictation_mode_processed(const Json& payload);
  // A local translation kept the spoken text: {code, model, kind}. Told
  // with the result of the current session.
  void on_assistant_fallback(std::int64_t session_id, const Json& notice);
  void deliver_text_result(const QString& final_text, std::int64_t session_id = 0, bool play_empty_sound = true);
  // Pastes the text or shows it; true when it was typed into the focused window.
  bool _deliver_live_text(const QString& final_text, const QString& error_message = {}, std::int64_t session_id = 0);

  // ---- sound cues ----
  void play_sound(const QString& cue);
  void _begin_dictation_sound_attempt();
  void _play_dictation_enter_sound();
  void finish_dictation_result_sound(bool force = false);
  void _show_result_and_finish_dictation_sound(const QString& message, bool auto_close = false, bool error = false);
  // A notice of what went wrong, closing by itself with nothing to copy.
  void _show_notice_and_finish_dictation_sound(const QString& message);

  // ---- live history ----
  void on_live_history_payload_ready(std::int64_t session_id, const Json& payload);
  void _discard_live_history_session(std::int64_t session_id);
  bool _record_live_history(std::int64_t session_id, const QString& final_text,
                            LiveHistoryWriter::Callback callback = {});
  bool _queue_system_audio_history(std::int64_t session_id, const QString& final_text);
  void finish_system_audio_transcription();
  void on_system_audio_history_completed(std::int64_t session_id, bool saved, const QString& error = {});
  void _recover_stalled_system_audio_history(std::int64_t session_id);

  // ---- recovery, local failure, abort ----
  void show_capture_recovery(const QString& code, const QString& job_id = {}, std::optional<bool> saved = std::nullopt);
  bool on_live_capture_unprocessed(std::int64_t session_id, const QString& code, const QString& recovery_job_id);
  // Ends the awaited session whose local transcription failed with code and
  // tells the dictation's outcome: why, or else the code's recovery text.
  bool finish_local_transcription_failure(std::int64_t session_id, const QString& code, const QString& why = {});
  void on_overlay_result_closed();
  // Any thread.
  bool is_live_capture_cancelled(std::int64_t session_id) const;
  // Any thread.
  bool is_live_capture_delivery_abandoned(std::int64_t session_id) const;
  void abort_active_recording_session();

  // ---- hotkeys ----
  void restore_hotkeys_after_modal_flow();

  // For tests: the discarded session ids as they stand.
  std::set<std::int64_t> discarded_session_ids() const;
  QString pending_live_error_message() const { return _pending_live_error_message; }
  std::optional<std::pair<QString, QString>> pending_capture_recovery() const { return _pending_capture_recovery; }
  QString pending_dictation_text() const { return _pending_dictation_text; }
  std::int64_t pending_system_audio_history_session_id() const { return _pending_system_audio_history_session_id; }
  bool has_history_payload(std::int64_t session_id) const;

 private:
  bool _start_recording();
  bool _start_toggled_capture(const QString& origin, bool reset_origin_on_refusal = false);
  void _trace_live_start_ignored(const QString& origin);
  void _trace_live_runtime_busy(const QString& reason);
  QString _t(const QString& key) const;
  // What the last paste could not keep of the user's clipboard, in their words; empty: all kept.
  QString _clipboard_loss_text() const;
  void _add_assistant_fallback_message(const QString& code, const QString& model, bool translation);
  AppSettings _settings() const;
  bool _update_locked_notify();
  bool _update_required() const;
  bool _result_locked() const;
  // A start the open card holds back (told on the card); a card that
  // gives way is closed.
  bool _held_back_by_panel();
  bool _engine_recording() const;
  void _delete_wav(const Json& payload);
  void _keep_failed_meeting_capture(const QString& wav_path);
  bool _is_discarded(std::int64_t id) const;
  void _discard(std::int64_t id);
  bool _undiscard(std::int64_t id);
  void _cancel(std::int64_t id);
  void _uncancel(std::int64_t id);
  QString _origin_title(const QString& origin) const;
  void _tell_dictation_finished(std::int64_t session_id, const DictationOutcome& outcome);
  void _release_heap_when_settled();

  RecordingControllerOptions _o;
  std::recursive_mutex _own_local_model_lock;
  std::recursive_mutex* _local_model_lock;

  bool _dictation_sound_pending = false;
  bool _dictation_enter_played = false;
  // Guards the three per-session maps.
  mutable std::recursive_mutex _history_capture_lock;
  std::map<std::int64_t, Json> _history_capture_payloads;
  std::map<std::int64_t, QString> _history_session_origins;
  std::map<std::int64_t, Json> _session_dictation_modes;
  // The history item queued for the dictation being delivered, which is
  // told whether its text was typed. UI thread only.
  std::optional<std::pair<std::int64_t, QString>> _delivered_history_item;
  std::int64_t _record_session_seq = 0;
  std::int64_t _pending_session_id = 0;
  QString _pending_dictation_text;
  double _pending_duration_seconds = 0.0;  // of the pending session's capture, once known
  // Guards the discarded and cancelled sets: worker threads read them.
  mutable std::mutex _session_ids_lock;
  std::set<std::int64_t> _discarded_session_ids;
  std::set<std::int64_t> _cancelled_capture_session_ids;
  QString _pending_live_error_message;
  std::optional<std::pair<QString, QString>> _pending_capture_recovery;
  std::int64_t _pending_system_audio_history_session_id = 0;
  QString _pending_system_audio_history_text;
  // The last dictation's release; an earlier one still waiting gives way.
  int _heap_release_turn = 0;
};

}  // namespace pv
