// Audio-file recognition: one prepared file through the remote service, or
// through one cancellable HTTP/1.1 request to the local server that gives
// way to live dictation and to the job controller's pause.
#include <QFile>
#include <QFileInfo>

#include "core/catalog/translation_languages.h"
#include "core/cloud/cloud_transcription_service.h"
#include "core/cloud/openai_byok_service.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/net/loopback_http.h"
#include "core/net/multipart_form.h"
#include "core/transcript/transcription_cleanup.h"

namespace pv {

using namespace audio_engine_inference;

namespace {

bool is_timeout(const std::string& code) {
  return code == "connect_timeout" || code == "read_timeout" || code == "write_timeout";
}

bool is_connection_error(const std::string& code) {
  return code == "connect_failed" || code == "connection_closed" || code == "incomplete_response" ||
         code == "write_failed";
}

bool before_connection(const std::string& code) { return code == "connect_failed" || code == "connect_timeout"; }

long long text_length(const Json& payload) {
  const Json text = json::member(payload, "text");
  return text.is_string() ? text_utils::code_point_count(QString::fromStdString(text.get<std::string>())) : 0;
}

bool has_segments(const Json& payload) {
  const Json segments = json::member(payload, "segments");
  return !segments.is_null() && !loose_value::tests_empty(segments);
}

}  // namespace

Json AudioEngine::transcribe_audio_file(const QString& file_path, const AudioFileRecognitionOptions& options) {
  const QString source_path = text_utils::trimmed(file_path);
  const QFileInfo info(source_path);
  if (source_path.isEmpty() || !info.isFile()) throw Error("audio_file_not_found", "Audio file not found.");
  const QString file_name = info.fileName().isEmpty() ? QStringLiteral("audio.wav") : info.fileName();

  if (uses_remote_transcription()) {
    const QString mode =
        uses_cloud_transcription() ? QStringLiteral("cloud_audio_file") : QStringLiteral("byok_audio_file");
    const double slot_started = _acquire_inference_slot(mode, options.response_format);
    Json cleaned;
    try {
      diag_trace::trace_event("audio_engine", "audio_file.cloud_request_started",
                              {{"file_name", file_name},
                               {"response_format", options.response_format},
                               {"language", options.language},
                               {"prompt_available", !text_utils::trimmed(options.prompt_text).isEmpty()}});
      QString target;
      if (options.translate) {
        target = translation_languages::normalize_translation_target(
            Json(options.target_language.isEmpty() ? translation_target_language.get() : options.target_language));
      }
      const double timeout = options.timeout && static_cast<long long>(*options.timeout) != 0
                                 ? std::max(30.0, static_cast<double>(static_cast<long long>(*options.timeout)))
                                 : 300.0;
      // A stop of the engine breaks the request off instead of waiting out its time-out.
      const Json raw = _remote_transcribe_file(source_path, false, options.language, target, options.response_format,
                                               timeout, [this] { return !is_running.load(); });
      cleaned = transcription_cleanup::clean_transcription_payload(raw);
      _emit_cloud_quota(cleaned);
      diag_trace::trace_event("audio_engine", "audio_file.cloud_request_completed",
                              {{"text_length", text_length(cleaned)}, {"has_segments", has_segments(cleaned)}});
    } catch (...) {
      _release_inference_slot(mode, slot_started, options.response_format);
      throw;
    }
    _release_inference_slot(mode, slot_started, options.response_format);
    return cleaned;
  }

  // ---- local road, before the slot ----
  const QString mime_type = file_name.toLower().endsWith(QLatin1String(".wav"))
                                ? QStringLiteral("audio/wav")
                                : QStringLiteral("application/octet-stream");
  const bool vad = vad_enabled.load();
  if (vad) {
    const QString vad_model_path = text_utils::trimmed(silero_vad_model_path);
    if (const auto reason = silero_vad::silero_vad_model_invalid_reason(vad_model_path)) {
      diag_trace::trace_event("audio_engine", "silero_vad.model_unavailable",
                              {{"configured", !vad_model_path.isEmpty()}, {"reason", *reason}});
      throw Error("silero_vad_model_unavailable", "Silero VAD model unavailable.");
    }
  }
  diag_trace::trace_event("audio_engine", "audio_file.request_started",
                          {{"file_name", file_name},
                           {"bytes", info.size()},
                           {"response_format", options.response_format},
                           {"language", options.language},
                           {"translate", options.translate},
                           {"vad_applied", vad},
                           {"word_timestamps", true}});
  diag_trace::trace_event(
      "audio_engine", "inference.response_format",
      {{"mode", "audio_file"}, {"response_format", options.response_format}, {"timestamps_required", true}});
  const std::optional<int> given_timeout = given_read_timeout(options.timeout, 60);
  const int read_timeout = given_timeout ? *given_timeout : local_transcription_read_timeout(source_path, false);
  const auto registration = std::make_shared<LocalAudioFileRequest>();
  std::unique_ptr<LoopbackHttpClient> connection;
  bool connected = false;
  std::optional<double> request_awake_started_at;
  QString endpoint;
  const QString slot_mode = QStringLiteral("audio_file");
  const double slot_started = _acquire_inference_slot(slot_mode, options.response_format);

  // Clears the registration before the connection goes, then frees the slot.
  auto clean_up = [&] {
    {
      std::lock_guard guard(_live_inference_priority_lock);
      if (_local_audio_file_request == registration) _local_audio_file_request.reset();
    }
    connection.reset();
    _release_inference_slot(slot_mode, slot_started, options.response_format);
  };
  auto register_request = [&] {
    std::lock_guard guard(_live_inference_priority_lock);
    registration->connection = connection.get();
    _local_audio_file_request = registration;
    if (_live_inference_priority_count > 0) registration->interrupted.store(true);
  };

  try {
    Json result;
    try {
      register_request();
      if (registration->interrupted.load()) throw AudioFileTranscriptionPreempted();
      if (!_ensure_server_available()) throw Error("local_whisper_unavailable", "Local Whisper server unavailable.");
      connection = std::make_unique<LoopbackHttpClient>();
      register_request();
      if (registration->interrupted.load()) throw AudioFileTranscriptionPreempted();
      endpoint = _private_inference_endpoint();

      QFile file(source_path);
      if (!file.open(QIODevice::ReadOnly)) throw Error("audio_file_unreadable", file.errorString().toStdString());
      const auto form = multipart_form::encode(
          _build_audio_file_inference_files(file_name, file.readAll(), mime_type, options.response_format,
                                            options.language, options.translate, options.prompt_text, vad));
      file.close();
      const int port = server_port.load();
      loopback_http::Request request;
      request.method = "POST";
      request.port = port;
      request.target = endpoint.toUtf8();
      request.exact_headers = true;
      request.headers = {{"Accept-Encoding", "identity"},
                         {"Content-Length", QByteArray::number(form.body.size())},
                         {"Content-Type", form.content_type}};
      request.body = form.body;
      request.connect_timeout = LOCAL_WHISPER_CONNECT_TIMEOUT_SECONDS;
      request.read_timeout = request.write_timeout = _socket_read_timeout(read_timeout);
      // The client connects, then refuses to send once cancelled (the last
      // check before the request goes out).
      request_awake_started_at = _awake_time();
      loopback_http::Response response;
      try {
        response = connection->send(request);
      } catch (const LoopbackHttpError& error) {
        connected = !before_connection(error.code());
        throw;
      }
      connected = true;
      diag_trace::trace_event("audio_engine", "audio_file.endpoint_response",
                              {{"endpoint", endpoint}, {"status_code", response.status}, {"vad_applied", vad}});
      if (response.status != 200) {
        const QString code = _local_resource_error_code(response.status, response.body);
        if (!code.isEmpty()) throw LocalWhisperInferenceError(code.toStdString(), "inference", code.toStdString());
        throw Error("whisper_http_error", "Whisper HTTP " + std::to_string(response.status));
      }
      const Json decoded = json::parse(response.body);
      result = transcription_cleanup::clean_transcription_payload(transcription_cleanup::join_server_segment_lines(
          loose_value::tests_empty(decoded) ? Json::object() : decoded));
      const Json segments = json::member(result, "segments");
      if (!result.is_object() || !json::member(result, "text").is_string() ||
          (result.contains("segments") && !segments.is_array())) {
        throw Error("invalid_transcription", "Invalid transcription returned by Whisper.");
      }
      diag_trace::trace_event("audio_engine", "audio_file.request_completed",
                              {{"endpoint", endpoint},
                               {"text_length", text_length(result)},
                               {"has_segments", has_segments(result)},
                               {"vad_applied", vad}});
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      if (registration->interrupted.load()) {
        diag_trace::trace_event("audio_engine", "audio_file.request_interrupted");
        throw AudioFileTranscriptionPreempted(error);
      }
      QString code = error_code_of(error);
      std::string transport_code;
      try {
        std::rethrow_exception(error);
      } catch (const LoopbackHttpError& e) {
        transport_code = e.code();
      } catch (...) {
      }
      if (is_timeout(transport_code)) {
        code = connected ? QStringLiteral("local_transcription_timeout")
                         : QStringLiteral("local_transcription_connect_timeout");
      } else if (is_connection_error(transport_code)) {
        code = QStringLiteral("local_transcription_connection_failed");
      }
      if (code.isEmpty()) code = QStringLiteral("AUDIO_FILE_TRANSCRIPTION_FAILED");
      Json diagnostics = {{"read_timeout_seconds", read_timeout}};
      const std::optional<double> awake_now = _awake_time();
      if (connected && request_awake_started_at && awake_now) {
        diagnostics["awake_duration_ms"] =
            std::max(0LL, static_cast<long long>((*awake_now - *request_awake_started_at) * 1000.0));
      }
      QString phase = connected ? QStringLiteral("read") : QStringLiteral("connect");
      const LocalWhisperInferenceError* local_error = nullptr;
      std::string text;
      with_exception(error, [&](const std::exception* e) {
        if (!e) return;
        text = e->what();
        local_error = dynamic_cast<const LocalWhisperInferenceError*>(e);
        if (local_error) phase = QString::fromStdString(local_error->phase());
        Json payload = diagnostics;
        payload["phase"] = phase;
        payload["error"] = error_text_of(*e);
        diag_trace::trace_exception("audio_engine", "audio_file.request_failed", code.toStdString(), e, payload);
      });
      if (local_error) throw;
      if (is_timeout(transport_code) || is_connection_error(transport_code)) {
        LocalWhisperInferenceError failure(code.toStdString(), connected ? "read" : "connect", text, false, error);
        if (code == QLatin1String("local_transcription_connect_timeout") ||
            code == QLatin1String("local_transcription_connection_failed") ||
            local_timeout_after_suspend(code, diagnostics)) {
          diagnostics["recovery_ready"] = _recover_local_server_after_request_failure(code);
        }
        failure.attributes()["parlovance_diagnostics"] = diagnostics;
        throw failure;
      }
      throw Error("audio_file_transcription_failed", text, Json::object(), error);
    }
    clean_up();
    return result;
  } catch (...) {
    clean_up();
    throw;
  }
}

bool AudioEngine::cancel_file_transcription() {
  const QString active_mode = active_inference_mode();
  const int port = server_port.load();
  if (active_mode == QLatin1String("live") || active_mode == QLatin1String("cloud_live")) {
    _log_server_lifecycle(QStringLiteral("cancel_file_restart_skipped"),
                          {{"reason", "live_inference_active"}, {"port", port}});
    return false;
  }
  if (active_mode == QLatin1String("cloud_audio_file") || active_mode == QLatin1String("byok_audio_file")) {
    _log_server_lifecycle(QStringLiteral("cancel_file_restart_skipped"),
                          {{"reason", "cloud_inference_active"}, {"port", port}});
    return false;
  }
  if (active_mode != QLatin1String("audio_file")) {
    _log_server_lifecycle(QStringLiteral("cancel_file_restart_skipped"),
                          {{"reason", "no_audio_file_inference"}, {"active_mode", active_mode}, {"port", port}});
    return false;
  }
  std::lock_guard guard(_live_inference_priority_lock);
  const std::shared_ptr<LocalAudioFileRequest> request = _local_audio_file_request;
  if (!request) return false;
  request->interrupted.store(true);
  // Shut down under the registration lock: the request cannot drop its
  // connection meanwhile.
  if (request->connection) request->connection->cancel();
  return true;
}

}  // namespace pv
