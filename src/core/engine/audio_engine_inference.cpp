// Inference side of the engine: its state, the stop test and result
// emitter, the choice of recogniser, the recogniser prompt, the quota relay,
// the inference slot and the live priority.
#include <cmath>

#include "core/cloud/cloud_transcription_service.h"
#include "core/cloud/openai_byok_service.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/media/audio_file_segments.h"
#include "core/net/loopback_http.h"

namespace pv {

// ---------------------------------------------------------------- records

Json LiveCapture::to_dict() const {
  Json record = {{"wav_path", wav_path},
                 {"duration_seconds", duration_seconds},
                 {"chunk_count", chunk_count},
                 {"source", source},
                 {"local_model_requirement", nullptr}};
  if (local_model_requirement) {
    Json models = Json::array();
    for (const QString& name : local_model_requirement->second) models.push_back(name);
    record["local_model_requirement"] = Json::array({local_model_requirement->first, models});
  }
  if (!recovery_job_id.isEmpty()) record["recovery_job_id"] = recovery_job_id;
  if (!action_id.isEmpty()) record["action_id"] = action_id;
  return record;
}

LiveCapture LiveCapture::from_dict(const Json& record) {
  LiveCapture capture;
  if (!record.is_object()) return capture;
  capture.wav_path = json::string_or(record, "wav_path");
  capture.duration_seconds =
      std::max(0.0, loose_value::float_reading(json::member(record, "duration_seconds")).value_or(0.0));
  capture.chunk_count =
      std::max<std::int64_t>(0, loose_value::integer_reading(json::member(record, "chunk_count")).value_or(0));
  capture.source = json::string_or(record, "source");
  const Json requirement = json::member(record, "local_model_requirement");
  if (requirement.is_array() && requirement.size() == 2 && requirement[0].is_string()) {
    QStringList models;
    if (requirement[1].is_array())
      for (const Json& name : requirement[1])
        if (name.is_string()) models << QString::fromStdString(name.get<std::string>());
    capture.local_model_requirement =
        LocalModelRequirement{QString::fromStdString(requirement[0].get<std::string>()), models};
  }
  capture.recovery_job_id = json::string_or(record, "recovery_job_id");
  capture.action_id = json::string_or(record, "action_id");
  return capture;
}

// ---------------------------------------------------------------- state

void AudioEngine::_init_inference_state(const AudioEngineConfig& config) {
  cloud_transcription_service = config.cloud_transcription_service;
  openai_byok_service = config.openai_byok_service;
  text_translator = config.local_translation_service;
  history_enabled.store(config.history_enabled);
  _remote_segment_retry_wait = [](const std::function<bool()>& cancelled) {
    return audio_file_segments::wait_before_remote_segment_retry(cancelled);
  };
  TranslationPreloadCoordinator::Preload preload = [](const QString&) { return false; };
  if (const auto translator = text_translator) {
    preload = [translator](const QString& reason) { return translator->preload_async(reason); };
  }
  _translation_preload_coordinator = std::make_unique<TranslationPreloadCoordinator>(
      std::move(preload), [this] { return _translation_preload_blocking_reason(); },
      [this](const QString& event, const Json& fields, const std::exception* error) {
        _trace_translation_preload_event(event, fields, error);
      });
}

void AudioEngine::_set_inference_clock(const Clock& clock) {
  _inference_clock = &clock;
  _inference_slot.set_clock(clock);
}

std::optional<double> AudioEngine::_awake_time() const {
  const double seconds = _inference_clock->awake_seconds();
  if (!std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

bool AudioEngine::_live_transcription_stopping() const {
  return !is_running.load() || _live_transcription_stop_event.load();
}

void AudioEngine::_emit_live_transcription_result(std::int64_t session_id, const QString& text) {
  if (_live_transcription_stopping()) return;
  emit text_recognized(session_id, text);
}

// ---------------------------------------------------------------- provider choice

QString AudioEngine::set_model_source(const QString& source) {
  QString clean = text_utils::lower(text_utils::trimmed(source));
  if (clean != QLatin1String("cloud") && clean != QLatin1String("byok_openai")) clean = QStringLiteral("local");
  _model_source.set(clean);
  refresh_qwen_preload(QStringLiteral("model_source_changed"));
  diag_trace::trace_event("audio_engine", "model_source.updated", {{"source", clean}});
  return clean;
}

RemoteTranscriptionService AudioEngine::active_remote_transcription_service() const {
  const QString source = model_source();
  if (source == QLatin1String("cloud")) return {cloud_transcription_service, nullptr};
  if (source == QLatin1String("byok_openai")) return {nullptr, openai_byok_service};
  return {};
}

bool AudioEngine::uses_remote_transcription() const { return static_cast<bool>(active_remote_transcription_service()); }

bool AudioEngine::uses_cloud_transcription() const {
  return model_source() == QLatin1String("cloud") && cloud_transcription_service != nullptr;
}

bool AudioEngine::uses_local_translation(bool translation_allowed) const {
  return translation_allowed && translation_enabled.load() && model_source() == QLatin1String("local");
}

void AudioEngine::_emit_cloud_quota(const Json& payload) {
  if (_live_transcription_stopping()) return;
  const Json quota = json::member(payload, "_quota");
  if (!quota.is_object() || quota.empty()) return;
  emit cloud_quota_updated(quota);
}

void AudioEngine::set_active_glossary_snapshot(const std::optional<GlossarySnapshot>& snapshot) {
  const GlossarySnapshot value = snapshot.value_or(GlossarySnapshot::empty());
  active_glossary_snapshot.set(value);
  active_prompt_content.set(value.prompt_text());
}

QString AudioEngine::_build_runtime_prompt(const std::optional<GlossarySnapshot>& snapshot) const {
  if (snapshot) return text_utils::trimmed(snapshot->prompt_text());
  return text_utils::trimmed(active_prompt_content.get());
}

// ---------------------------------------------------------------- inference slot

double AudioEngine::_acquire_inference_slot(const QString& mode, const QString& response_format) {
  return _inference_slot.acquire(mode, response_format);
}

void AudioEngine::_release_inference_slot(const QString& mode, double started_at, const QString& response_format) {
  _inference_slot.release(mode, started_at, response_format);
}

QString AudioEngine::active_inference_mode() const { return _inference_slot.active_mode(); }

// ---------------------------------------------------------------- live priority

void AudioEngine::_queue_live_inference_priority() {
  std::lock_guard guard(_live_inference_priority_lock);
  _live_inference_priority_count = std::max(0, _live_inference_priority_count) + 1;
  if (const auto& request = _local_audio_file_request) {
    request->interrupted.store(true);
    // The request clears its registration under this lock before it drops
    // the connection, and the connection shuts its socket down under the
    // lock it also closes it with: the shutdown never reaches a reused
    // descriptor.
    if (request->connection) request->connection->cancel();
  }
}

void AudioEngine::_finish_live_inference_priority() {
  std::lock_guard guard(_live_inference_priority_lock);
  _live_inference_priority_count = std::max(0, _live_inference_priority_count - 1);
}

bool AudioEngine::live_inference_priority_active() {
  std::lock_guard guard(_live_inference_priority_lock);
  return _live_inference_priority_count > 0;
}

}  // namespace pv
