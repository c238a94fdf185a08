// Result delivery and the dictation-mode hand-off, live history records,
// capture recovery, local failure and abort.
#include <QPointer>

#include "core/assistant/assistant_errors.h"
#include "core/cloud/openai_byok_service.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/desktop_incidents.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine_inference.h"
#include "core/history/history_text.h"
#include "core/media/audio_file_segments.h"
#include "core/recording/recording_controller.h"
#include "platform/desktop_windows.h"
#include "platform/idle_resources.h"
#include "platform/portal_remote_desktop.h"

namespace pv {

using diag_trace::trace_event;
using namespace loose_value;
using namespace text_utils;

namespace recording_controller {

// Looks the code up in three places, and the first match wins: this table, the recognition
// server's texts, then the OpenAI texts. An unknown code ends as "live_capture_failed", so the
// caller always has a key to translate.
QString recovery_message_key(const QString& code) {
  static const std::map<QString, QString> keys = {
      {QStringLiteral("no_result"), QStringLiteral("dictation_no_result_message")},
      {QStringLiteral("quota_exceeded"), QStringLiteral("live_quota_exhausted_message")},
      {QStringLiteral("capture_interrupted"), QStringLiteral("live_capture_interrupted")},
      {QStringLiteral("provider_busy"), QStringLiteral("cloud_provider_busy")},
      {QStringLiteral("disk_full"), QStringLiteral("disk_full_running")},
      {QStringLiteral("disk_full_at_press"), QStringLiteral("disk_full_at_press")},
      {QStringLiteral("model_check_running"), QStringLiteral("local_model_check_running")},
  };
  if (auto it = keys.find(code); it != keys.end()) return it->second;
  // The recognition server's own failures have their own texts.
  if (const QString local = audio_engine_inference::local_model_error_translation_key(code); !local.isEmpty())
    return local;
  const auto& openai = openai_byok_service::OPENAI_ERROR_TRANSLATION_KEYS();
  if (auto it = openai.find(code.toStdString()); it != openai.end()) return QString::fromStdString(it->second);
  return QStringLiteral("live_capture_failed");
}

namespace {

// These codes tell of an outcome and not of a fault. recovery_card gives them no open button, and
// an error look only if saving the audio failed.
bool is_informational(const QString& code) {
  return code == QLatin1String("no_result") || code == QLatin1String("quota_exceeded");
}

}  // namespace

// The saved argument has three states: true and false each add a line about the audio, and an
// empty one adds nothing.
RecoveryCard recovery_card(const QString& code, bool can_open, std::optional<bool> saved,
                           const std::function<QString(const QString& key)>& translate) {
  const bool informational = is_informational(code);
  RecoveryCard card;
  card.text = translate(recovery_message_key(code));
  // A press on a full disk recorded nothing: there is no recording to keep.
  if (code == QLatin1String("disk_full_at_press")) saved.reset();
  if (saved) {
    card.text += QLatin1Char('\n') +
                 translate(*saved ? QStringLiteral("local_choice_audio_saved") : QStringLiteral("local_choice_save_failed"));
  }
  // The card either offers the audio or sets its error flag here. "provider_busy" with audio to
  // open gets the button; "no_result" with saved true gets neither button nor error, and with
  // saved false it becomes an error.
  if (can_open && !informational)
    card.open_audio = translate(QStringLiteral("live_capture_open_audio"));
  else
    card.error = !informational || (saved && !*saved);
  return card;
}

}  // namespace recording_controller

namespace {

// A missing key or a value that is no array reads as an empty array, so a record always gets a
// list.
Json list_or_empty(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_array() ? *it : Json::array();
}

}  // namespace

// ---- delivery ----

void RecordingController::on_text_recognized(std::int64_t session_id, const QString& text) {
  _uncancel(session_id);
  // A true answer means the session was given up on, so its late text is dropped together with its
  // stored payload, audio and wait.
  if (_undiscard(session_id)) {
    _discard_live_history_session(session_id);
    _clear_live_transcription_pending(session_id);
    return;
  }
  if (session_id != _record_session_seq) {
    trace_event("main", "transcription.ignored_stale_session",
                {{"session_id", session_id}, {"current_session_id", _record_session_seq}});
    _discard_live_history_session(session_id);
    // The id is passed along so that a stale result cannot end the wait of the session now
    // pending.
    _clear_live_transcription_pending(session_id);
    return;
  }
  const QString final_text = trimmed(text);
  std::optional<Json> mode;
  {
    // The mode is taken out of the map, so it is applied once at most. The lock covers only this
    // step and is free again before the processing request.
    std::lock_guard lock(_history_capture_lock);
    if (auto it = _session_dictation_modes.find(session_id); it != _session_dictation_modes.end()) {
      mode = it->second;
      _session_dictation_modes.erase(it);
    }
  }
  // Empty text has nothing to rewrite and goes straight to the delivery, as does text without a
  // mode.
  if (!final_text.isEmpty() && mode && _o.request_dictation_mode_processing) {
    _o.overlay->set_loading(true);
    if (_o.request_dictation_mode_processing(session_id, final_text, *mode)) {
      // The request was accepted: on_dictation_mode_processed delivers later. The pending id and
      // watchdog stay in place, and this copy is what the watchdog delivers if the rewrite stalls.
      // A refused request falls through to the plain text.
      _pending_dictation_text = final_text;
      trace_event("dictation_mode", "processing_requested",
                  {{"session_id", session_id},
                   {"mode_id", member_text(*mode, "id")},
                   {"input_length", code_point_count(final_text)}});
      return;
    }
  }
  deliver_text_result(final_text, session_id);
}

void RecordingController::on_dictation_mode_processed(const Json& payload_in) {
  // Anything but an object is read as an empty one, which gives session id 0, ok false and empty
  // texts.
  const Json payload = payload_in.is_object() ? payload_in : Json::object();
  const std::int64_t session_id = integer_reading(payload.value("session_id", Json())).value_or(0);
  const QString original = trimmed(member_text(payload, "original_text"));
  const QString rewritten = trimmed(member_text(payload, "text"));
  if (_undiscard(session_id)) {
    _discard_live_history_session(session_id);
    _clear_live_transcription_pending(session_id);
    return;
  }
  if (session_id != _record_session_seq) {
    _discard_live_history_session(session_id);
    _clear_live_transcription_pending(session_id);
    return;
  }
  const Json ok_value = payload.value("ok", Json(false));
  // Only a real boolean true with a non-empty rewrite counts. A number 1, or true with blank text,
  // falls back to the original.
  const bool ok = ok_value.is_boolean() && ok_value.get<bool>() && !rewritten.isEmpty();
  const QString error = member_text(payload, "error");
  trace_event("dictation_mode", "processing_completed",
              {{"session_id", session_id},
               {"mode_id", member_text(payload, "mode_id")},
               {"ok", ok},
               {"error", left_code_points(error, 120)},
               {"output_length", code_point_count(rewritten)}});
  // These two codes replace a message already pending, while the fallback notice further down is
  // added to it.
  if (error == QLatin1String("provider_busy")) {
    _pending_live_error_message = _t(QStringLiteral("cloud_provider_busy"));
  } else if (error == QLatin1String("openai_insufficient_credits")) {
    _pending_live_error_message = _t(QStringLiteral("model_byok_insufficient_credits"));
  } else if (!ok && !error.isEmpty()) {
    const QString source = member_text(payload, "processing_mode");
    // Said, so that the text pasted as dictated is not taken for the rewrite.
    if (source != QLatin1String("cloud") && source != QLatin1String("byok_openai"))
      _add_assistant_fallback_message(error, member_text(payload, "model"), false);
  }
  // A failed rewrite still delivers the dictated words.
  deliver_text_result(ok ? rewritten : original, session_id);
}

// Shows nothing itself: the line is kept until deliver_text_result shows it with the text. A
// notice for an older session is dropped, or it would appear on the wrong dictation.
void RecordingController::on_assistant_fallback(std::int64_t session_id, const Json& notice) {
  if (session_id != _record_session_seq) return;
  _add_assistant_fallback_message(member_text(notice, "code"), member_text(notice, "model"),
                                  member_text(notice, "kind") == QLatin1String("translation"));
}

void RecordingController::_add_assistant_fallback_message(const QString& code, const QString& model,
                                                          bool translation) {
  // A code without a reason of its own gets the general one, so the line is never left without a
  // cause.
  QString reason_key = assistant_fallback::reason_key(code);
  if (reason_key.isEmpty()) reason_key = QStringLiteral("assistant_reason_failed");
  const QString reason = _t(reason_key).replace(QStringLiteral("{model}"), model);
  // A translation and a rewrite that fail for one reason say it once.
  if (_pending_live_error_message.contains(reason)) return;
  const QString line = reason + QLatin1Char(' ') +
                       _t(translation ? QStringLiteral("assistant_fallback_untranslated")
                                      : QStringLiteral("assistant_fallback_as_dictated"));
  _pending_live_error_message =
      _pending_live_error_message.isEmpty() ? line : _pending_live_error_message + QLatin1Char('\n') + line;
}

// Ends the wait of a session and sends its text one of three ways: empty text to a failure card or
// notice, system audio to the history or the screen, and the rest to _deliver_live_text. The id is
// not checked here, so callers must first have ruled out a stale session.
void RecordingController::deliver_text_result(const QString& final_text, std::int64_t session_id,
                                              bool play_empty_sound) {
  desktop_incidents::correlated_action("transcription", "session_id", Json{{"session_id", session_id}}, [&] {
    {
      std::lock_guard lock(_history_capture_lock);
      _session_dictation_modes.erase(session_id);
    }
    // Done before the system-audio branch sets a watchdog of its own, which a later clearing could
    // cancel.
    _clear_live_transcription_pending();
    // The message and the recovery are moved into locals and cleared at once, so they are shown
    // with this result only and not with the next dictation.
    const QString error_line = trimmed(_pending_live_error_message);
    const auto recovery = _pending_capture_recovery.value_or(std::pair<QString, QString>{});
    const bool has_recovery = _pending_capture_recovery.has_value();
    _pending_live_error_message.clear();
    _pending_capture_recovery.reset();

    trace_event("main", "transcription.result_received",
                {{"session_id", session_id},
                 {"origin", record_origin},
                 {"text_length", code_point_count(final_text)},
                 {"has_text", !final_text.isEmpty()}});
    if (local_retry_finished) local_retry_finished(session_id, final_text);

    if (final_text.isEmpty()) {
      const QString& code = recovery.first;
      // No code and no message, or "no_result", means nothing was said. Any other cause is a
      // failure, except that an interrupted capture with a recovery job counts as saved.
      QString outcome = ((code.isEmpty() && error_line.isEmpty()) || code == QLatin1String("no_result"))
                            ? QStringLiteral("no_text")
                            : QStringLiteral("failed");
      if (code == QLatin1String("capture_interrupted") && !recovery.second.isEmpty()) outcome = QStringLiteral("saved");
      trace_event("main", "transcription.finished",
                  {{"session_id", session_id}, {"has_text", false}, {"user_outcome", outcome}});
      _discard_live_history_session(session_id);
      if (record_origin != QLatin1String("system_audio")) {
        QString why = error_line;
        // The recovery code says more precisely what happened than a collected message, so its
        // text wins for whoever waits on the outcome.
        if (has_recovery && !code.isEmpty()) why = _t(recording_controller::recovery_message_key(code));
        // Without the empty-result cue the wait was given up on, not silent.
        if (why.isEmpty())
          why = _t(play_empty_sound ? QStringLiteral("dictation_no_result_message")
                                    : QStringLiteral("audio_file_transcription_timeout"));
        _tell_dictation_finished(session_id, DictationOutcome{false, why, {}, false, {}});
      }
      // One branch runs, in order of weight: recovery card, collected message, silent system
      // audio, empty-result cue, then a quiet end.
      if (has_recovery && !code.isEmpty()) {
        // A job id is the sign that the audio was kept; without one the card says that saving
        // failed.
        show_capture_recovery(code, recovery.second, !recovery.second.isEmpty());
      } else if (!error_line.isEmpty()) {
        _o.input_manager->set_hotkeys_enabled(false);
        _o.overlay->set_loading(false);
        _show_notice_and_finish_dictation_sound(error_line);
      } else if (record_origin == QLatin1String("system_audio")) {
        // No card opens here whose closing would reset the state, so hotkeys and origin are
        // restored directly.
        _o.overlay->dismiss_immediately();
        restore_hotkeys_after_modal_flow();
        record_origin = QStringLiteral("ptt");
      } else if (play_empty_sound) {
        _o.input_manager->set_hotkeys_enabled(false);
        _o.overlay->set_loading(false);
        _show_result_and_finish_dictation_sound(_t(QStringLiteral("dictation_no_result_message")), true);
      } else {
        // Nothing is shown and no sound finished, so the two sound flags are reset by hand; left
        // set, they would carry over into the next dictation.
        _dictation_sound_pending = false;
        _dictation_enter_played = false;
        _o.overlay->set_loading(false);
      }
      return;
    }

    if (record_origin == QLatin1String("system_audio")) {
      // When the write is queued, the loading state stays and on_system_audio_history_completed
      // ends the flow. When it is not, for example with history switched off, the text goes on
      // screen instead.
      if (_queue_system_audio_history(session_id, final_text)) {
        // The wait is not over until the history write ends: keep a watchdog
        // on it so a write that never reports back cannot block new captures.
        QPointer<RecordingController> self(this);
        _o.watchdog_defer(recording_controller::LIVE_TRANSCRIPTION_WATCHDOG_MS, [self, session_id] {
          if (self) self->_recover_stalled_system_audio_history(session_id);
        });
        return;
      }
      _o.overlay->set_loading(false);
      _show_result_and_finish_dictation_sound(final_text);
      trace_event("main", "transcription.delivered", {{"session_id", session_id}, {"has_text", true}});
      return;
    }
    const bool typed = _deliver_live_text(final_text, error_line, session_id);
    trace_event("main", "transcription.delivered",
                {{"session_id", session_id}, {"has_text", true}, {"typed", typed}});
  });
}

// Writes the text into the focused window, records it and tells the outcome. True means the write
// was reported as done, even when no one can confirm that a field took it; on false the text stays
// on screen.
bool RecordingController::_deliver_live_text(const QString& final_text, const QString& error_message,
                                             std::int64_t session_id) {
  // The window the dictation was meant for closed meanwhile: nothing goes
  // to whichever window took its place.
  const bool window_closed = _o.input_manager->dictation_window_closed();
  const FocusedWindow focus = window_closed ? FocusedWindow{} : _o.input_manager->focused_window();
  // This covers each field kind except none, so an uncertain field is still written to. The
  // difference between certain and uncertain is made further down, in the outcome.
  const bool editable = focus.field != FocusedWindow::Field::none;
  // The words reach the window first: the history record only waits on a
  // queue, and the outcome told below follows it to the same item. A write
  // that may wait on the user comes after it: a quit meanwhile keeps the text.
  const bool record_first = editable && _o.input_manager->write_may_wait();
  // Exactly one of the two record calls runs, and both come before _tell_dictation_finished, which
  // needs the item id they leave behind.
  if (record_first) _record_live_history(session_id, final_text);
  const bool pasted = editable && _o.input_manager->write_text(final_text);
  if (!record_first) _record_live_history(session_id, final_text);
  if (!pasted) {
    // The text stays on screen with its copy button, and says why.
    QString reason = window_closed ? QString::fromLatin1(WINDOW_CLOSED)
                     : editable    ? _o.input_manager->last_write_failure()
                                   : QStringLiteral("no_field");
    if (reason.isEmpty()) reason = QStringLiteral("paste_failed");
    // Taken from the reason and not from the first check, because the window can also close during
    // the write, which the writer then reports.
    const bool closed = reason == QLatin1String(WINDOW_CLOSED);
    trace_event("main", "transcription.not_typed", {{"session_id", session_id}, {"reason", reason}});
    // A refused keyboard is the user's own answer, and an unanswered
    // question no failure to paste: the command says so.
    const QString why = closed      ? QStringLiteral("dictation_not_typed_window_gone")
                        : !editable ? QStringLiteral("dictation_not_typed_no_field")
                        : reason == QLatin1String(PortalRemoteDesktop::REFUSED)
                            ? QStringLiteral("dictation_not_typed_keyboard_refused")
                        : reason == QLatin1String(PortalRemoteDesktop::TIMED_OUT)
                            ? QStringLiteral("dictation_not_typed_consent_unanswered")
                            : QStringLiteral("dictation_not_typed_paste_failed");
    _tell_dictation_finished(session_id, DictationOutcome{false, _t(why), reason, false, {}});
    // Nothing was written where no field had the focus: the road has no words of its own.
    const QString note = closed     ? QStringLiteral("dictation_not_typed_window_closed")
                         : editable ? _o.input_manager->last_write_note()
                                    : QString();
    // With no field in an open window, the reason itself is shown. Otherwise the note is shown, or
    // the general text if the note is empty.
    QString shown = _t(!editable && !closed ? why : note.isEmpty() ? QStringLiteral("dictation_not_typed") : note);
    // The card reads in this order, with blank lines between: earlier error, why the text was not
    // typed, clipboard loss.
    if (!error_message.isEmpty()) shown = error_message + QStringLiteral("\n\n") + shown;
    // Asked only after a write was tried. Without one, the last loss would belong to an earlier
    // dictation.
    if (const QString lost = editable ? _clipboard_loss_text() : QString(); !lost.isEmpty())
      shown += QStringLiteral("\n\n") + lost;
    _o.overlay->set_loading(false);
    // The text first, where a long notice cannot push it out of sight.
    _o.overlay->show_untyped_text(final_text, shown);
    restore_hotkeys_after_modal_flow();
    finish_dictation_result_sound();
    return false;
  }
  DictationOutcome outcome{true, {}, {}, false, {}};
  // Only a field known to be editable counts as typed. Any other written text is reported as sent,
  // with typed false and the window's name, or with a general wording if the name is empty.
  if (focus.field != FocusedWindow::Field::editable) {
    // Sent, but nobody can say a field took it: say where it went.
    outcome = DictationOutcome{false, {}, {}, true, focus.name};
    outcome.why = focus.name.isEmpty()
                      ? _t(QStringLiteral("dictation_sent_focused_window"))
                      : _t(QStringLiteral("dictation_sent_to_window")).replace(QStringLiteral("{window}"), focus.name);
  }
  _tell_dictation_finished(session_id, outcome);
  // Typed, but what the user had copied is gone or lost formats: the card says so.
  QString notice = error_message;
  if (const QString lost = _clipboard_loss_text(); !lost.isEmpty())
    notice = notice.isEmpty() ? lost : notice + QStringLiteral("\n\n") + lost;
  // A notice needs a card, so hotkeys go off until it closes. Without one, finishing the sound and
  // the loading state is enough.
  if (!notice.isEmpty()) {
    _o.input_manager->set_hotkeys_enabled(false);
    _o.overlay->set_loading(false);
    _show_notice_and_finish_dictation_sound(notice);
  } else {
    finish_dictation_result_sound();
    _o.overlay->set_loading(false);
  }
  return true;
}

// Puts the loss reported by the last write into words. An empty string means there is nothing to
// tell.
QString RecordingController::_clipboard_loss_text() const {
  return clipboard_loss_text(_o.input_manager->last_clipboard_loss(), [this](const QString& key) { return _t(key); });
}

void RecordingController::_tell_dictation_finished(std::int64_t session_id, const DictationOutcome& outcome) {
  trace_event("main", "dictation.outcome",
              {{"session_id", session_id}, {"typed", outcome.typed}, {"sent", outcome.sent}});
  if (_delivered_history_item && _delivered_history_item->first == session_id) {
    // The item is taken out as it is used, so one delivery is marked once. An item of another
    // session is left alone.
    const QString item_id = std::exchange(_delivered_history_item, std::nullopt)->second;
    // A failed mark is only traced: the text has already been delivered, and the listener below
    // must still hear the outcome.
    try {
      // A text sent where no one can tell whether it was typed is marked
      // neither way.
      if (_o.history_service && !outcome.sent)
        _o.history_service->record_delivery_async(item_id, outcome.typed, outcome.reason);
    } catch (const std::exception& e) {
      trace_event("main", "history.delivery_mark_failed", {{"session_id", session_id}}, &e);
    }
  }
  if (dictation_finished) dictation_finished(session_id, outcome);
  // Each outcome, typed or not, starts the countdown to releasing resources again.
  _release_heap_when_settled();
}

void RecordingController::_release_heap_when_settled() {
  // Only the latest countdown acts. If two dictations end as turns 1 and 2, the first call finds
  // the counter at 2 and returns.
  const int turn = ++_heap_release_turn;
  QPointer<RecordingController> self(this);
  _o.defer(recording_controller::HEAP_RELEASE_AFTER_DICTATION_MS, [self, turn] {
    // Closing the connection or releasing the typing during a new recording would take away what
    // its delivery is about to use.
    if (!self || turn != self->_heap_release_turn || self->_engine_recording()) return;
    // The delivery's focus questions and paste chords are over until the
    // next dictation, which opens their connections again.
    close_desktop_connection();
    self->_o.input_manager->release_typing();
    idle_resources::release_free_heap();
  });
}

// ---- live history ----

void RecordingController::on_live_history_payload_ready(std::int64_t session_id, const Json& payload_in) {
  const Json payload = payload_in.is_object() ? payload_in : Json::object();
  // No session can claim this payload, so its audio is deleted here rather than left on disk.
  if (session_id <= 0) {
    _delete_wav(payload);
    return;
  }
  {
    std::lock_guard lock(_history_capture_lock);
    // An origin entry marks a session whose history is still wanted. Discarding or recording the
    // session removes it, so a payload that comes later would have no taker and its audio is
    // deleted.
    if (!_history_session_origins.contains(session_id)) {
      _delete_wav(payload);
      return;
    }
    if (auto it = _history_capture_payloads.find(session_id); it != _history_capture_payloads.end()) {
      // A replacement naming the same file keeps it.
      if (member_text(it->second, "_history_audio_path") != member_text(payload, "_history_audio_path"))
        _delete_wav(it->second);
    }
    _history_capture_payloads[session_id] = payload;
  }
  // The payload is kept either way, but only the awaited session may change the message shown with
  // the next result.
  if (session_id != _live_transcription_pending_session_id()) return;
  const QString translation_error = member_text(payload, "translation_error");
  if (!translation_error.isEmpty()) {
    const auto& keys = openai_byok_service::OPENAI_ERROR_TRANSLATION_KEYS();
    auto it = keys.find(translation_error.toStdString());
    // A known OpenAI code gets its own text, any other the generic one.
    _pending_live_error_message =
        _t(it != keys.end() ? QString::fromStdString(it->second) : QStringLiteral("generic_error"));
  }
  auto partial = payload.find("partial_until_seconds");
  if (partial == payload.end() || partial->is_null()) return;
  // Assigned last, so a partial result replaces a translation error from the same payload.
  _pending_live_error_message = _t(QStringLiteral("transcription_partial_saved"))
                                    .replace(QStringLiteral("{time}"), audio_file_segments::format_clock(*partial));
}

// Forgets all that is kept for a session and deletes its audio. A second call finds nothing and
// does nothing.
void RecordingController::_discard_live_history_session(std::int64_t session_id) {
  if (session_id <= 0) return;
  std::optional<Json> payload;
  {
    std::lock_guard lock(_history_capture_lock);
    if (auto it = _history_capture_payloads.find(session_id); it != _history_capture_payloads.end()) {
      // Moved out under the lock, so that the file is deleted after the lock is released and other
      // threads do not wait on the disk.
      payload = std::move(it->second);
      _history_capture_payloads.erase(it);
    }
    _history_session_origins.erase(session_id);
    _session_dictation_modes.erase(session_id);
  }
  if (payload) _delete_wav(*payload);
}

// Names the history entry after how it was captured. Any origin other than the two tested counts
// as hold to talk.
QString RecordingController::_origin_title(const QString& origin) const {
  QString key = QStringLiteral("history_live_ptt_title");
  QString english = QStringLiteral("Hold to talk");
  if (origin == QLatin1String("record")) {
    key = QStringLiteral("history_live_record_title");
    english = QStringLiteral("Press to start and stop");
  } else if (origin == QLatin1String("system_audio")) {
    key = QStringLiteral("history_live_system_audio_title");
    english = QStringLiteral("System audio");
  }
  const QString title = _t(key);
  // A translation that is empty or just repeats the key is taken as absent, and the English name
  // stands in.
  return title.isEmpty() || title == key ? english : title;
}

// Takes the session's payload and origin out of the maps and builds one record from them. True
// means a history write was queued; on each false path the audio is deleted, because no record
// will refer to it.
bool RecordingController::_record_live_history(std::int64_t session_id, const QString& final_text,
                                               LiveHistoryWriter::Callback callback) {
  Json payload = Json::object();
  QString origin;
  {
    std::lock_guard lock(_history_capture_lock);
    if (auto it = _history_capture_payloads.find(session_id); it != _history_capture_payloads.end()) {
      payload = std::move(it->second);
      _history_capture_payloads.erase(it);
    }
    if (auto it = _history_session_origins.find(session_id); it != _history_session_origins.end()) {
      origin = it->second;
      _history_session_origins.erase(it);
    }
  }
  auto known = [](const QString& o) {
    return o == QLatin1String("ptt") || o == QLatin1String("record") || o == QLatin1String("system_audio");
  };
  // The origin is normalised before it is compared, so " Record " matches "record". An unknown one
  // falls back to the controller's current origin, and then to "ptt".
  origin = lower(trimmed(origin));
  if (!known(origin)) {
    origin = lower(trimmed(record_origin));
    if (origin.isEmpty() || !known(origin)) origin = QStringLiteral("ptt");
  }
  if (!_o.history_service) {
    _delete_wav(payload);
    return false;
  }
  const QString text = trimmed(final_text);
  Json segments = Json::array();
  // Segments are attached only when the text equals the one they belong to. A rewritten text
  // matches neither, and gets an empty list rather than timings for other words.
  if (text == member_text(payload, "original_text")) {
    segments = list_or_empty(payload, "original_segments");
  } else if (!text.isEmpty() && text == member_text(payload, "segments_text")) {
    segments = list_or_empty(payload, "segments");
  }
  Json record = payload;
  // Named before the write, so that whether the text was typed can follow it.
  const QString item_id = history::id_or_new(history::field(payload, "_history_record_id"));
  record["_history_record_id"] = item_id;
  record["ok"] = true;
  record["source_type"] = origin;
  record["source_name"] = _origin_title(origin);
  record["text"] = text;
  record["segments"] = segments;

  auto usage_done = _o.usage_saving_completed;
  try {
    // The lambda holds a copy of the callback and not the controller, so it still works if the
    // controller is gone when the write ends.
    _o.history_service->record_usage_saving_async(record, [usage_done](const Json& r, std::exception_ptr e) {
      if (usage_done) usage_done(r, e);
    });
  } catch (...) {
    // A failure goes through the same callback and does not stop the history write below.
    if (usage_done) usage_done(Json(), std::current_exception());
  }
  const AppSettings settings = _settings();
  // Checked after the usage request, so usage is still counted when history is switched off.
  if (!settings.history_enabled) {
    _delete_wav(payload);
    return false;
  }
  auto history_done = _o.history_operation_completed;
  // System audio passes its own callback to add the session id; other dictations report without
  // one.
  if (!callback) {
    callback = [history_done](const Json& r, std::exception_ptr e) {
      if (history_done) history_done(r, e, Json());
    };
  }
  bool queued = false;
  try {
    queued = _o.history_service->record_transcription_async(record, settings.history_retention_days, callback);
  } catch (...) {
    _delete_wav(payload);
    // Reported without a session id, since the false return already makes the caller handle the
    // text itself.
    if (history_done) history_done(Json(), std::current_exception(), Json());
    return false;
  }
  if (!queued) {
    _delete_wav(payload);
    return false;
  }
  // Remembered only for a queued record; _tell_dictation_finished uses it to mark whether the text
  // was typed.
  _delivered_history_item = std::pair{session_id, item_id};
  return true;
}

bool RecordingController::_queue_system_audio_history(std::int64_t session_id, const QString& final_text) {
  // Set before queueing, so that a completion that comes early already finds its session. If
  // nothing was queued, both fields are cleared again.
  _pending_system_audio_history_session_id = session_id;
  _pending_system_audio_history_text = trimmed(final_text);
  auto history_done = _o.history_operation_completed;
  auto completed = [history_done, session_id](const Json& record, std::exception_ptr error) {
    if (history_done) history_done(record, error, Json{{"system_audio_session_id", session_id}});
  };
  const bool queued = _record_live_history(session_id, final_text, completed);
  if (!queued) {
    _pending_system_audio_history_session_id = 0;
    _pending_system_audio_history_text.clear();
  }
  return queued;
}

// Ends a saved capture with a confirmation in place of the text, which is in the history by now.
void RecordingController::finish_system_audio_transcription() {
  _o.input_manager->set_hotkeys_enabled(false);
  _o.overlay->set_loading(false);
  _show_result_and_finish_dictation_sound(_t(QStringLiteral("system_audio_capture_saved")), true);
  // Without the reset, a later result would be routed as system audio.
  record_origin = QStringLiteral("ptt");
}

void RecordingController::on_system_audio_history_completed(std::int64_t session_id, bool saved, const QString& error) {
  desktop_incidents::correlated_action("transcription", "session_id", Json{{"session_id", session_id}}, [&] {
    // The id is cleared on first use, so a completion that comes after the watchdog gave up, or
    // comes twice, is ignored.
    if (session_id <= 0 || session_id != _pending_system_audio_history_session_id) return;
    const QString text = _pending_system_audio_history_text;
    _pending_system_audio_history_session_id = 0;
    _pending_system_audio_history_text.clear();
    // If a transcription is awaited meanwhile, the watchdog belongs to it and must keep running.
    if (_pending_session_id == 0) _o.watchdog_cancel();
    if (saved) {
      finish_system_audio_transcription();
      trace_event("main", "transcription.delivered",
                  {{"session_id", session_id}, {"has_text", !text.isEmpty()}, {"user_outcome", "saved"}});
      return;
    }
    trace_event("main", "system_audio.history_save_failed",
                {{"session_id", session_id}, {"error", left_code_points(error, 240)}});
    _o.input_manager->set_hotkeys_enabled(false);
    _o.overlay->set_loading(false);
    // The history did not keep the text, so the screen is its last place. Only with no text at all
    // does the generic error appear.
    _show_result_and_finish_dictation_sound(text.isEmpty() ? _t(QStringLiteral("generic_error")) : text, text.isEmpty(),
                                            text.isEmpty());
    trace_event("main", "transcription.finished",
                {{"session_id", session_id},
                 {"has_text", !text.isEmpty()},
                 {"user_outcome", text.isEmpty() ? "failed" : "delivered"}});
  });
}

// A history write that never reports back must not keep the controller busy:
// give up on it, keep the text on screen.
void RecordingController::_recover_stalled_system_audio_history(std::int64_t session_id) {
  // A write that has already reported back has cleared the id, so a late timer does nothing.
  if (session_id <= 0 || session_id != _pending_system_audio_history_session_id) return;
  const QString text = _pending_system_audio_history_text;
  _pending_system_audio_history_session_id = 0;
  _pending_system_audio_history_text.clear();
  trace_event("main", "system_audio.history_watchdog_recovered", {{"session_id", session_id}});
  _o.input_manager->set_hotkeys_enabled(false);
  _o.overlay->set_loading(false);
  _show_result_and_finish_dictation_sound(text);
  record_origin = QStringLiteral("ptt");
}

// ---- recovery, local failure, abort ----

void RecordingController::show_capture_recovery(const QString& code, const QString& job_id, std::optional<bool> saved) {
  const recording_controller::RecoveryCard card =
      recording_controller::recovery_card(code, !job_id.isEmpty(), saved, [this](const QString& key) { return _t(key); });
  _o.input_manager->set_hotkeys_enabled(false);
  _o.overlay->set_loading(false);
  // The open text is set only when there is a job to open, so the handler below always has a job
  // id.
  if (!card.open_audio.isEmpty()) {
    // Copied so that the handler does not depend on the controller's lifetime.
    auto open = _o.open_recovered_audio;
    _o.overlay->show_choice(
        card.text,
        [open, job_id](bool yes) {
          if (yes && open) open(job_id);
        },
        card.open_audio);
    // The recording is kept with its job: a press may leave the offer.
    _o.overlay->let_press_close_choice();
  } else {
    _o.overlay->show_result(card.text, true, true, card.error);
  }
  restore_hotkeys_after_modal_flow();
  finish_dictation_result_sound();
}

// Stores why a capture gave no text, for deliver_text_result to show. False means the report does
// not concern the current state and nothing was kept.
bool RecordingController::on_live_capture_unprocessed(std::int64_t session_id, const QString& code,
                                                      const QString& recovery_job_id) {
  if (session_id <= 0) return false;
  // The capture itself ended: the session may still be held.
  if (code == QLatin1String("capture_interrupted") || code == QLatin1String("disk_full") ||
      code == QLatin1String("disk_full_at_press")) {
    // These codes can come while the session is still recording and not yet pending, so it is
    // checked against the current session instead. Toggle mode is ended and push to talk enabled,
    // as the capture is over.
    if (session_id != _record_session_seq || _is_discarded(session_id)) return false;
    toggle_mode_active = false;
    _o.input_manager->set_ptt_enabled(true);
  } else if (session_id != pending_session_id()) {
    // One exception to the pending rule: the current session was given up on, and no result is
    // locked.
    if (session_id != _record_session_seq || !is_live_capture_delivery_abandoned(session_id) || _result_locked())
      return false;
    // Lifting the discard mark lets the delivery that follows through; on_text_recognized would
    // otherwise drop it.
    _undiscard(session_id);
  }
  // The card appears only if the result turns out empty. When text arrives, the delivery clears
  // the recovery unused.
  _pending_capture_recovery = std::pair{code, recovery_job_id};
  return true;
}

// Ends the awaited dictation without a card or message on the overlay. Any other id is refused, so
// a late failure cannot end a newer wait.
bool RecordingController::finish_local_transcription_failure(std::int64_t session_id, const QString& code,
                                                             const QString& why) {
  if (session_id != pending_session_id() || session_id <= 0) return false;
  // The stored audio and the wait are dropped first, so the listener told below finds the session
  // already over.
  _discard_live_history_session(session_id);
  _clear_live_transcription_pending(session_id);
  {
    std::lock_guard lock(_history_capture_lock);
    _session_dictation_modes.erase(session_id);
  }
  // A command waiting on this dictation learns its end now, not at its bound.
  _tell_dictation_finished(
      session_id,
      DictationOutcome{false, why.isEmpty() ? _t(recording_controller::recovery_message_key(code)) : why, {}, false, {}});
  // Sound, loading state and push to talk are settled here, since no result card will do it.
  finish_dictation_result_sound();
  _o.overlay->set_loading(false);
  _o.input_manager->set_ptt_enabled(true);
  return true;
}

void RecordingController::on_overlay_result_closed() {
  // Hotkeys come back when the card closes, unless an update is required.
  _o.input_manager->set_hotkeys_enabled(!_update_required());
  record_origin = QStringLiteral("ptt");
}

// Drops the running capture and each pending wait at once and returns the controller to its idle
// state. No result is shown.
void RecordingController::abort_active_recording_session() {
  // Both ids are read first, as the steps below clear the pending one.
  const std::int64_t latest = _record_session_seq;
  const std::int64_t awaited = _pending_session_id;
  // A listener waiting on a retry is released with empty text.
  if (awaited > 0 && local_retry_finished) local_retry_finished(awaited, QString());
  if (awaited > 0) {
    // Marked before the engine is told to abort, so that a result still on its way is dropped when
    // it arrives.
    _discard(awaited);
    _cancel(awaited);
  }
  // A session that is no longer recording gets no mark of its own here; an awaited one was marked
  // above.
  if (latest > 0 && _engine_recording()) _discard(latest);
  _discard_live_history_session(latest);
  _pending_live_error_message.clear();
  _pending_capture_recovery.reset();
  _dictation_sound_pending = false;
  _dictation_enter_played = false;
  // The watchdog may guard a system-audio history write that no longer matters.
  if (_pending_system_audio_history_session_id != 0 && awaited == 0) _o.watchdog_cancel();
  _pending_system_audio_history_session_id = 0;
  _pending_system_audio_history_text.clear();
  {
    std::lock_guard lock(_history_capture_lock);
    // All modes go, not just the current session's, so none can reach a later result.
    _session_dictation_modes.clear();
  }
  toggle_mode_active = false;
  record_origin = QStringLiteral("ptt");
  _clear_live_transcription_pending();
  _o.input_manager->set_ptt_enabled(true);
  _o.audio_engine->abort_recording();
  _o.overlay->set_loading(false);
  _o.overlay->set_active(false);
  restore_hotkeys_after_modal_flow();
}

}  // namespace pv
