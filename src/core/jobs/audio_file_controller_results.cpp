// AudioFileController: result payloads, history staging, the error map and
// the hand-off of finished results on the UI thread.
#include <QFileInfo>
#include <cmath>

#include "core/common/disk_space.h"
#include "core/diagnostics/desktop_incidents.h"
#include "core/engine/audio_engine_inference.h"
#include "core/history/history_media.h"
#include "core/jobs/audio_file_controller.h"
#include "core/jobs/audio_file_controller_detail.h"
#include "core/media/wav_reader.h"
#include "core/transcript/transcription_payload.h"

namespace pv {

using audio_file_controller::detail::error_text;
using audio_file_controller::detail::trace;
using namespace audio_file_controller;

namespace {

// Own-key provider codes and the keys of their interface texts.
const std::map<QString, QString> OPENAI_ERROR_TRANSLATION_KEYS = {
    {"openai_key_missing", "model_byok_key_required"},
    {"openai_key_invalid", "model_byok_key_invalid"},
    {"openai_access_denied", "model_byok_access_denied"},
    {"openai_rate_limited", "model_byok_rate_limited"},
    {"openai_insufficient_credits", "model_byok_insufficient_credits"},
};

double seconds_or_zero(const Json& value) {
  const std::optional<double> read = loose_value::float_reading(value);
  return read && std::isfinite(*read) ? *read : 0.0;
}

bool contains_any(const QString& text, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](const char* n) { return text.contains(QLatin1String(n)); });
}

}  // namespace

Json AudioFileController::_build_audio_file_success_payload(
    std::int64_t request_id, const QString& source_path,
    const std::optional<audio_file_support::PreparedAudio>& prepared, const Json& transcription_payload) {
  if (!transcription_payload.is_object() || !transcription_payload.contains("text") ||
      !transcription_payload["text"].is_string()) {
    throw Error("invalid_transcription", "Invalid transcription returned by Whisper.");
  }
  const QString text = QString::fromStdString(transcription_payload["text"].get<std::string>()).trimmed();
  // A file without speech comes back as empty text with no segments (the
  // recognition server's answer to silence): that is the no-speech outcome
  // below, not a failure.
  const QString language = transcription_payload::extract_transcription_language(transcription_payload);
  const Json segments = transcription_payload::extract_transcription_segments(transcription_payload);
  double duration = std::max(0.0, seconds_or_zero(transcription_payload.value("duration", Json(0.0))));
  if (duration <= 0.0) {
    for (const Json& segment : segments)
      duration = std::max(duration, seconds_or_zero(segment.value("end", Json(0.0))));
  }
  trace("audio_file.whisper_completed",
        {{"request_id", request_id}, {"text_length", text.size()}, {"source_language", language}});
  Json payload{{"ok", !text.isEmpty()},
               {"request_id", request_id},
               {"file_path", source_path},
               {"text", text},
               {"language", language},
               {"segments", segments},
               {"used_ffmpeg", prepared ? prepared->used_ffmpeg : false},
               {"duration_seconds", duration}};
  const auto partial = transcription_payload.find("partial_until_seconds");
  if (partial != transcription_payload.end() && !partial->is_null()) {
    payload["partial_until_seconds"] = *partial;
    for (const char* key : {"partial_error_code", "partial_error"}) {
      if (transcription_payload.contains(key)) payload[key] = transcription_payload[key];
    }
  }
  if (text.isEmpty()) {
    payload["error_code"] = "no_result";
    payload["error"] = _ui_text(QStringLiteral("no_result_message"), QStringLiteral("No text recognized."));
  }
  return payload;
}

void AudioFileController::_attach_history_audio(Json& payload,
                                                const std::optional<audio_file_support::PreparedAudio>& prepared) {
  if (!_settings().history_enabled || !_deps.history_service) return;
  const QString path = prepared ? prepared->prepared_path : QString();
  const QFileInfo info(path);
  if (path.isEmpty() || !info.isFile()) return;
  const qint64 size = info.size();
  if (size <= 0 || size > history_media::MAX_HISTORY_AUDIO_BYTES) return;
  _deps.history_service->stage_audio_attachment(payload, path);
}

void AudioFileController::_publish_audio_file_result(const Json& payload) {
  Json result = payload.is_object() ? payload : Json::object();
  const std::int64_t request_id = loose_value::integer_reading(result.value("request_id", Json(0))).value_or(0);
  const QString job_id = _request_job_id(request_id);
  const auto drop = [&] {
    if (_deps.history_service) _deps.history_service->discard_audio_attachment(result);
    _clear_job_progress_state(job_id);
    _publish_jobs_snapshot();
  };
  if (!job_id.isEmpty() && _job_removed(job_id)) return drop();
  // A run that shutdown stopped publishes nothing; its job stays interrupted.
  if (_job_stop.load()) return drop();
  if (!job_id.isEmpty()) {
    result["job_id"] = job_id;
    if (_deps.job_repository) {
      try {
        const Json job = _deps.job_repository->get(job_id);
        const QString status = loose_value::member_text(job, "status");
        if (status == audio_file_jobs::STATUS_CANCELED || status == audio_file_jobs::STATUS_INTERRUPTED) return drop();
        if (result.value("ok", false)) {
          const Json stored = _deps.job_repository->complete(job_id, result);
          // Saved only when the job really took the result: a job that left
          // its run meanwhile is handled like a cancelled one.
          if (loose_value::member_text(stored, "status") != audio_file_jobs::STATUS_COMPLETED) return drop();
          result["result_saved"] = true;
          result["source_name"] = stored.value("source_name", Json(""));
        } else {
          _deps.job_repository->fail(job_id, loose_value::member_text(result, "error_code"), QString());
        }
      } catch (const std::exception& e) {
        trace("audio_file.job_result_persist_failed", {{"job_id", job_id}, {"error", error_text(e)}}, &e);
      }
    }
    _clear_job_progress_state(job_id);
    _publish_jobs_snapshot();
  }
  const Json choice = result.value("local_choice", Json::object());
  if (choice.is_object() && !choice.empty()) _local_choice_paused = true;
  _put(QStringLiteral("audio_file_transcription"), result);
}

std::pair<QString, QString> AudioFileController::_public_audio_file_error(const std::exception* exc,
                                                                          const QString& stage) const {
  const QString message = exc ? QString::fromUtf8(exc->what()).trimmed() : QString();
  const QString lowered = message.toLower();
  const QString generic = _generic_error();
  if (exc && disk_space::is_disk_full(*exc))
    return {QStringLiteral("disk_full"), _ui_text(QStringLiteral("audio_file_disk_full"), generic)};
  if (dynamic_cast<const _AudioFileCheckpointError*>(exc)) return {QStringLiteral("queue_storage"), generic};
  if (const auto* segment = dynamic_cast<const _AudioFileSegmentTranscriptionError*>(exc)) {
    const QString& code = segment->provider_code();
    const QString resource_key = audio_engine_inference::local_model_error_translation_key(code);
    if (!resource_key.isEmpty()) return {code, _ui_text(resource_key, generic)};
    if (code == QStringLiteral("quota_exceeded")) return {code, _live_quota_exhausted_message()};
    if (code == QStringLiteral("provider_busy"))
      return {code, _ui_text(QStringLiteral("cloud_provider_busy"), generic)};
    const auto openai = OPENAI_ERROR_TRANSLATION_KEYS.find(code);
    if (openai != OPENAI_ERROR_TRANSLATION_KEYS.end()) return {code, _ui_text(openai->second, generic)};
    if (segment->timed_out()) {
      return {QStringLiteral("transcription_timeout"),
              _ui_text(QStringLiteral("audio_file_transcription_timeout"), generic)};
    }
    if (!code.isEmpty()) return {QStringLiteral("transcription_failed"), generic};
    return {QStringLiteral("transcription_segment_failed"), generic};
  }
  if (dynamic_cast<const AudioFileSupportError*>(exc)) {
    if (lowered.contains(QLatin1String("unsupported"))) return {QStringLiteral("unsupported_media"), generic};
    if (contains_any(lowered, {"not found", "unavailable"})) return {QStringLiteral("source_missing"), generic};
    if (contains_any(lowered, {"no audio track", "empty"})) return {QStringLiteral("audio_track_missing"), generic};
    if (lowered.contains(QLatin1String("converter is missing")))
      return {QStringLiteral("media_converter_missing"), generic};
    if (contains_any(lowered, {"invalid", "decod"})) return {QStringLiteral("invalid_media"), generic};
  }
  // A WAV that ends inside its header (an empty file among them) is bad
  // media, whatever stage read it; retrying cannot help.
  if (dynamic_cast<const WavEndOfFileError*>(exc)) return {QStringLiteral("invalid_media"), generic};
  if (stage == QStringLiteral("prepare")) return {QStringLiteral("media_prepare_failed"), generic};
  if (contains_any(lowered, {"local whisper server unavailable", "silero vad model unavailable"})) {
    return {QStringLiteral("transcription_engine_unavailable"), generic};
  }
  if (lowered.contains(QLatin1String("no transcription returned")))
    return {QStringLiteral("empty_transcription"), generic};
  return {QStringLiteral("transcription_interrupted"), generic};
}

void AudioFileController::_publish_audio_file_error(std::int64_t request_id, const QString& source_path,
                                                    std::exception_ptr exc, const QString& stage) {
  audio_engine_inference::with_exception(exc, [&](const std::exception* failure) {
    const auto [code, text] = _public_audio_file_error(failure, stage);
    trace("audio_file.failed",
          {{"request_id", request_id},
           {"stage", stage},
           {"code", code},
           {"error_type", failure ? error_class_name(*failure) : std::string("unknown")},
           {"error", failure ? error_text(*failure) : QString()}},
          failure);
    QString choice_code;
    if (const auto* segment = dynamic_cast<const _AudioFileSegmentTranscriptionError*>(failure)) {
      choice_code = segment->provider_code();
    }
    if (choice_code.isEmpty()) {
      const auto* error = dynamic_cast<const Error*>(failure);
      if (error && error->class_name() != "Error") choice_code = QString::fromStdString(error->code());
    }
    if (choice_code.isEmpty()) choice_code = code;
    Json local_choice = Json::object();
    if (stage != QStringLiteral("prepare") && LOCAL_CHOICE_CODES.contains(choice_code) && _deps.audio_engine &&
        !_deps.audio_engine->uses_remote_transcription()) {
      local_choice = _deps.audio_engine->local_transcription_choice(choice_code);
      if (!local_choice.is_object()) local_choice = Json::object();
      local_choice.update(desktop_incidents::action_context("main", "audio_file.failed", {{"request_id", request_id}}));
      local_choice["saved"] = QFileInfo(source_path).isFile();
      local_choice["file_path"] = source_path;
    }
    _publish_audio_file_result(Json{{"ok", false},
                                    {"request_id", request_id},
                                    {"file_path", source_path},
                                    {"source_type", "file"},
                                    {"source_name", base_name(source_path)},
                                    {"error", text},
                                    {"error_code", code},
                                    {"local_choice", local_choice}});
  });
}

// ---- hand-off on the UI thread ----

bool AudioFileController::should_notify_completion() {
  try {
    SetupWindowPort* window = setup_window();
    if (!window) return false;
    return !window->is_visible() || window->is_minimized();
  } catch (const std::exception&) {
    return false;
  }
}

void AudioFileController::notify_completion(const Json& payload) {
  const Json copy = payload.is_object() ? payload : Json::object();
  if (!copy.value("ok", false) || loose_value::member_text(copy, "text").trimmed().isEmpty()) return;
  TrayIconPort* tray = tray_icon();
  if (!tray || !should_notify_completion()) return;
  QString name = loose_value::member_text(copy, "source_name").trimmed();
  if (name.isEmpty()) name = base_name(loose_value::member_text(copy, "file_path")).trimmed();
  const QString message =
      name.isEmpty() ? (_deps.translate ? _deps.translate(QStringLiteral("audio_file_tray_ready")) : QString())
                     : (_deps.translate ? _deps.translate(QStringLiteral("audio_file_tray_ready_named")) : QString())
                           .replace(QStringLiteral("{name}"), name);
  tray->show_app_message(message, COMPLETION_MESSAGE_TIMEOUT_MS, QStringLiteral("audio_file"));
}

void AudioFileController::record_history(const Json& payload) {
  const Json copy = payload.is_object() ? payload : Json::object();
  if (!copy.value("ok", false) || loose_value::member_text(copy, "text").trimmed().isEmpty() ||
      !_deps.history_service) {
    return;
  }
  _deps.history_service->record_usage_saving_async(copy, _deps.usage_saving_completed);
  const AppSettings settings = _settings();
  if (!settings.history_enabled) {
    _deps.history_service->discard_audio_attachment(copy);
    return;
  }
  _deps.history_service->record_transcription_async(copy, settings.history_retention_days,
                                                    _deps.history_operation_completed);
}

void AudioFileController::on_tray_message_action(const QString& action) {
  if (action.trimmed().toLower() == QStringLiteral("audio_file")) show_audio_file_setup();
}

void AudioFileController::show_audio_file_setup(const QString& job_id) {
  if (_deps.show_setup) _deps.show_setup(QString());
  SetupWindowPort* window = setup_window();
  if (!window) return;
  if (UpdateControllerPort* updates = update_controller()) {
    const Json info = updates->current_info();
    if (updates->required() || (info.is_object() && info.value("is_mandatory", Json(false)) == Json(true))) return;
  }
  window->show_page(QStringLiteral("audio_file"));
  if (!job_id.isEmpty()) {
    if (AudioFilePagePort* page = audio_page()) page->select_audio_file_job(job_id);
  }
  window->raise_and_activate();
  _deps.defer(0, [this] {
    if (_deps.force_window_foreground) _deps.force_window_foreground();
  });
}

}  // namespace pv
