// Live capture transcription: one finished capture from its WAV to exactly
// one outcome (delivered, unprocessed, local failure, or silence while the
// worker stops), and the fate of its WAV.
#include <QFile>
#include <chrono>
#include <cmath>

#include "core/cloud/cloud_transcription_service.h"
#include "core/cloud/openai_byok_service.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/desktop_incidents.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/glossary/glossary_corrections.h"
#include "core/history/history_media.h"
#include "core/transcript/transcription_cleanup.h"
#include "core/transcript/transcription_payload.h"

namespace pv {
namespace {

using audio_engine_inference::_is_meaningful_transcript;

// Seconds since the clock's epoch as a double, so that start points can be kept and subtracted as
// plain numbers.
double wall_seconds(const Clock& clock) {
  return std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count();
}

// since must come from wall_seconds of the same clock. The cast cuts off the fraction, so 1.5 ms
// becomes 1.
long long elapsed_ms(const Clock& clock, double since) {
  return static_cast<long long>((wall_seconds(clock) - since) * 1000.0);
}

}  // namespace

QString AudioEngine::transcribe(const LiveCapture& capture, std::int64_t capture_session_id,
                                const std::optional<GlossarySnapshot>& glossary_snapshot, bool translation_allowed,
                                std::shared_ptr<LiveCaptureHandoff> handoff) {
  // A capture transcribed outside the worker still gets its own once-guard.
  if (!handoff) handoff = std::make_shared<LiveCaptureHandoff>();
  // The lambda works on a plain reference to the hand-off; the shared pointer held by this call
  // keeps it alive meanwhile.
  return desktop_incidents::correlated_action(
      "transcription", "capture_session_id", {{"capture_session_id", capture_session_id}}, [&] {
        return _transcribe_capture(capture, capture_session_id, glossary_snapshot, translation_allowed, *handoff);
      });
}

// Runs the steps in the road lambda and then one clean-up that each exit passes through. An early
// return inside road therefore only chooses the outcome; closing the encoder, deleting files and
// settling the hand-off must stay behind it. An empty result means that no text was delivered:
// silence, failure, an abandoned capture or a stop.
QString AudioEngine::_transcribe_capture(const LiveCapture& capture, std::int64_t session_id,
                                         const std::optional<GlossarySnapshot>& glossary_snapshot,
                                         bool translation_allowed, LiveCaptureHandoff& handoff) {
  LiveCapture copy = capture;
  // An empty path stands for no usable capture file: road then reports an empty result, and the
  // clean-up neither hands off nor deletes anything.
  const QString wav_path = history_media::managed_live_capture_path(copy.wav_path);
  const std::shared_ptr<LiveCaptureEncoder> cloud_encoder = copy.cloud_encoder;
  // Has three states. Unset means no speech-only cut was made and the whole WAV is used; an empty
  // path means the cut yielded no file, so no remote request is sent; any other path is a
  // temporary file that replaces the WAV in the request and is removed at the end.
  std::optional<QString> speech_path;
  // Turned on once the history payload has been emitted with the WAV's path. While it is false,
  // the clean-up deletes the WAV.
  bool keep_capture_audio = false;

  // The source is settled once here, so that the request, the traces and the choice of failure
  // handling below agree even if the setting changes during inference.
  const bool remote_mode = uses_remote_transcription();
  const QString mode = remote_mode ? model_source() : QStringLiteral("local");
  diag_trace::trace_event("audio_engine", "transcribe.started", {{"session_id", session_id}, {"mode", mode}});

  // Steps of the road; ordinary failures are turned into an outcome here,
  // failures of that handling leave after the clean-up below.
  auto road = [&]() -> QString {
    try {
      // A stop returns without emitting any outcome. The clean-up sees the same stop and turns the
      // capture into a recovery job, unless one is already named.
      if (_live_transcription_stopping()) return {};
      const double t0 = wall_seconds(*_inference_clock);
      if (wav_path.isEmpty()) {
        diag_trace::trace_event("audio_engine", "transcribe.skipped.missing_capture_file",
                                {{"session_id", session_id}});
        _emit_live_transcription_result(session_id, QString());
        return {};
      }
      // Such a capture is preserved before any inference slot is taken. The null first argument
      // tells that no error led here, unlike the call in the catch block.
      if (copy.local_model_requirement) {
        _preserve_local_capture(nullptr, copy, session_id, glossary_snapshot, translation_allowed, &handoff);
        return {};
      }
      // A negative duration is treated as 0; the value also feeds the sample count and the history
      // payload.
      const double capture_duration = std::max(0.0, copy.duration_seconds);
      const QString source = copy.source.isEmpty() ? QStringLiteral("ptt") : copy.source;
      // System audio is never cut by voice detection, whatever the setting says. A capture without
      // a source counts as "ptt" and does follow the setting.
      const bool vad = vad_enabled.load() && source != QLatin1String("system_audio");
      silero_vad::SpeechSpans speech_spans;
      // The cloud road cuts the audio here, before the request. The local road leaves the WAV
      // whole and hands the vad flag on with its request.
      if (uses_cloud_transcription() && vad)
        std::tie(speech_path, speech_spans) = _cloud_speech_only_capture(wav_path, session_id);
      std::optional<Json> opus_plan;
      // The encoder's result is used only when the whole capture is sent, because it would not
      // match a speech-only file. The duration is turned into a sample count at 16000 per second:
      // 2.5 s gives 40000.
      if (cloud_encoder && uses_cloud_transcription() && !speech_path) {
        opus_plan = cloud_encoder->finish(static_cast<std::int64_t>(std::nearbyint(capture_duration * 16000.0)));
      }

      QString raw_text;
      QString detected_language;
      QString cloud_original_text;
      Json response_payload = Json::object();
      bool cloud_translated_to_target = false;
      // Needs both the user's setting and the permission of this capture; either one alone leaves
      // the remote request untranslated.
      const bool translation_active = translation_enabled.load() && translation_allowed;
      const QString response_format = _select_live_response_format(translation_allowed);
      diag_trace::trace_event(
          "audio_engine", "inference.response_format",
          {{"mode", "live"}, {"response_format", response_format}, {"translation_enabled", translation_active}});

      const QString inference_mode = remote_mode ? QStringLiteral("cloud_live") : QStringLiteral("live");
      // From here until the release the slot is held. Nothing in the inner try block returns, so
      // the slot is given back exactly once: in the catch block on failure, or right after it on
      // success. A return added inside would leave it taken.
      const double slot_started = _acquire_inference_slot(inference_mode, response_format);
      try {
        const QString prompt_text = _build_runtime_prompt(glossary_snapshot);
        // When the speech-only path is set but empty, neither branch runs. raw_text then stays
        // empty and the capture ends below as "no_result" without a request.
        if (remote_mode && (!speech_path || !speech_path->isEmpty())) {
          const bool speech_only = speech_path && !speech_path->isEmpty();
          RemoteRecognition remote = _request_remote_live_capture_path(speech_only ? *speech_path : wav_path,
                                                                       response_format, translation_active, opus_plan);
          response_payload = std::move(remote.payload);
          raw_text = remote.text;
          detected_language = remote.source_language;
          cloud_original_text = remote.source_text;
          cloud_translated_to_target = remote.translated;
          _emit_cloud_quota(response_payload);
          // Times in the reply count from the start of the speech-only file. They are mapped back
          // to the full recording here, before segments are extracted, since history refers to the
          // full WAV.
          if (speech_only) response_payload = silero_vad::restore_source_timestamps(response_payload, speech_spans);
        } else if (!remote_mode) {
          LocalRecognition local =
              _request_local_live_capture_path(wav_path, prompt_text, response_format, session_id, vad);
          response_payload = std::move(local.payload);
          raw_text = local.text;
          detected_language = local.language;
        }
      } catch (...) {
        // Gives the slot back before the error reaches the outer handler, which may go on to
        // preserve the capture.
        _release_inference_slot(inference_mode, slot_started, response_format);
        throw;
      }
      _release_inference_slot(inference_mode, slot_started, response_format);
      // Inference can take long, so the stop is checked again before any result is reported.
      if (_live_transcription_stopping()) return {};

      const bool meaningful = _is_meaningful_transcript(raw_text);
      diag_trace::trace_event("audio_engine", "transcribe.inference_completed",
                              {{"session_id", session_id},
                               {"duration_ms", elapsed_ms(*_inference_clock, t0)},
                               {"text_length", text_utils::code_point_count(raw_text)},
                               {"meaningful", meaningful},
                               {"source_language", detected_language},
                               {"translation_enabled", translation_active},
                               {"translation_target_language", translation_target_language.get()}});
      // Text without a letter or digit counts as no result, not as an error, hence the null
      // exception.
      if (!meaningful) {
        _finish_unprocessed_live_capture(copy, session_id, mode, QStringLiteral("no_result"), nullptr, &handoff);
        return {};
      }

      // The spoken text and segments, before any correction or translation.
      QString original_text = raw_text;
      Json original_segments;
      QString segments_text;
      // With a cloud translation raw_text is already the translated text, so the spoken text has
      // to come from the reply's own original fields. If "original_text" is missing or empty, the
      // source text returned with the request is used.
      if (cloud_translated_to_target) {
        const QString provider_original = json::string_or(response_payload, "original_text");
        original_text = transcription_cleanup::clean_transcription_text(
            provider_original.isEmpty() ? cloud_original_text : provider_original);
        // The original segments and words sit under separate keys and are renamed to the plain
        // ones that the extractor is given. The payload's own segments hold the translation and
        // are read further down.
        original_segments = transcription_payload::extract_transcription_segments(
            {{"segments", json::member(response_payload, "original_segments")},
             {"words", json::member(response_payload, "original_words")}});
        // Keeps the translated text as it came, before glossary corrections. In the other cases
        // segments_text stays empty.
        segments_text = raw_text;
      } else {
        original_segments = transcription_payload::extract_transcription_segments(response_payload);
      }

      // Changes raw_text only; original_text was copied above and keeps the uncorrected words. It
      // runs before the local translation, so the translator receives the corrected text.
      if (glossary_snapshot) {
        raw_text = glossary::apply_glossary_corrections(raw_text, glossary_snapshot->entries());
        diag_trace::trace_event(
            "audio_engine", "glossary.applied",
            {{"session_id", session_id},
             {"glossary_id",
              glossary_snapshot->project_id().isEmpty() ? QStringLiteral("general") : glossary_snapshot->project_id()},
             {"glossary_revision", glossary_snapshot->revision()},
             {"entry_count", glossary_snapshot->entries().size()}});
      }

      bool translated_to_target = cloud_translated_to_target;
      // The empty target makes translate_text_with_diagnostics use the configured language. On
      // failure it returns the source text with a fallback mark, so the capture is still
      // delivered, just untranslated.
      if (uses_local_translation(translation_allowed)) {
        const TranslationBatchResult result = translate_text_with_diagnostics(raw_text, detected_language, QString(),
                                                                              QStringLiteral("recording"), session_id);
        if (!result.texts.isEmpty()) raw_text = result.texts.front();
        const auto& fallback = result.fallback_indexes;
        // One text was sent, so index 0 in the fallback list means it came back untranslated. A
        // list of {0} gives false; an empty list with meaningful text gives true.
        translated_to_target =
            _is_meaningful_transcript(raw_text) && std::find(fallback.begin(), fallback.end(), 0) == fallback.end();
        // Told before the text, so the bubble says why it is untranslated.
        if (!result.fallback_code.isEmpty() && !_live_transcription_stopping())
          emit assistant_fallback(session_id, Json{{"code", result.fallback_code}, {"kind", "translation"}});
      }
      // Translation can take long too, so a stop that came meanwhile still ends the capture
      // without an outcome.
      if (_live_transcription_stopping()) return {};

      // The callback is optional; the first operand keeps an empty function from being called.
      const bool abandoned = is_live_capture_delivery_abandoned && is_live_capture_delivery_abandoned(session_id);
      // The meaningful test is repeated because corrections or translation may have changed the
      // text. If both conditions hold, "transcription_abandoned" takes precedence over
      // "no_result".
      if (abandoned || !_is_meaningful_transcript(raw_text)) {
        const QString code = abandoned ? QStringLiteral("transcription_abandoned") : QStringLiteral("no_result");
        _finish_unprocessed_live_capture(copy, session_id, mode, code, nullptr, &handoff);
        return {};
      }

      // Delivery.
      const GlossarySnapshot in_force = glossary_snapshot.value_or(GlossarySnapshot::empty());
      const Json partial_until = json::member(response_payload, "partial_until_seconds");
      // A non-null value marks a result that covers only part of the recording. The text is still
      // delivered, and the capture is preserved as failed as well.
      if (!partial_until.is_null()) _preserve_failed_live_capture(copy, session_id, &handoff);
      const QString target = translation_target_language.get();
      Json segments;
      // Cloud translation: the reply's segments are already in the target language. Local
      // translation: only the whole text was translated, so an empty list is stored instead of
      // segments in the wrong language. No translation: the original segments serve as they are.
      if (cloud_translated_to_target) {
        segments = transcription_payload::extract_transcription_segments(response_payload);
      } else {
        segments = translated_to_target ? Json::array() : original_segments;
      }
      const QString translation_error = json::string_or(response_payload, "translation_error");
      // language names the language of the delivered text, source_language that of the speech. For
      // German speech translated to English they differ; untranslated, both hold the detected
      // language and the target is empty.
      const Json history_payload = {{"_history_audio_path", wav_path},
                                    {"duration_seconds", capture_duration},
                                    {"language", translated_to_target ? target : detected_language},
                                    {"source_language", detected_language},
                                    {"translation_target_language", translated_to_target ? target : QString()},
                                    {"translated_to_target", translated_to_target},
                                    {"translation_error", translation_error},
                                    {"original_text", original_text},
                                    {"original_segments", original_segments},
                                    {"segments", segments},
                                    {"segments_text", segments_text},
                                    {"partial_until_seconds", partial_until},
                                    {"glossary_id", in_force.project_id()},
                                    {"glossary_name", in_force.profile_name()}};
      // The decision to deliver and the hand-off guard are one step, so a
      // stopping thread never also saves a delivered capture.
      bool deliver = false;
      {
        // The clean-up takes the same lock, and so must any other thread that decides the
        // capture's fate. Checking for a stop and setting worker_settled under it leaves no gap in
        // which both sides act.
        std::lock_guard guard(handoff.lock);
        if (!_live_transcription_stopping()) {
          if (_live_delivery_deciding) _live_delivery_deciding(session_id);
          deliver = true;
          handoff.worker_settled = true;
        }
      }
      if (deliver) {
        // Emitted after the lock is released, so directly connected receivers do not run while
        // handoff.lock is held. The history payload goes out before the result text.
        emit live_history_payload_ready(session_id, history_payload);
        // The payload carries the WAV's path, so from here on the clean-up must leave the file in
        // place.
        keep_capture_audio = true;
      }
      _emit_live_transcription_result(session_id, raw_text);
      diag_trace::trace_event("audio_engine", "transcribe.completed",
                              {{"session_id", session_id},
                               {"mode", mode},
                               {"meaningful", true},
                               {"duration_ms", elapsed_ms(*_inference_clock, t0)}});
      return raw_text;
    } catch (...) {
      // Kept as a pointer because the error is passed on after further try and catch blocks have
      // run.
      const std::exception_ptr error = std::current_exception();
      if (_live_transcription_stopping()) return {};
      // A local failure keeps the capture together with its glossary and translation permission.
      // Remote failures continue below and end as an unprocessed capture with an error code.
      if (mode == QLatin1String("local")) {
        _preserve_local_capture(error, copy, session_id, glossary_snapshot, translation_allowed, &handoff);
        return {};
      }
      // The code depends on the mode at first and is replaced by the service's own code if the
      // error carries one. With mode "cloud", a plain std::runtime_error keeps
      // "cloud_transcription_failed".
      QString code = mode == QLatin1String("cloud") ? QStringLiteral("cloud_transcription_failed")
                                                    : QStringLiteral("transcription_failed");
      try {
        std::rethrow_exception(error);
      } catch (const CloudTranscriptionError& e) {
        code = QString::fromStdString(e.code());
      } catch (const OpenAIByokError& e) {
        code = QString::fromStdString(e.code());
      } catch (...) {
      }
      _finish_unprocessed_live_capture(copy, session_id, mode, code, error, &handoff);
      return {};
    }
  };

  QString result;
  // Holds an error thrown by the failure handling itself, so that the clean-up runs first and the
  // error is rethrown afterwards.
  std::exception_ptr escaped;
  try {
    result = road();
  } catch (...) {
    escaped = std::current_exception();
  }

  // Final clean-up, on every road.
  if (cloud_encoder) cloud_encoder->close();
  // Removes the temporary speech-only file; the capture's own WAV is dealt with separately under
  // the lock.
  if (speech_path && !speech_path->isEmpty()) QFile::remove(*speech_path);
  {
    // Settling, the job check, the hand-off and the deletion form one step under the lock, so
    // another holder sees the capture either before or after all of them.
    std::lock_guard guard(handoff.lock);
    handoff.worker_settled = true;
    // A job may have been named by the capture as it arrived or, during this run, through the
    // hand-off. Either one prevents a second job for the same recording.
    const bool job_named = !capture.recovery_job_id.isEmpty() || !handoff.recovery_job_id.isEmpty();
    // A capture cut short by a stop of the worker is kept as a job.
    if (!wav_path.isEmpty() && !keep_capture_audio && _live_transcription_stopping() && !job_named)
      _hand_off_capture_locked(copy, session_id, handoff);
    // Must stay after the hand-off, which may still need the WAV.
    if (!wav_path.isEmpty() && !keep_capture_audio) history_media::delete_live_capture_wav(wav_path);
  }
  if (escaped) std::rethrow_exception(escaped);
  return result;
}

}  // namespace pv
