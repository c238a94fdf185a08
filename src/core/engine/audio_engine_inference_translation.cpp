// Local translation of a recognised text (never fails towards the caller),
// the translation settings, and the control of the translation model's
// background preload: requests, cancellation, activity notices, exclusion
// tokens and the reason the preload must wait.
#include <algorithm>

#include "core/catalog/translation_languages.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/engine/whisper_server_process.h"

namespace pv {

using namespace audio_engine_inference;

namespace {

// The text itself, index 0 marked as fallback, and no code. Callers that have a reason to report
// set fallback_code afterwards.
TranslationBatchResult untranslated(const QString& text) { return {QStringList{text}, {0}, {}}; }

// Begin and end both go through this function, so a blank token is entered and removed under the
// same key.
QString exclusion_key(const QString& token) {
  const QString key = text_utils::trimmed(token);
  return key.isEmpty() ? QStringLiteral("heavy_task") : key;
}

}  // namespace

// Translates one text and turns each std::exception into a result. The early exits return the
// trimmed source text with index 0 as fallback. A code is added only when the translator is
// absent, throws or returns nothing meaningful, so a skip for an unknown or equal language stays
// silent for the user.
TranslationBatchResult AudioEngine::translate_text_with_diagnostics(const QString& text, const QString& source_language,
                                                                    const QString& target_language,
                                                                    const QString& context, std::int64_t session_id) {
  const QString source = text_translation::normalize_translation_language(source_language);
  // An empty argument means the configured target; both go through the same normalization, which
  // the equality test below relies on.
  const QString target = translation_languages::normalize_translation_target(
      Json(target_language.isEmpty() ? translation_target_language.get() : target_language));
  const QString clean = text_utils::trimmed(text);
  if (clean.isEmpty()) return untranslated(QString());
  const Json base = {{"translation_context", context}, {"session_id", session_id}};
  // Merges the extra fields over the context and session of this call; on an equal key the extra
  // value wins.
  auto fields = [&](Json extra) {
    Json payload = base;
    for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
    return payload;
  };
  // Without a recognised source language no translation is tried. The trace keeps the raw value,
  // since the normalized one is empty.
  if (source.isEmpty()) {
    diag_trace::trace_event("translation", "qwen.skipped.missing_language",
                            fields({{"raw_language", source_language}, {"target_language", target}}));
    return untranslated(clean);
  }
  const Json languages = {{"source_language", source}, {"target_language", target}};
  // Speech already in the target language is returned with the fallback mark, so the transcription
  // code records it as not translated and sends no notice.
  if (source == target) {
    diag_trace::trace_event("translation", "qwen.skipped.already_target_language", fields(languages));
    return untranslated(clean);
  }
  TranslationBatchResult result;
  try {
    // Taken once, so that the test and the call use the same translator. The throw lands in the
    // handler below, which gives an absent translator the same treatment as a failing one.
    const auto translator = text_translator;
    if (!translator) throw Error("translation_model_unavailable", "translation_model_unavailable");
    result = translator->translate_many_with_diagnostics(QStringList{clean}, source, target);
  } catch (const std::exception& error) {
    Json payload = fields(languages);
    payload["error_type"] = error_class_name(error);
    payload["error"] = error_text_of(error);
    diag_trace::trace_event("translation", "qwen.failed", payload, &error);
    TranslationBatchResult kept = untranslated(clean);
    // An Error supplies its own code, such as "translation_model_unavailable"; other exceptions
    // are reported as "translation_failed".
    const auto* ours = dynamic_cast<const Error*>(&error);
    kept.fallback_code = ours != nullptr ? QString::fromStdString(ours->code()) : QStringLiteral("translation_failed");
    return kept;
  }
  const QString translated = result.texts.isEmpty() ? QString() : result.texts.front();
  // Output without letters or digits would wipe out the spoken text, so the source is kept. The
  // translator's own code, if set, is preferred to the general one.
  if (!_is_meaningful_transcript(translated)) {
    diag_trace::trace_event("translation", "qwen.skipped.empty_result", fields(languages));
    TranslationBatchResult kept = untranslated(clean);
    kept.fallback_code =
        result.fallback_code.isEmpty() ? QStringLiteral("translation_result_empty") : result.fallback_code;
    return kept;
  }
  std::vector<int> fallback = result.fallback_indexes;
  // unique removes only neighbouring duplicates, so the sort has to come first: {0, 0} becomes
  // {0}.
  std::sort(fallback.begin(), fallback.end());
  fallback.erase(std::unique(fallback.begin(), fallback.end()), fallback.end());
  return {QStringList{text_utils::trimmed(translated)}, fallback, result.fallback_code};
}

// Called when settings may have changed the need for the model. If it is needed a preload is
// requested; otherwise the pending request is cancelled first, so that it cannot load the model
// again after the release.
void AudioEngine::refresh_qwen_preload(const QString& reason) {
  const auto translator = text_translator;
  if (translator && translator->needs_preload()) {
    preload_translation_model_async(reason);
    return;
  }
  _cancel_translation_model_preload_request(reason);
  // Brings the loaded model in line with the need at once: here, releases it.
  if (translator) translator->preload_async(reason);
}

// With a coordinator the request is left to it, and it can wait for a quiet moment. Without one
// the translator is asked directly. False covers an absent translator, a refused start and an
// exception, which is traced and not passed on.
bool AudioEngine::preload_translation_model_async(const QString& reason) {
  if (_translation_preload_coordinator) return _translation_preload_coordinator->request(reason);
  const auto translator = text_translator;
  if (!translator) return false;
  bool started = false;
  try {
    started = translator->preload_async(reason);
  } catch (const std::exception& error) {
    diag_trace::trace_event(
        "translation", "qwen.preload_request_failed",
        {{"reason", reason}, {"error_type", error_class_name(error)}, {"error", error_text_of(error)}}, &error);
    return false;
  }
  diag_trace::trace_event("translation", "qwen.preload_requested", {{"reason", reason}, {"started", started}});
  return started;
}

// Withdraws a request that is still pending at the coordinator; without a coordinator nothing is
// done.
void AudioEngine::_cancel_translation_model_preload_request(const QString& reason) {
  if (_translation_preload_coordinator) _translation_preload_coordinator->cancel_pending(reason);
}

// Tells the coordinator that something it waits for may have changed. Call it after the change is
// stored, so that a new check sees it.
void AudioEngine::_translation_preload_activity_changed() {
  if (_translation_preload_coordinator) _translation_preload_coordinator->activity_changed();
}

// Blocks the preload while the token is registered. The notice is sent after the lock is released,
// because the blocking-reason check takes the same lock.
void AudioEngine::begin_translation_preload_exclusion(const QString& token) {
  {
    std::lock_guard guard(_translation_preload_exclusion_lock);
    _translation_preload_exclusions.insert(exclusion_key(token));
  }
  _translation_preload_activity_changed();
}

// Removes the token by its key and does not count: two begins with the same token are ended by one
// end. Tasks that overlap need different tokens.
void AudioEngine::end_translation_preload_exclusion(const QString& token) {
  {
    std::lock_guard guard(_translation_preload_exclusion_lock);
    _translation_preload_exclusions.erase(exclusion_key(token));
  }
  _translation_preload_activity_changed();
}

// Returns the first reason that applies, or an empty string if the preload may go ahead. The locks
// are taken one after another and never together, so the answer is a snapshot and may be outdated
// by the time it is used.
QString AudioEngine::_translation_preload_blocking_reason() {
  if (!is_running.load()) return QStringLiteral("engine_stopped");
  const auto translator = text_translator;
  if (!translator || !translator->needs_preload()) return QStringLiteral("local_qwen_disabled");
  if (_voice_engine_state.get() != QLatin1String("voice_engine_ready")) return QStringLiteral("voice_engine_not_ready");
  {
    std::lock_guard guard(_recording_state_lock);
    if (is_recording) return QStringLiteral("recording_active");
    if (_capture_request_in_progress_session_id > 0) return QStringLiteral("capture_active");
    if (!_pending_capture_session_ids.empty()) return QStringLiteral("capture_pending");
  }
  {
    std::lock_guard guard(_translation_preload_exclusion_lock);
    if (!_translation_preload_exclusions.empty()) return QStringLiteral("heavy_task_active");
  }
  // The running mode is part of the reason: "live" gives "inference_active:live".
  if (const QString mode = active_inference_mode(); !mode.isEmpty()) return QStringLiteral("inference_active:") + mode;
  std::shared_ptr<WhisperServerProcess> process = _server_snapshot().process;
  if (!process) return QStringLiteral("voice_engine_process_missing");
  try {
    // poll has a value once the process has ended. If it throws, the state is unknown and the
    // preload keeps waiting.
    if (process->poll().has_value()) return QStringLiteral("voice_engine_process_stopped");
  } catch (...) {
    return QStringLiteral("voice_engine_process_unknown");
  }
  return {};
}

void AudioEngine::_trace_translation_preload_event(const QString& event, const Json& fields,
                                                   const std::exception* error) {
  // A blank event is traced as "qwen.preload_unknown". Trimming serves only this test; other names
  // are used unchanged.
  const QString name = event.trimmed().isEmpty() ? QStringLiteral("unknown") : event;
  diag_trace::trace_event("translation", ("qwen.preload_" + name).toStdString(),
                          fields.is_object() ? fields : Json::object(), error);
}

// Stores the settings, then restarts the server if it is missing, has ended or runs another model
// than the selected one. If the caller does not allow a restart, the need is only logged and the
// server stays as it is.
void AudioEngine::set_translation_settings(bool enabled, const QString& target_language, bool restart_server) {
  const QString target = translation_languages::normalize_translation_target(Json(target_language));
  const QString desired = _select_model_path();
  const auto [process, current] = _server_snapshot();
  translation_enabled.store(enabled);
  translation_target_language.set(target);
  bool exited = false;
  if (process) {
    try {
      // A process whose state cannot be read is treated as ended, which leads to a restart instead
      // of trusting it.
      exited = process->poll().has_value();
    } catch (...) {
      exited = true;
    }
  }
  // An unset current model compares as an empty path, so it differs from any chosen model.
  const bool needs_restart = current.value_or(QString()) != desired || !process || exited;
  if (needs_restart && restart_server) {
    _restart_server(desired);
  } else if (needs_restart) {
    _log_server_lifecycle(QStringLiteral("restart_deferred"),
                          {{"reason", "translation_settings"}, {"server_present", process != nullptr}});
  }
  // Must follow the two stores above, so that the need for the translation model is judged by the
  // new settings.
  refresh_qwen_preload(QStringLiteral("translation_settings_changed"));
  diag_trace::trace_event("translation", "settings.updated", {{"enabled", enabled}, {"target_language", target}});
}

}  // namespace pv
