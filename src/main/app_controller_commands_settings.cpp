// Settings of the application tab and the history page, the model source,
// the own OpenAI key and model, and the local compute mode.
#include "core/catalog/openai_catalog.h"
#include "core/catalog/translation_languages.h"
#include "core/cloud/openai_byok_service.h"
#include "core/common/loose_value.h"
#include "core/config/settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/history/history_service.h"
#include "core/input/hotkey_controller.h"
#include "core/input/hotkey_utils.h"
#include "core/input/input_manager.h"
#include "core/jobs/audio_file_controller.h"
#include "core/recording/recording_controller.h"
#include "core/settings/auth_manager.h"
#include "core/updates/update_controller.h"
#include "main/app_controller_commands.h"
#include "ui/overlay/overlay.h"

namespace pv {

using diag_trace::trace_event;
using namespace app_controller;

namespace {

const char* COMPONENT = "main";
const char* BYOK = "openai_byok";

// A null id has no name; any other name is trimmed.
QString device_name_for(const Json& id, const QString& name) { return id.is_null() ? QString() : name.trimmed(); }

// Makes a choice comparable: "  GPU " becomes "gpu", and blank text becomes the fallback. Unknown
// words pass through, so the caller has to check them.
QString lowered_choice(const QString& value, const QString& fallback) {
  const QString v = value.trimmed().toLower();
  return v.isEmpty() ? fallback : v;
}

}  // namespace

// ---- application settings ----

void AppControllerCommands::apply_settings(const Json& dev_id, const QString& dev_name, const Json& system_audio_dev_id,
                                           const QString& system_audio_dev_name, bool translation_enabled,
                                           const QString& translation_target_lang, bool recording_sound_enabled,
                                           const Json& press_to_talk_hotkey, const Json& system_audio_hotkey) {
  using translation_languages::normalize_translation_target;
  const QString mic_name = device_name_for(dev_id, dev_name);
  const QString system_name = device_name_for(system_audio_dev_id, system_audio_dev_name);
  const QString target = normalize_translation_target(Json(translation_target_lang));
  Json ptt = hotkey_utils::normalize_hotkey_entries(press_to_talk_hotkey);
  // Push-to-talk falls back to its default when no valid entry is left, while the system audio
  // hotkey may remain empty.
  if (ptt.empty()) ptt = hotkey_utils::default_press_to_talk_hotkey();
  const Json system_hotkey = hotkey_utils::normalize_hotkey_entries(system_audio_hotkey);

  const AppSettings before = _c.auth_manager->settings();
  // The stored target goes through the same normalization as the new one, so a mere difference in
  // spelling does not count as a change.
  const QString previous_target = normalize_translation_target(Json(before.translation_target_lang));
  trace_event(COMPONENT, "settings.apply_requested",
              Json{{"microphone_id", dev_id},
                   {"microphone_name", mic_name},
                   {"system_audio_device_id", system_audio_dev_id},
                   {"system_audio_device_name", system_name},
                   {"press_to_talk", ptt},
                   {"system_audio", system_hotkey},
                   {"translation_enabled", translation_enabled},
                   {"translation_target_language", target}});

  AudioEngine& engine = *_c.audio_engine;
  // The engine keeps this id as text, with an empty string for "none", while the caller passes
  // null. Without the conversion an unset device would look changed on each call.
  const Json engine_system_id =
      engine.system_audio_device_id.get().isEmpty() ? Json(nullptr) : Json(engine.system_audio_device_id.get());
  const bool mic_changed = dev_id != engine.device_id.get() || mic_name != engine.device_name.get();
  const bool system_changed =
      system_audio_dev_id != engine_system_id || system_name != engine.system_audio_device_name.get();
  const bool translation_changed = translation_enabled != before.translation_enabled || target != previous_target;
  const bool sound_changed = recording_sound_enabled != before.recording_sound_enabled;
  const bool hotkeys_changed = hotkey_utils::normalize_hotkey_entries(before.press_to_talk_hotkey) != ptt ||
                               hotkey_utils::normalize_hotkey_entries(before.system_audio_hotkey) != system_hotkey;

  RecordingController& rec = *_c.recording_controller;
  // A hotkey change matters only to a running recording, which is controlled by those keys. A
  // session that is merely pending is aborted for a device change but not for a hotkey change.
  const bool capture_affected = engine.recording_active() && (mic_changed || system_changed || hotkeys_changed);
  const bool pending_affected = rec.pending_session_id() != 0 && (mic_changed || system_changed);
  // Aborted before the new devices are set, so one session does not mix the old and the new
  // device.
  if (capture_affected || pending_affected) rec.abort_active_recording_session();

  if (mic_changed) {
    engine.device_id.set(dev_id);
    engine.device_name.set(mic_name);
  }
  if (system_changed) {
    engine.system_audio_device_id.set(loose_value::text_form(system_audio_dev_id));
    engine.system_audio_device_name.set(system_name);
  }
  if (translation_changed) engine.set_translation_settings(translation_enabled, target, false);
  // Writes only the groups that changed. A group that did not change keeps its stored form, even
  // where that form differs from the normalized one.
  _c.auth_manager->update_settings([&](AppSettings& s) {
    if (mic_changed) {
      s.audio_device = dev_id;
      s.audio_device_name = mic_name;
    }
    if (system_changed) {
      s.system_audio_device = system_audio_dev_id;
      s.system_audio_device_name = system_name;
    }
    if (translation_changed) {
      s.translation_enabled = translation_enabled;
      s.translation_target_lang = target;
    }
    if (sound_changed) s.recording_sound_enabled = recording_sound_enabled;
    if (hotkeys_changed) {
      s.press_to_talk_hotkey = ptt;
      s.system_audio_hotkey = system_hotkey;
    }
  });
  _c.auth_manager->save_settings();
  if (hotkeys_changed) {
    // Runs after the new entries are in the settings, and only when the keys really changed. The
    // keys are then enabled again unless a required update holds them off.
    _c.hotkey_controller->apply_fixed_hotkeys();
    _c.input_manager->set_hotkeys_enabled(!(_c.update_controller && _c.update_controller->required));
  }
}

// Takes over the device the catalog resolved, without going through apply_settings. It returns
// true only if something changed, and it refuses during a recording or a pending session instead
// of aborting it.
bool AppControllerCommands::sync_resolved_audio_input(const Json& device_id, const QString& device_name) {
  AudioEngine& engine = *_c.audio_engine;
  if (engine.recording_active() || _c.recording_controller->pending_session_id() != 0) return false;
  const QString name = device_name_for(device_id, device_name);
  if (device_id == engine.device_id.get() && name == engine.device_name.get().trimmed()) return false;
  engine.device_id.set(device_id);
  engine.device_name.set(name);
  // The cached microphone belongs to the previous device, so it is dropped once the new id and
  // name are set.
  engine._invalidate_cached_wasapi_microphone(QStringLiteral("ui_catalog_sync"));
  _c.auth_manager->update_settings([&](AppSettings& s) {
    s.audio_device = device_id;
    s.audio_device_name = name;
  });
  _c.auth_manager->save_settings();
  trace_event(COMPONENT, "audio_input.synced_from_catalog",
              Json{{"microphone_id", device_id}, {"microphone_name", name}});
  return true;
}

void AppControllerCommands::apply_history_settings(bool enabled, const Json& retention_days) {
  // Accepts numbers and text: 7.9 is cut to 7, "30" gives 30, and "abc", null or other types give
  // 0.
  int retention = 0;
  if (retention_days.is_number())
    retention = static_cast<int>(retention_days.get<double>());
  else if (retention_days.is_string())
    retention = QString::fromStdString(retention_days.get<std::string>()).toInt();
  // Only the listed values are kept; 14, for instance, becomes 0 and is not rounded to a
  // neighbour.
  if (retention != 0 && retention != 1 && retention != 7 && retention != 30 && retention != 90) retention = 0;
  const AppSettings before = _c.auth_manager->settings();
  const bool changed = enabled != before.history_enabled || retention != before.history_retention_days;
  _c.auth_manager->update_settings([&](AppSettings& s) {
    s.history_enabled = enabled;
    s.history_retention_days = retention;
  });
  // The engine flag and the pruning below are applied on each call, even if nothing changed; only
  // the save depends on a difference.
  _c.audio_engine->history_enabled = enabled;
  if (changed) _c.auth_manager->save_settings();
  _c._prune_history_async(retention);
}

void AppControllerCommands::apply_history_playback_rate(const Json& rate) {
  const double normalized = settings::normalize_history_playback_rate(rate);
  // The comparison uses the normalized rate, so a different input that normalizes to the stored
  // rate causes no save.
  if (normalized == _c.auth_manager->settings().history_playback_rate) return;
  _c.auth_manager->update_settings([normalized](AppSettings& s) { s.history_playback_rate = normalized; });
  _c.auth_manager->save_settings();
}

// ---- model source ----

bool AppControllerCommands::_common_busy(bool audio_file_busy, const QString& inference_mode) {
  return _c.audio_engine->recording_active() || _c.recording_controller->pending_session_id() > 0 ||
         !inference_mode.isEmpty() || audio_file_busy;
}

bool AppControllerCommands::_model_source_change_busy(const QString& requested_source) {
  auto [audio_file_busy, inference_mode] = _model_change_busy_state();
  // Audio file work waiting for cloud quota would block the very switch to "local" that lets it
  // continue, so it is not counted here. The inference mode still is: with a local CPU trial
  // running, the flag becomes false but the mode "local_cpu_trial" keeps the answer busy.
  if (requested_source == QLatin1String("local") && _c.audio_file_controller &&
      _c.audio_file_controller->cloud_quota_paused())
    audio_file_busy = false;
  return _c._model_activation_running || _c._local_model_operation_running ||
         _common_busy(audio_file_busy, inference_mode);
}

// Returns true only if the requested source is the one in effect afterwards. Unknown names are
// refused without a trace; busy and denied requests are traced with their reason.
bool AppControllerCommands::apply_model_source(const QString& source) {
  const QString requested = lowered_choice(source, QStringLiteral("local"));
  if (requested != QLatin1String("cloud") && requested != QLatin1String("local") &&
      requested != QLatin1String("byok_openai"))
    return false;
  AudioEngine& engine = *_c.audio_engine;
  if (_model_source_change_busy(requested)) {
    // The state is fetched again for the trace only; the decision was already made above.
    const auto [audio_file_busy, inference_mode] = _model_change_busy_state();
    trace_event(COMPONENT, "model_source.change_blocked",
                Json{{"requested", requested},
                     {"source", requested},
                     {"reason", "busy"},
                     {"inference_mode", inference_mode},
                     {"audio_file_busy", audio_file_busy},
                     {"recording_active", engine.recording_active()},
                     {"live_pending", _c.recording_controller->pending_session_id() != 0}});
    return false;
  }
  // The settings side decides first. If it refuses, the engine has not been touched and keeps its
  // source.
  const bool accepted = _c.auth_manager->set_model_source(requested);
  if (!accepted) {
    trace_event(COMPONENT, "model_source.change_blocked",
                Json{{"requested", requested},
                     {"source", requested},
                     {"reason", requested == QLatin1String("byok_openai") ? "key_unverified" : "access_denied"}});
    return false;
  }
  // Read back instead of assumed, since the effective source may differ from the requested one;
  // the engine, the branches below and the return value all follow it.
  const QString effective = _c.auth_manager->selected_model_source();
  engine.set_model_source(effective);
  // Away from local: an open question about local processing no longer applies, so it is closed,
  // the local server is suspended, and jobs that waited for the answer continue with the new
  // source.
  if (effective != QLatin1String("local")) {
    if (!_c._pending_local_choice.empty()) {
      _c.overlay->dismiss_immediately();
      _c._pending_local_choice = Json::object();
      _c._local_choice_visible = false;
    }
    engine.suspend_local_transcription_server();
    if (_c.audio_file_controller && _c.audio_file_controller->local_choice_paused()) {
      _c.audio_file_controller->set_local_choice_paused(false);
      _c.audio_file_controller->_ensure_job_worker();
    }
  } else {
    _c._start_voice_engine_after_ui();
    // Jobs held up by the cloud quota get a worker once the source is local. This comes after the
    // engine was given its new source.
    if (_c.audio_file_controller && _c.audio_file_controller->cloud_quota_paused())
      _c.audio_file_controller->_ensure_job_worker();
  }
  trace_event(COMPONENT, "model_source.changed",
              Json{{"requested", requested}, {"effective", effective}, {"source", effective}});
  return effective == requested;
}

// ---- own key ----

QString AppControllerCommands::verified_openai_key() const {
  // The returned copy is made while the lock is held, so a concurrent verification cannot change
  // the text during the copy.
  std::lock_guard lock(_verified_key_lock);
  return _verified_openai_key;
}

// Forgets the old result first, so if verify_key throws, no key counts as verified. Its return
// value is not used: an exception is what keeps a key from being stored.
void AppControllerCommands::verify_openai_key(const QString& key) {
  {
    std::lock_guard lock(_verified_key_lock);
    _verified_openai_key.clear();
  }
  // Called without the lock, so readers of the verified key do not wait for the service.
  _c.openai_byok_service->verify_key(key);
  std::lock_guard lock(_verified_key_lock);
  // Stored trimmed, because configure_openai_key compares the trimmed form.
  _verified_openai_key = key.trimmed();
}

// Stores a key or, when given blank text, removes it. A new key must first have passed
// verify_openai_key; the removal needs no verification.
bool AppControllerCommands::configure_openai_key(const QString& key) {
  const auto [audio_file_busy, inference_mode] = _model_change_busy_state();
  if (_common_busy(audio_file_busy, inference_mode)) {
    trace_event(BYOK, "key_change_blocked",
                Json{{"reason", "busy"}, {"inference_mode", inference_mode}, {"audio_file_busy", audio_file_busy}});
    return false;
  }
  const QString normalized = key.trimmed();
  if (!normalized.isEmpty() && normalized != verified_openai_key()) {
    trace_event(BYOK, "key_change_blocked", Json{{"reason", "verification_required"}});
    return false;
  }
  // Removing the key while it is the model source would leave that source without one, so the
  // source moves to "local" first. If that switch is refused, the key stays.
  if (normalized.isEmpty() && _c.auth_manager->settings().model_source == QLatin1String("byok_openai") &&
      !apply_model_source(QStringLiteral("local")))
    return false;
  const AppSettings before = _c.auth_manager->settings();
  {
    std::lock_guard lock(_verified_key_lock);
    // A verification serves one attempt: it is used up here, before the save, so configuring the
    // same key again needs a new verify_openai_key call.
    _verified_openai_key.clear();
  }
  _c.auth_manager->update_settings([&](AppSettings& s) {
    s.openai_api_key = normalized;
    // Key and flag are set together: a stored key is marked verified, an empty one is not.
    // configure_openai_model relies on both.
    s.openai_api_key_verified = !normalized.isEmpty();
  });
  if (!_c.auth_manager->save_settings()) {
    // Restores just these two fields, so that memory does not show a key that was not saved, and
    // leaves other settings alone.
    _c.auth_manager->update_settings([&](AppSettings& s) {
      s.openai_api_key = before.openai_api_key;
      s.openai_api_key_verified = before.openai_api_key_verified;
    });
    trace_event(BYOK, "key_change_blocked", Json{{"reason", "save_failed"}});
    return false;
  }
  trace_event(BYOK, "key_configured", Json{{"mode", normalized.isEmpty() ? "removed" : "enabled"}});
  return true;
}

bool AppControllerCommands::configure_openai_model(const QString& role, const QString& model_id) {
  const AppSettings before = _c.auth_manager->settings();
  // Both are needed: a key that is present but not marked verified is treated like a missing one.
  if (before.openai_api_key.trimmed().isEmpty() || !before.openai_api_key_verified) {
    trace_event(BYOK, "model_selection_blocked", Json{{"reason", "key_missing"}, {"role", role}});
    return false;
  }
  const auto [audio_file_busy, inference_mode] = _model_change_busy_state();
  if (_common_busy(audio_file_busy, inference_mode)) {
    trace_event(BYOK, "model_selection_blocked",
                Json{{"reason", "busy"},
                     {"role", role},
                     {"inference_mode", inference_mode},
                     {"audio_file_busy", audio_file_busy}});
    return false;
  }
  const QString normalized = model_id.trimmed();
  // The id must be listed for its own role. A known assistant id sent with the role
  // "transcription" makes both flags false and is refused, as is an unknown role.
  const bool transcription =
      role == QLatin1String("transcription") && openai_catalog::OPENAI_TRANSCRIPTION_IDS().contains(normalized);
  const bool assistant = !transcription && role == QLatin1String("assistant") &&
                         openai_catalog::OPENAI_ASSISTANT_IDS().contains(normalized);
  if (!transcription && !assistant) {
    trace_event(BYOK, "model_selection_blocked", Json{{"reason", "unsupported_model"}, {"role", role}});
    return false;
  }
  // The conditional yields a reference to one of the two fields, so the assignment writes only the
  // field of the given role.
  _c.auth_manager->update_settings(
      [&](AppSettings& s) { (transcription ? s.openai_transcription_model : s.openai_assistant_model) = normalized; });
  if (!_c.auth_manager->save_settings()) {
    // Puts back only the field that was changed, using the settings read at the start.
    _c.auth_manager->update_settings([&](AppSettings& s) {
      if (transcription)
        s.openai_transcription_model = before.openai_transcription_model;
      else
        s.openai_assistant_model = before.openai_assistant_model;
    });
    trace_event(BYOK, "model_selection_blocked", Json{{"reason", "save_failed"}, {"role", role}});
    return false;
  }
  trace_event(BYOK, "model_selected", Json{{"role", role}, {"model_id", normalized}});
  return true;
}

// ---- local compute ----

bool AppControllerCommands::apply_local_compute_settings(const QString& mode, const Json& cpu_threads) {
  QString requested = lowered_choice(mode, QStringLiteral("cpu"));
  // Any word other than "gpu" means the processor, so an unknown mode is not an error.
  if (requested != QLatin1String("gpu")) requested = QStringLiteral("cpu");
  const auto [audio_file_busy, inference_mode] = _model_change_busy_state();
  if (_c._model_activation_running || _c._local_model_operation_running ||
      _common_busy(audio_file_busy, inference_mode)) {
    trace_event(COMPONENT, "local_compute.change_blocked", Json{{"requested", requested}, {"reason", "busy"}});
    return false;
  }
  AudioEngine& engine = *_c.audio_engine;
  // These four values are saved because configure_local_compute changes the engine before it
  // reports whether the mode was accepted.
  const QString previous_mode = engine.local_compute_mode.get();
  const int previous_threads = engine.server_threads.load();
  const bool previous_chosen = engine.server_threads_chosen.load();
  const Json previous_failure = engine._local_compute_failure.get();
  // The processor needs no probe: a click never waits for one.
  const Json result = engine.configure_local_compute(requested, cpu_threads, requested != QLatin1String("cpu"));
  if (!result.value("accepted", false)) {
    // The engine stored the refused mode before it found no GPU.
    engine.local_compute_mode.set(previous_mode);
    engine.server_threads.store(previous_threads);
    engine.server_threads_chosen.store(previous_chosen);
    engine._local_compute_failure.set(previous_failure);
    trace_event(COMPONENT, "local_compute.change_rejected",
                Json{{"requested", requested}, {"reason", "gpu_unavailable"}});
    return false;
  }
  // Mode and threads come from the engine's answer, not from the request. A missing mode becomes
  // "cpu"; a missing, non-numeric or zero thread count becomes 1.
  QString effective_mode = loose_value::member_text(result, "mode");
  if (effective_mode.isEmpty()) effective_mode = QStringLiteral("cpu");
  int threads =
      result.contains("cpu_threads") && result["cpu_threads"].is_number() ? result["cpu_threads"].get<int>() : 0;
  if (threads == 0) threads = 1;
  // The user has chosen now: an earlier answer for this set-up no longer holds.
  const QString configuration = engine.local_processor_configuration();
  // An entry is removed when everything after its first colon equals the current configuration:
  // "a:b:c" is compared as "b:c". Answers for other configurations stay.
  _c.auth_manager->update_settings([&](AppSettings& s) {
    s.local_compute_mode = effective_mode;
    s.local_cpu_threads = threads;
    s.local_processor_answers.removeIf([&](const QString& entry) { return entry.section(u':', 1) == configuration; });
  });
  _c.auth_manager->save_settings();
  engine.refresh_qwen_preload(QStringLiteral("local_compute_changed"));
  bool restart_requested = false;
  // Read again after the update, so the restart test and the trace use the values now stored.
  const AppSettings s = _c.auth_manager->settings();
  // The current model is activated again so that the engine starts with the new mode. This needs a
  // real change, a local source, no runtime error and a configured model. A refused request
  // returns 0 and only shows up as restart_requested false; the settings remain applied and the
  // method still returns true.
  if (result.value("changed", false) && s.model_source == QLatin1String("local") && !engine.local_runtime_error.get() &&
      !engine.transcription_model_path.get().isEmpty())
    restart_requested = request_transcription_model_activation(s.transcription_model) != 0;
  trace_event(COMPONENT, "local_compute.changed",
              Json{{"requested", requested},
                   {"effective", s.local_compute_mode},
                   {"cpu_threads", s.local_cpu_threads},
                   {"restart_requested", restart_requested}});
  return true;
}

}  // namespace pv
