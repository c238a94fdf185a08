// Dictation modes, the tray and overlay toggles, the meeting offer, the
// dictation-mode rewrites on their own workers, the prompt sync and the live
// transcription watchdog.
#include "core/assistant/assistant_model_manager.h"
#include "core/catalog/dictation_modes.h"
#include "core/cloud/assistant_cloud_service.h"
#include "core/cloud/openai_byok_service.h"
#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/glossary/glossary_service.h"
#include "core/input/hotkey_controller.h"
#include "core/meeting/meeting_controller.h"
#include "core/meeting/meeting_store.h"
#include "core/recording/recording_controller.h"
#include "core/settings/auth_manager.h"
#include "core/updates/update_controller.h"
#include "main/app_controller_commands.h"
#include "ui/overlay/overlay.h"
#include "ui/setup/setup_meetings_page.h"
#include "ui/setup/setup_settings_page.h"
#include "ui/setup/setup_window.h"
#include "ui/tray/tray_icon.h"

namespace pv {

using diag_trace::trace_event;
using loose_value::member_text;
using namespace app_controller;

namespace {

const char* COMPONENT = "main";
const QString MEETING = QStringLiteral("meeting");
const QString SYSTEM_AUDIO = QStringLiteral("system_audio");

}  // namespace

// ---- dictation modes ----

bool AppControllerCommands::apply_dictation_modes(const Json& modes, const QString& active_mode_id) {
  // The active id is normalised against the list that has just been normalised, so the list and
  // the id stored below belong together.
  const Json normalized = dictation_modes::normalize_dictation_modes(modes);
  const QString active = dictation_modes::normalize_active_dictation_mode_id(normalized, Json(active_mode_id));
  // This copy is taken before the update, because a failed save has to put the old values back.
  const AppSettings before = _c.auth_manager->settings();
  _c.auth_manager->update_settings([&](AppSettings& s) {
    s.dictation_modes = normalized;
    s.active_dictation_mode_id = active;
  });
  // After a failed save only the two fields written here go back, so a change made to another
  // setting in between is kept. The engine and the tray hear nothing and the caller gets false.
  if (!_c.auth_manager->save_settings()) {
    _c.auth_manager->update_settings([&](AppSettings& s) {
      s.dictation_modes = before.dictation_modes;
      s.active_dictation_mode_id = before.active_dictation_mode_id;
    });
    return false;
  }
  _c.audio_engine->refresh_qwen_preload(QStringLiteral("dictation_mode_changed"));
  if (_c.tray_icon) _c.tray_icon->refresh_modes();
  Json ids = Json::array();
  for (const Json& mode : normalized) ids.push_back(member_text(mode, "id"));
  trace_event(COMPONENT, "dictation_modes_changed", Json{{"mode_ids", ids}, {"active_mode_id", active}});
  return true;
}

// Sends the stored mode list through the full apply path with a new active id, so a tray click
// gets the same normalising, saving and rollback as any other change. The assistant page is
// refreshed only after a successful save.
void AppControllerCommands::_select_dictation_mode_from_tray(const QString& mode_id) {
  if (!apply_dictation_modes(_c.auth_manager->settings().dictation_modes, mode_id)) return;
  if (_c.setup_window)
    if (SetupAssistantPage* page = _c.setup_window->assistant_page()) page->refresh();
}

void AppControllerCommands::_remember_overlay_hidden(bool hidden) {
  _c.auth_manager->update_settings([hidden](AppSettings& s) { s.overlay_hidden = hidden; });
  _c.auth_manager->save_settings();
}

void AppControllerCommands::_select_translation_from_tray(const QString& language) {
  const AppSettings s = _c.auth_manager->settings();
  AudioEngine& engine = *_c.audio_engine;
  const QString system_id = engine.system_audio_device_id.get();
  // apply_settings takes the whole set, so the current devices, sound and hotkeys are passed back
  // as they are and only translation changes. An empty language switches translation off but keeps
  // the last target: with target "de", choosing "" gives off and "de", while choosing "fr" gives
  // on and "fr".
  apply_settings(engine.device_id.get(), engine.device_name.get(),
                 system_id.isEmpty() ? Json(nullptr) : Json(system_id), engine.system_audio_device_name.get(),
                 !language.isEmpty(), language.isEmpty() ? s.translation_target_lang : language,
                 s.recording_sound_enabled, s.press_to_talk_hotkey, s.system_audio_hotkey);
  if (_c.setup_window)
    if (SetupSettingsPage* page = _c.setup_window->settings_page()) page->_sync_translation_controls_from_config();
}

// ---- recording state and toggles ----

std::pair<QString, bool> AppControllerCommands::_tray_recording_state() {
  // Returns the origin of the running recording, empty if there is none to stop, and whether a new
  // one may start. Until startup is complete it answers "nothing runs, nothing may start", which
  // makes the toggles below refuse.
  if (!_c._startup_complete) return {QString(), false};
  RecordingController& rec = *_c.recording_controller;
  const bool pending_capture = rec.pending_capture_session_id() != 0;
  // While a capture is pending the origin is left empty even if the engine is recording. As the
  // pending capture also clears can_start below, a toggle in that phase neither stops nor starts
  // anything.
  const QString origin = _c.audio_engine->recording_active() && !pending_capture ? rec.record_origin : QString();
  bool can_start = !(_c.update_controller && _c.update_controller->required);
  can_start = can_start && !_c.overlay->is_result_locked();
  can_start = can_start && !pending_capture;
  can_start = can_start && !_c.model_activation_running();
  return {origin, can_start};
}

void AppControllerCommands::_toggle_recording_from_tray(const QString& source) { toggle_recording_from_tray(source); }

void AppControllerCommands::_toggle_recording_from_overlay(const QString& source) {
  toggle_recording_from_overlay(source);
}

bool AppControllerCommands::toggle_recording_from_tray(const QString& source) {
  // Origin and permission are read once and used for the whole decision. A meeting, whether asked
  // for or already running, is settled by _toggle_meeting before the dictation rules apply.
  const auto [origin, can_start] = _tray_recording_state();
  if (source == MEETING || origin == MEETING) return _toggle_meeting(source, origin, can_start);
  RecordingController& rec = *_c.recording_controller;
  // From the tray, a click on either dictation source stops whichever of them is running. The
  // overlay version is stricter and wants the same kind of source. Stopping comes before the
  // can_start test, so a recording can be ended even when a new one would be refused.
  if (!origin.isEmpty()) return rec.stop_recording();
  if (!can_start) return false;
  // Starting from the tray changes the trigger mode to "toggle" as a lasting setting. It is saved
  // before the hotkeys and the settings page follow, and without a successful save no recording
  // starts.
  if (_c.auth_manager->settings().dictation_trigger_mode != QLatin1String("toggle")) {
    _c.auth_manager->update_settings([](AppSettings& s) { s.dictation_trigger_mode = QStringLiteral("toggle"); });
    if (!_c.auth_manager->save_settings()) {
      _c.auth_manager->update_settings([](AppSettings& s) { s.dictation_trigger_mode = QStringLiteral("hold"); });
      return false;
    }
    _c.hotkey_controller->restore_hotkeys_after_capture();
    if (_c.setup_window)
      if (SetupSettingsPage* page = _c.setup_window->settings_page())
        page->check_dictation_trigger_mode(QStringLiteral("toggle"));
  }
  return source == SYSTEM_AUDIO ? rec.on_system_audio_requested() : rec.on_toggle_requested();
}

bool AppControllerCommands::toggle_recording_from_overlay(const QString& source) {
  const auto [origin, can_start] = _tray_recording_state();
  if (source == MEETING || origin == MEETING) return _toggle_meeting(source, origin, can_start);
  RecordingController& rec = *_c.recording_controller;
  if (!origin.isEmpty()) {
    // Only the button of the running kind may stop it. With origin "system_audio" a microphone
    // click compares false with true and is refused, and a system audio click during a microphone
    // recording is refused too.
    if ((source == SYSTEM_AUDIO) != (origin == SYSTEM_AUDIO)) return false;
    return rec.stop_recording();
  }
  if (!can_start) return false;
  return source == SYSTEM_AUDIO ? rec.on_system_audio_requested() : rec.on_toggle_requested();
}

// The one rule for meetings, shared by the tray and the overlay. A dictation click that arrives
// here while a meeting runs is refused, so it can't end the meeting by accident.
bool AppControllerCommands::_toggle_meeting(const QString& source, const QString& origin, bool can_start) {
  if (source != MEETING) return false;
  // A running meeting passes whatever can_start says, so it can still be stopped when, for
  // example, an update has become required. Otherwise nothing may be recording and a start must be
  // allowed.
  if (origin != MEETING && (!origin.isEmpty() || !can_start)) return false;
  return _c.recording_controller->toggle_meeting_recording();
}

bool AppControllerCommands::start_meeting_from_ui() { return toggle_recording_from_overlay(MEETING); }

// ---- meeting offer ----

void AppControllerCommands::_offer_open_meeting(const QString& meeting_id) {
  // Offers to open a finished meeting, but not if its page is already in front of the user: the
  // window must be visible, not minimised, on the meetings page and with this very meeting
  // selected.
  if (_c._quitting) return;
  SetupWindow* window = _c.setup_window.get();
  SetupMeetingsPage* page = window ? window->meetings_page() : nullptr;
  if (window && window->is_visible() && !window->is_minimized() &&
      window->current_page() == QLatin1String("meetings") && page && page->_selected_id() == meeting_id)
    return;
  if (_c.audio_engine->recording_active() || _c.overlay->is_asking()) {
    // The whole method runs again after the delay, so quitting, the visible page and the busy
    // state are all judged afresh. The id is captured by value because the caller's reference may
    // be gone by then.
    _c.defer(MEETING_OFFER_RETRY_MS, [this, meeting_id] { _offer_open_meeting(meeting_id); });
    return;
  }
  Json meeting;
  // A meeting that can't be read, for instance because it was deleted while the offer waited, ends
  // the offer without a message.
  try {
    meeting = _c.meeting_controller->store().get(meeting_id);
  } catch (const std::exception&) {
    return;
  }
  // Without a meetings page there is nothing to build a title from the record, so the translated
  // default title stands in.
  const QString title = page ? page->_title(meeting) : _c._t(QStringLiteral("meeting_default_title"));
  QString prompt = _c._t(QStringLiteral("meeting_ready_prompt"));
  prompt.replace(QStringLiteral("{title}"), title);
  _c.overlay->show_choice(
      prompt,
      [this, meeting_id](bool accepted) {
        if (accepted) _open_meeting(meeting_id);
      },
      _c._t(QStringLiteral("meeting_ready_yes")), _c._t(QStringLiteral("meeting_ready_no")), QStringList{title});
}

void AppControllerCommands::_open_meeting(const QString& meeting_id) {
  // The window is looked up only after show_setup, since it may not have existed before that call.
  show_setup(QStringLiteral("meetings"));
  if (SetupMeetingsPage* page = _c.setup_window ? _c.setup_window->meetings_page() : nullptr)
    page->open_meeting(meeting_id);
}

// ---- dictation-mode rewrites ----

bool AppControllerCommands::_request_dictation_mode_processing(std::int64_t session_id, const QString& text,
                                                               const Json& mode) {
  // Returns true only if a worker was started and a result can be expected. Text and prompt are
  // trimmed before the test, so blanks alone count as empty, and the trimmed forms are what the
  // worker gets.
  const QString clean_text = text.trimmed();
  const QString mode_id = member_text(mode, "id");
  const QString prompt = member_text(mode, "prompt").trimmed();
  if (session_id <= 0 || clean_text.isEmpty() || mode_id.isEmpty() || prompt.isEmpty()) return false;
  if (_c._quitting) return false;
  // The model source is read here and handed over by value. A change of the setting while the
  // worker runs therefore doesn't switch the route of a rewrite already requested.
  const QString processing_mode = _c.auth_manager->settings().model_source;
  const auto id = _c._threads.start(QStringLiteral("ParlovanceDictationMode") + QString::number(session_id),
                                    [this, session_id, clean_text, prompt, mode_id, processing_mode] {
                                      _run_dictation_mode(session_id, clean_text, prompt, mode_id, processing_mode);
                                    });
  return id != 0;
}

void AppControllerCommands::_run_dictation_mode(std::int64_t session_id, const QString& text, const QString& prompt,
                                                const QString& mode_id, const QString& processing_mode) {
  // The payload starts out as a failure and becomes ok only on the last step of the try block, so
  // an early exit by exception can't pass for a success. It carries the original text along for
  // the receiver.
  Json payload{{"session_id", session_id},
               {"mode_id", mode_id},
               {"processing_mode", processing_mode},
               {"original_text", text},
               {"text", ""},
               {"ok", false},
               {"error", ""}};
  // An error's code takes precedence over its message. For a rejected response the code is empty,
  // so the trace says "dictation_mode_failed" while the payload carries
  // "dictation_mode_response_invalid". The text is cut to REWRITE_ERROR_CHARS.
  auto fail = [&](const std::exception* error, const std::string& code, const QString& message) {
    Json fields{{"session_id", session_id},
                {"mode", processing_mode},
                {"code", code.empty() ? std::string("dictation_mode_failed") : code}};
    trace_event("dictation_mode", "processing_failed", fields, error);
    payload["error"] = (code.empty() ? message : QString::fromStdString(code)).left(REWRITE_ERROR_CHARS);
  };
  try {
    QString rewritten;
    // The cloud route has its own output limit; the other two routes share the one for dictation
    // modes.
    int limit = dictation_modes::MAX_DICTATION_MODE_OUTPUT_CHARS;
    if (processing_mode == QLatin1String("cloud")) {
      limit = assistant_cloud_service::CLOUD_ASSISTANT_MAX_OUTPUT_CHARS;
      const Json result = _c.assistant_cloud_service->transform(Json(prompt), Json(text));
      const Json quota = result.is_object() && result.contains("_quota") && result["_quota"].is_object()
                             ? result["_quota"]
                             : Json::object();
      // The quota is recorded before the text is checked, so it is updated even when the answer is
      // then rejected as empty or too long.
      _c.auth_manager->update_cloud_transcription_quota(quota);
      rewritten = member_text(result, "text").trimmed();
    } else if (processing_mode == QLatin1String("byok_openai")) {
      rewritten = _c.openai_byok_service->transform(Json(prompt), Json(text));
    } else {
      // The model title is noted before the call, so a failed local rewrite also reports which
      // model was selected.
      payload["model"] = _c.assistant_model_manager->selected_model_title();
      rewritten = _c.assistant_model_manager->transform(prompt, text).trimmed();
    }
    // An overlong answer is rejected, not shortened; exactly the limit still passes. The length is
    // counted in UTF-16 units, so a character outside the basic plane counts as two.
    if (rewritten.isEmpty() || rewritten.size() > limit) throw Error("", "dictation_mode_response_invalid");
    payload["text"] = rewritten;
    payload["ok"] = true;
  } catch (const Error& error) {
    fail(&error, error.code(), QString::fromUtf8(error.what()));
  } catch (const std::exception& error) {
    fail(&error, {}, QString::fromUtf8(error.what()));
  }
  // Both the success and the caught failures leave through this queue, so the worker itself
  // touches neither the overlay nor the recording state.
  _c._background_tasks_results->put(QStringLiteral("dictation_mode"), std::move(payload));
}

// ---- prompt sync ----

Json AppControllerCommands::_get_active_prompt_payload() {
  // All three fields come from one snapshot, so name, content and details can't describe different
  // states of the glossary.
  const GlossarySnapshot snapshot = _c.glossary_service->snapshot();
  return Json{{"name", snapshot.profile_name()}, {"content", snapshot.prompt_text()}, {"snapshot", snapshot.to_dict()}};
}

void AppControllerCommands::sync_active_prompt_profile() {
  // The engine takes the corrections and the prompt text from the snapshot.
  _c.audio_engine->set_active_glossary_snapshot(_c.glossary_service->snapshot());
}

// ---- live transcription watchdog ----

void AppControllerCommands::_schedule_live_transcription_watchdog(int delay_ms, std::function<void()> callback) {
  // There is one timer and one callback, so scheduling replaces a watchdog that is still waiting.
  // A delay of 0 or less becomes 1 ms.
  _c._live_transcription_watchdog_timer.stop();
  _c._live_transcription_watchdog_callback = std::move(callback);
  _c._live_transcription_watchdog_timer.start(std::max(1, delay_ms));
}

void AppControllerCommands::_cancel_live_transcription_watchdog() {
  _c._live_transcription_watchdog_timer.stop();
  // Dropping the callback also releases what it captured, and a run that still comes finds nothing
  // to call.
  _c._live_transcription_watchdog_callback = nullptr;
}

void AppControllerCommands::_run_live_transcription_watchdog() {
  // The callback is moved out and the member cleared before the call, so the callback may schedule
  // the next watchdog without having it wiped afterwards. The explicit clearing is needed because
  // a moved-from std::function has no specified content.
  std::function<void()> callback = std::move(_c._live_transcription_watchdog_callback);
  _c._live_transcription_watchdog_callback = nullptr;
  if (callback) callback();
}

}  // namespace pv
