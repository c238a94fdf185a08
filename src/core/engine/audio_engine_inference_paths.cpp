// The request paths of a live capture: local in 60 s segments with a retry
// after a server recovery; the speech-only pre-pass of a broker capture; and
// remote in 300 s segments with one retry, a partial result and the merge of
// translated segments.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <map>

#include "core/cloud/cloud_transcription_service.h"
#include "core/cloud/openai_byok_service.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/media/audio_file_segments.h"
#include "core/transcript/transcription_cleanup.h"
#include "core/transcript/transcription_payload.h"
#include "platform/dynamic_library.h"

namespace pv {

using namespace audio_engine_inference;

namespace {
namespace segments_ns = audio_file_segments;

// Removes the plan's segment folder however the path ends.
struct PlanCleanup {
  // Held by reference, so the plan must outlive this guard. Both request paths declare the plan
  // first; locals are destroyed in reverse order, so the cleanup still reads a live object, also
  // while an exception unwinds.
  const Json& plan;
  ~PlanCleanup() { segments_ns::cleanup_audio_segment_plan(plan); }
};

// A value that is not an array becomes an empty list, so the callers can loop over the result and
// ask for its size without a check.
Json plan_segments(const Json& plan) {
  const Json segments = json::member(plan, "segments");
  return segments.is_array() ? segments : Json::array();
}

double number_or(const Json& object, const char* key, double fallback) {
  const Json value = json::member(object, key);
  return value.is_number() ? value.get<double>() : fallback;
}

// The fraction of a millisecond is cut off, not rounded: 1.2349 s gives 1234.
long long whole_ms(double seconds) { return static_cast<long long>(seconds * 1000.0); }

// Only a JSON boolean true counts. A missing field, a number or a string such as "true" reads as
// false.
bool flag(const Json& object, const char* key) {
  const Json value = json::member(object, key);
  return value.is_boolean() && value.get<bool>();
}

QString lower_trimmed(const QString& text) { return text_utils::lower(text_utils::trimmed(text)); }

[[noreturn]] void throw_stopped() { throw Error("live_transcription_stopped", "Live transcription stopped."); }

}  // namespace

// ---------------------------------------------------------------- local path

LocalRecognition AudioEngine::_request_local_live_capture_path(const QString& wav_path, const QString& prompt_text,
                                                               const QString& response_format,
                                                               std::int64_t capture_session_id, bool vad_enabled) {
  const Json plan = segments_ns::build_audio_segment_plan(wav_path, LOCAL_WHISPER_SEGMENT_SECONDS,
                                                          LIVE_CAPTURE_SEGMENT_OVERLAP_SECONDS);
  const PlanCleanup cleanup{plan};
  const Json segments = plan_segments(plan);
  const double duration = number_or(plan, "duration_seconds", 0.0);
  // The fields that are the same for each request. Every attempt copies them and adds its own
  // segment number, duration and attempt number.
  const Json base = {{"capture_duration_ms", whole_ms(duration)}, {"segment_count", segments.size()}};
  Json normalized = Json::array();
  for (std::size_t index = 0; index < segments.size(); ++index) {
    const Json& segment = segments[index];
    // Checked before each segment. A stop discards the segments already recognised, because the
    // exception leaves before the merge.
    if (_live_transcription_stop_event.load()) throw_stopped();
    LocalRecognition recognition;
    // The loop ends either by the break with a filled result or by an exception: on the last
    // attempt the retry condition is false, so the error is rethrown. The code after the loop
    // therefore needs no check for a missing result.
    for (int attempt = 1; attempt <= LOCAL_WHISPER_SEGMENT_ATTEMPTS; ++attempt) {
      Json context = base;
      context["segment_number"] = index + 1;
      context["segment_duration_ms"] =
          whole_ms(number_or(segment, "end_seconds", 0.0) - number_or(segment, "start_seconds", 0.0));
      context["attempt"] = attempt;
      try {
        // A single segment keeps the caller's format because its payload is returned as it came.
        // Several segments ask for verbose_json, which carries the segment timings the merge works
        // with.
        recognition =
            _request_local_live_transcription(json::string_or(segment, "path"), prompt_text,
                                              segments.size() == 1 ? response_format : QStringLiteral("verbose_json"),
                                              capture_session_id, std::nullopt, vad_enabled, context, false);
        break;
      } catch (const LocalWhisperInferenceError& error) {
        const Json diagnostics = failure_diagnostics(error.cause());
        const QString code = QString::fromStdString(error.code());
        // The server went away or stopped answering: the restarted one is asked again.
        const bool connection = code == QLatin1String("local_transcription_connect_timeout") ||
                                code == QLatin1String("local_transcription_connection_failed") ||
                                code == QLatin1String(audio_engine_server::LOCAL_SERVER_UNRESPONSIVE);
        // All conditions must hold: an attempt is left, the diagnostics report recovery_ready as
        // true, no stop is under way, and the failure is a timeout after a suspend or one of the
        // connection codes above. Other errors fail at once.
        const bool retry = attempt < LOCAL_WHISPER_SEGMENT_ATTEMPTS && flag(diagnostics, "recovery_ready") &&
                           !_live_transcription_stopping() &&
                           (local_timeout_after_suspend(code, diagnostics) || connection);
        // Rethrows the caught error with its cause intact. The whole capture fails here; unlike
        // the remote path, this one delivers no partial result.
        if (!retry) throw;
        diag_trace::trace_event("audio_engine", "local_inference.segment_retry_started",
                                {{"session_id", capture_session_id},
                                 {"segment_number", index + 1},
                                 {"segment_count", segments.size()},
                                 {"attempt", 2}});
      }
    }
    if (segments.size() == 1) return recognition;
    normalized.push_back(segments_ns::normalize_audio_segment_result(recognition.payload, segment));
  }
  const Json merged = segments_ns::merge_audio_segment_results(normalized, duration);
  return {merged, _extract_transcription_text(merged), transcription_payload::extract_transcription_language(merged)};
}

// ---------------------------------------------------------------- speech-only pre-pass

std::pair<std::optional<QString>, silero_vad::SpeechSpans> AudioEngine::_cloud_speech_only_capture(
    const QString& wav_path, std::int64_t capture_session_id) {
  // The first half of the returned pair has three states: no value means the original capture is
  // to be sent whole, an empty string means no speech was found, and a path names the speech-only
  // WAV. Callers must tell the first two apart.
  const QString server_folder = text_utils::trimmed(server_dir);
  if (server_folder.isEmpty()) return {std::nullopt, {}};
  const QString suffix = QFileInfo(wav_path).suffix();
  // The suffix and its dot are cut off before the new ending is added: "take.wav" becomes
  // "take-speech.wav", and "a.b.wav" becomes "a.b-speech.wav". Without a suffix the ending is
  // simply appended.
  const QString target = (suffix.isEmpty() ? wav_path : wav_path.left(wav_path.size() - suffix.size() - 1)) +
                         QStringLiteral("-speech.wav");
  // Taken before the detector is built, so the traced duration_ms of the capture that loads it
  // also contains the runtime check and the load.
  const double started = _inference_clock->monotonic_seconds();
  silero_vad::SpeechOnlyResult result;
  try {
    // The detector is built once and kept for later captures. A failure on the way leaves the
    // pointer empty, so the next capture runs the check and the load again.
    if (!_cloud_speech_detector) {
      // The engine library is loaded only after the installed runtime passed
      // its check; without a check there is no detector.
      const auto verifier = runtime_integrity_verifier.get();
      if (!verifier) throw Error("runtime_integrity_unverified", "The installed runtime cannot be checked.");
      verifier();
      // A static server build carries no engine library: the step is off.
      if (!QFileInfo::exists(QDir(server_folder).filePath(QString::fromLatin1(silero_vad::ENGINE_LIBRARY_FILENAME))))
        throw Error("engine_library_missing",
                    "The recognition server folder holds no engine library; captures are sent whole.");
      _cloud_speech_detector = std::make_unique<SileroSpeechDetector>(server_folder, silero_vad_model_path);
    }
    result = silero_vad::write_speech_only_wav(wav_path, target, *_cloud_speech_detector);
  } catch (const std::exception& error) {
    // The write may have failed halfway, so whatever stands at the target is removed. The result
    // is ignored because the file may never have been created.
    QFile::remove(target);
    QString reason = QStringLiteral("speech_only_failed");
    if (const auto* coded = dynamic_cast<const Error*>(&error))
      reason = QString::fromStdString(coded->code());
    else if (dynamic_cast<const LibraryLoadError*>(&error))
      reason = QStringLiteral("engine_library_unloadable");
    diag_trace::trace_event(
        "audio_engine", "cloud_vad.unavailable",
        {{"session_id", capture_session_id}, {"reason", reason}, {"error_type", error_class_name(error)}}, &error);
    return {std::nullopt, {}};
  }
  diag_trace::trace_event("audio_engine", "cloud_vad.applied",
                          {{"session_id", capture_session_id},
                           {"source_ms", whole_ms(result.source_seconds)},
                           {"speech_ms", whole_ms(result.speech_seconds)},
                           {"duration_ms", whole_ms(_inference_clock->monotonic_seconds() - started)}});
  // An engaged but empty string, not a missing value: the detector ran and found nothing to send.
  if (result.speech_seconds <= 0.0) return {QString(), {}};
  // Nothing was cut, for example 12.0 s of speech in a 12.0 s capture, so the copy is deleted and
  // the original is used. This stands outside the try block, so a failed removal reaches the
  // caller instead of being traced as an unavailable detector.
  if (result.speech_seconds >= result.source_seconds) {
    if (QFile::exists(target) && !QFile::remove(target))
      throw Error("speech_only_wav_not_removed", "The speech-only WAV could not be removed.");
    return {std::nullopt, {}};
  }
  // The file is left on disk for the caller, together with the spans of speech.
  return {target, result.spans};
}

// ---------------------------------------------------------------- remote path

Json AudioEngine::_remote_transcribe_file(const QString& path, bool ogg_opus, const QString& language,
                                          const QString& target_language, const QString& response_format,
                                          double timeout, const std::function<bool()>& is_cancelled) {
  const RemoteTranscriptionService service = active_remote_transcription_service();
  if (service.cloud) {
    CloudTranscriptionRequest request;
    (ogg_opus ? request.ogg_opus_path : request.wav_path) = path;
    request.language = language;
    request.target_language = target_language;
    request.response_format = response_format;
    request.timeout = timeout;
    request.is_cancelled = is_cancelled;
    return service.cloud->transcribe_wav(request);
  }
  // This service is given WAV files only. An Ogg Opus file without a cloud service falls through
  // to the error below.
  if (service.byok && !ogg_opus) {
    OpenAITranscriptionRequest request;
    request.wav_path = path;
    request.language = language;
    request.target_language = target_language;
    request.response_format = response_format;
    request.timeout = timeout;
    request.is_cancelled = is_cancelled;
    return service.byok->transcribe_wav(request);
  }
  throw Error("remote_service_unavailable", "No remote recogniser is selected.");
}

RemoteRecognition AudioEngine::_request_remote_live_capture_path(const QString& wav_path,
                                                                 const QString& response_format,
                                                                 bool translation_active,
                                                                 const std::optional<Json>& opus_plan) {
  // A prepared Opus plan is used only while cloud transcription is selected. Otherwise it is
  // ignored and a new plan is built from the WAV file.
  const bool prepared_opus = opus_plan.has_value() && uses_cloud_transcription();
  const double overlap = model_source() == QLatin1String("byok_openai") ? 0.0 : LIVE_CAPTURE_SEGMENT_OVERLAP_SECONDS;
  const Json plan = prepared_opus
                        ? *opus_plan
                        : segments_ns::build_audio_segment_plan(wav_path, LIVE_CAPTURE_SEGMENT_SECONDS, overlap);
  // Applies to a prepared plan too: its segment folder is removed when this method ends, so the
  // caller cannot send those files again.
  const PlanCleanup cleanup{plan};
  const Json segments = plan_segments(plan);
  const double duration = number_or(plan, "duration_seconds", 0.0);
  const QString selected_format = segments.size() > 1 ? QStringLiteral("verbose_json") : response_format;
  std::vector<Json> provider_payloads;
  Json normalized = Json::array();
  std::optional<double> partial_until_seconds;

  // Shared by the first try and the retry, so both send the same file in the same format. An empty
  // target language is passed when translation is off.
  auto request_segment = [&](const Json& segment) -> Json {
    return _remote_transcribe_file(json::string_or(segment, "path"), prepared_opus, spoken_language.get(),
                                   translation_active ? translation_target_language.get() : QString(), selected_format,
                                   REMOTE_LIVE_REQUEST_TIMEOUT_SECONDS,
                                   [this] { return _live_transcription_stopping(); });
  };

  for (std::size_t index = 0; index < segments.size(); ++index) {
    const Json& segment = segments[index];
    if (_live_transcription_stop_event.load()) throw_stopped();
    Json payload;
    try {
      payload = request_segment(segment);
    } catch (...) {
      // Kept because the first error is the one reported when the wait before the retry returns
      // false. Segments already finished are then dropped as well.
      const std::exception_ptr first = std::current_exception();
      diag_trace::trace_event(
          "audio_engine", "cloud_live.segment_retry_started",
          {{"segment_number", index + 1}, {"segment_count", segments.size()}, {"code", error_code_of(first)}});
      if (!_remote_segment_retry_wait([this] { return _live_transcription_stopping(); })) std::rethrow_exception(first);
      try {
        payload = request_segment(segment);
      } catch (...) {
        const std::exception_ptr second = std::current_exception();
        // Without an earlier result there is nothing partial to deliver. The bare throw passes on
        // the second error, the innermost one being handled.
        if (normalized.empty()) throw;
        // Marks how far the text reaches. If the third segment fails twice and the second has an
        // owned end of 600.0, the value is 600.0 and no later segment is requested.
        partial_until_seconds = number_or(normalized.back(), "owned_end_seconds", 0.0);
        diag_trace::trace_event(
            "audio_engine", "cloud_live.partial_delivered",
            {{"segment_number", index + 1}, {"segment_count", segments.size()}, {"code", error_code_of(second)}});
        break;
      }
    }
    // Must come before the next line, which moves the payload away. Both lists grow together, so
    // equal indexes belong to the same segment.
    normalized.push_back(segments_ns::normalize_audio_segment_result(payload, segment));
    provider_payloads.push_back(std::move(payload));
  }

  // Reached only when the plan held no segments, since a failure without any result has already
  // been thrown.
  if (provider_payloads.empty()) {
    return {{{"text", ""}, {"segments", Json::array()}}, QString(), QString(), QString(), false};
  }
  // Tests the size of the plan, not the number of results. With two planned segments and one
  // result the merge below still runs, so that partial_until_seconds is recorded.
  if (segments.size() == 1) {
    const Json& payload = provider_payloads.front();
    QString source_language = json::string_or(payload, "source_language");
    if (source_language.isEmpty()) source_language = transcription_payload::extract_transcription_language(payload);
    const bool translated = translation_active && flag(payload, "translated_to_target");
    const QString source_text =
        translated ? transcription_cleanup::clean_transcription_text(json::member(payload, "original_text"))
                   : QString();
    return {payload, _extract_transcription_text(payload), lower_trimmed(source_language), source_text, translated};
  }

  Json merged = segments_ns::merge_audio_segment_results(normalized, duration);
  // The spoken language: by majority over the segments, the earliest on a tie.
  std::vector<QString> languages;
  for (const Json& payload : provider_payloads) {
    QString language = json::string_or(payload, "source_language");
    // The language field serves as a substitute only for an untranslated segment. A translated one
    // without source_language casts no vote.
    if (language.isEmpty() && !flag(payload, "translated_to_target")) language = json::string_or(payload, "language");
    language = lower_trimmed(language);
    if (!language.isEmpty() && language != QLatin1String("auto")) languages.push_back(language);
  }
  QString source_language;
  std::map<QString, int> counts;
  int best = 0;
  for (const QString& language : languages) ++counts[language];
  // Walks in segment order and replaces the winner only on a strictly higher count. For de, en,
  // en, de both count 2 and de stays, being first; for de, en, en the winner is en.
  for (const QString& language : languages) {
    if (counts[language] > best) {
      best = counts[language];
      source_language = language;
    }
  }
  bool all_translated = translation_active && !provider_payloads.empty();
  QStringList source_parts;
  for (const Json& payload : provider_payloads) {
    const bool translated = flag(payload, "translated_to_target");
    all_translated = all_translated && translated;
    // Takes the spoken words of each segment: original_text where it was translated, text
    // otherwise. The joined text is thus in the source language even when only some segments were
    // translated.
    source_parts << json::string_or(payload, translated ? "original_text" : "text");
  }
  const QString source_text = _join_live_text_parts(source_parts);
  if (translation_active && !all_translated) {
    // The translation is dropped; each segment keeps its spoken timing: its
    // original segments where it was translated, its segments otherwise.
    Json spoken = Json::array();
    for (const Json& result : normalized) {
      Json copy = result;
      if (copy.contains("original_segments")) copy["segments"] = copy["original_segments"];
      if (copy.contains("original_text")) copy["text"] = copy["original_text"];
      // The originals have taken the place of the translated fields, so the copies reach the
      // second merge as plain untranslated results.
      copy.erase("original_segments");
      copy.erase("original_text");
      spoken.push_back(std::move(copy));
    }
    merged["text"] = source_text;
    merged["language"] = source_language;
    // Only the segments of this second merge are taken. The other fields of the first merge stay,
    // apart from the text and language replaced above.
    merged["segments"] = json::member(segments_ns::merge_audio_segment_results(spoken, duration), "segments");
  }
  // The last payload holds the most recent quota, so it is taken alone and not summed. Anything
  // but an object becomes an empty one.
  const Json quota = json::member(provider_payloads.back(), "_quota");
  merged["_quota"] = quota.is_object() ? quota : Json::object();
  QString translation_error;
  // Keeps the first error that is not empty; if no segment reports one, the field is an empty
  // string.
  for (const Json& payload : provider_payloads) {
    translation_error = json::string_or(payload, "translation_error");
    if (!translation_error.isEmpty()) break;
  }
  merged["translation_error"] = translation_error;
  // Present only after a segment failed twice, so its absence means that every planned segment was
  // recognised.
  if (partial_until_seconds) merged["partial_until_seconds"] = *partial_until_seconds;
  // The separate source text is filled only when every delivered segment was translated. In a
  // mixed result the main text already is the source text.
  return {merged, _extract_transcription_text(merged),
          source_language.isEmpty() ? transcription_payload::extract_transcription_language(merged) : source_language,
          all_translated ? source_text : QString(), all_translated};
}

}  // namespace pv
