// AudioFileController: segment recognition with retry and checkpoints.
#include <QFileInfo>
#include <cmath>

#include "core/common/loose_value.h"
#include "core/engine/audio_engine_inference.h"
#include "core/jobs/audio_file_controller.h"
#include "core/jobs/audio_file_controller_detail.h"
#include "core/media/audio_file_segments.h"

namespace pv {

using audio_file_controller::detail::trace;
using namespace audio_file_controller;
namespace segments = audio_file_segments;

namespace {

const QStringList TIMEOUT_MARKERS = {"timed out", "timeout", "read timed out", "readtimeout", "connecttimeout"};
const QStringList LOCAL_RETRY_CODES = {"local_transcription_connect_timeout", "local_transcription_connection_failed"};

int rounded_share(int completed, int total) {
  return static_cast<int>(std::nearbyint(static_cast<double>(completed) / total * 100.0));
}

// Ends the segment plan's life with the request, whatever happens.
struct PlanCleanup {
  AudioFileController& controller;
  std::int64_t request_id;
  Json plan;
  std::function<void(std::int64_t)> forget_segment_progress;
  ~PlanCleanup() {
    forget_segment_progress(request_id);
    segments::cleanup_audio_segment_plan(plan);
  }
};

}  // namespace

bool audio_file_controller::_is_timeout_error(const std::exception* exc) {
  const QString lowered = exc ? QString::fromUtf8(exc->what()).trimmed().toLower() : QString();
  return std::any_of(TIMEOUT_MARKERS.begin(), TIMEOUT_MARKERS.end(),
                     [&](const QString& marker) { return lowered.contains(marker); });
}

Json audio_file_controller::default_segment_plan(const QString& prepared_path, bool remote, const QString& provider) {
  if (remote && provider == QStringLiteral("byok_openai")) {
    return segments::build_size_bounded_audio_segment_plan(
        prepared_path, MAX_OPENAI_AUDIO_BYTES, [](const QString& path) { return QFileInfo(path).size(); }, 0.0);
  }
  if (remote) {
    return segments::build_audio_segment_plan(prepared_path, CLOUD_SEGMENT_SECONDS,
                                              segments::AUDIO_FILE_SEGMENT_OVERLAP_SECONDS);
  }
  return segments::build_audio_segment_plan(prepared_path, segments::AUDIO_FILE_SEGMENT_SECONDS);
}

Json AudioFileController::_segment_checkpoint(std::int64_t request_id) {
  const QString job_id = _request_job_id(request_id);
  if (!_deps.job_repository || job_id.isEmpty()) return Json::object();
  try {
    const Json job = _deps.job_repository->get(job_id);
    const Json checkpoint = job.value("checkpoint", Json::object());
    return checkpoint.is_object() ? checkpoint : Json::object();
  } catch (const AudioFileJobNotFoundError&) {
    return Json::object();
  } catch (const AudioFileJobRequestError&) {
    return Json::object();
  }
}

void AudioFileController::_save_segment_checkpoint(std::int64_t request_id, const Json& plan, const Json& completed) {
  const QString job_id = _request_job_id(request_id);
  if (!_deps.job_repository || job_id.isEmpty()) return;
  try {
    // Only the newest result is written; the ones before it are stored already.
    Json head = segments::build_audio_segment_checkpoint(plan, Json::array({completed.back()}));
    const Json entry = std::move(head["completed"][0]);
    _deps.job_repository->save_checkpoint_entry(job_id, head, static_cast<std::int64_t>(completed.size()) - 1, entry);
  } catch (const std::exception& e) {
    if (_is_audio_file_request_cancelled(request_id, QStringLiteral("checkpoint"))) throw _AudioFileJobCancelled();
    throw _AudioFileCheckpointError(e.what(), std::current_exception());
  }
}

void AudioFileController::_wait_for_live_inference_priority(std::int64_t request_id, const QString& phase) {
  if (!_deps.audio_engine) return;
  bool first = true;
  while (_deps.audio_engine->live_inference_priority_active()) {
    if (_is_audio_file_request_cancelled(request_id, phase)) throw _AudioFileJobCancelled();
    if (first) {
      trace("audio_file.yielding_to_live_transcription",
            {{"request_id", request_id}, {"phase", phase.isEmpty() ? QStringLiteral("between_segments") : phase}});
      first = false;
    }
    _sleep(LIVE_PRIORITY_POLL_SECONDS);
  }
}

Json AudioFileController::_transcribe_prepared_audio_file(std::int64_t request_id,
                                                          const audio_file_support::PreparedAudio& prepared) {
  PlanCleanup cleanup{*this, request_id, Json(nullptr), [this](std::int64_t id) {
                        std::lock_guard lock(_request_lock);
                        _request_segment_progress.erase(id);
                      }};
  const bool remote = _deps.audio_engine && _deps.audio_engine->uses_remote_transcription();
  const AppSettings settings = _settings();
  const QString provider = settings.model_source;
  cleanup.plan = _deps.build_segment_plan(prepared.prepared_path, remote, provider);
  Json& plan = cleanup.plan;
  const QString model_id = provider == QStringLiteral("byok_openai") ? settings.openai_transcription_model
                           : provider == QStringLiteral("local")     ? settings.transcription_model
                                                                     : QString();
  plan["transcription_context"] = Json{{"provider", provider}, {"model_id", model_id}};
  const Json plan_segments = plan.value("segments", Json::array());

  Json completed = Json::array();
  const Json checkpoint = _segment_checkpoint(request_id);
  if (segments::checkpoint_matches_plan(checkpoint, plan)) {
    for (const Json& entry : checkpoint["completed"]) completed.push_back(entry);
  }
  const int total = std::max(1, static_cast<int>(plan_segments.size()));
  _set_request_segment_progress(request_id, static_cast<int>(completed.size()), total);
  _publish_audio_file_progress(request_id, QStringLiteral("transcribe"),
                               rounded_share(static_cast<int>(completed.size()), total));
  trace("audio_file.whisper_started", {{"request_id", request_id},
                                       {"provider", _settings().model_source},
                                       {"segment_count", total},
                                       {"resumed_segment_count", completed.size()}});

  std::optional<double> partial_until;
  std::exception_ptr partial_failure;
  for (int i = 0; i < static_cast<int>(plan_segments.size()); ++i) {
    if (i < static_cast<int>(completed.size())) continue;
    const Json& segment = plan_segments[i];
    const std::optional<Json> answer =
        _recognise_segment(request_id, segment, i, total, remote, completed, partial_failure);
    if (!answer) {
      const Json& last = completed.back();
      partial_until = loose_value::seconds_reading(last.value("owned_end_seconds", Json(0.0)));
      break;
    }
    completed.push_back(segments::normalize_audio_segment_result(*answer, segment));
    _save_segment_checkpoint(request_id, plan, completed);
    _set_request_segment_progress(request_id, static_cast<int>(completed.size()), total);
    _publish_audio_file_progress(request_id, QStringLiteral("transcribe"),
                                 rounded_share(static_cast<int>(completed.size()), total));
  }
  Json merged = segments::merge_audio_segment_results(completed, plan.value("duration_seconds", Json(0.0)));
  if (partial_until) {
    merged["partial_until_seconds"] = *partial_until;
    // The user learns why the transcript stops where it does.
    audio_engine_inference::with_exception(partial_failure, [&](const std::exception* failure) {
      const auto [code, text] = _public_audio_file_error(failure, QStringLiteral("worker"));
      merged["partial_error_code"] = code;
      merged["partial_error"] = text;
    });
  }
  return merged;
}

std::optional<Json> AudioFileController::_recognise_segment(std::int64_t request_id, const Json& segment, int position,
                                                            int total, bool remote, const Json& completed,
                                                            std::exception_ptr& partial_failure) {
  const int n = position + 1;
  const QString phase = QStringLiteral("before_segment_%1").arg(n);
  const QString retry_phase = phase + QStringLiteral("_retry");
  const QString path = QString::fromStdString(segment.value("path", std::string()));
  const std::optional<double> timeout = remote ? std::optional<double>(DEFAULT_REQUEST_TIMEOUT_SECONDS) : std::nullopt;
  const auto attempt = [&]() -> Json { return _deps.audio_engine->transcribe_audio_file(path, timeout); };
  // A failure that stops the request for good; shutdown turns it into a
  // quiet stop so that nothing is published.
  const auto give_up = [&](const std::exception& failure, std::exception_ptr held) -> std::optional<Json> {
    if (_job_stop.load()) throw _AudioFileJobCancelled();
    throw _AudioFileSegmentTranscriptionError(_is_timeout_error(&failure), QString::fromUtf8(failure.what()),
                                              audio_engine_inference::error_code_of(held), held);
  };
  if (!_deps.audio_engine) throw Error("transcription_engine_unavailable", "local whisper server unavailable");

  while (true) {
    _wait_for_live_inference_priority(request_id, phase);
    if (_is_audio_file_request_cancelled(request_id, phase)) throw _AudioFileJobCancelled();
    _set_request_segment_progress(request_id, position, total);
    std::exception_ptr first_failure;
    try {
      return attempt();
    } catch (const AudioFileTranscriptionPreempted&) {
      continue;
    } catch (const std::exception&) {
      first_failure = std::current_exception();
    }
    try {
      std::rethrow_exception(first_failure);
    } catch (const std::exception& f) {
      const auto* local = dynamic_cast<const LocalWhisperInferenceError*>(&f);
      const Json diagnostics = local ? audio_engine_inference::recovery_diagnostics(*local) : Json::object();
      const QString code = audio_engine_inference::error_code_of(first_failure);
      const bool locally_retryable = local && (LOCAL_RETRY_CODES.contains(code) ||
                                               audio_engine_inference::local_timeout_after_suspend(code, diagnostics));
      if (!remote && !locally_retryable) return give_up(f, first_failure);
      if (_is_audio_file_request_cancelled(request_id, retry_phase)) throw _AudioFileJobCancelled();
      if (!remote && diagnostics.value("recovery_ready", Json(false)) != Json(true)) return give_up(f, first_failure);
      trace("audio_file.segment_retry_started",
            {{"request_id", request_id}, {"segment_number", n}, {"segment_count", total}, {"code", code}});
      if (remote) {
        const bool waited = segments::_wait_before_retry(
            [&] { return _is_audio_file_request_cancelled(request_id, retry_phase); }, _clock(), _deps.sleep);
        if (!waited) throw _AudioFileJobCancelled();
      }
    }
    _wait_for_live_inference_priority(request_id, retry_phase);
    try {
      return attempt();
    } catch (const AudioFileTranscriptionPreempted&) {
      continue;
    } catch (const std::exception& g) {
      const std::exception_ptr held = std::current_exception();
      if (remote && !completed.empty() && !_job_stop.load()) {
        trace("audio_file.partial_delivered", {{"request_id", request_id},
                                               {"segment_number", n},
                                               {"segment_count", total},
                                               {"code", audio_engine_inference::error_code_of(held)}});
        partial_failure = std::make_exception_ptr(_AudioFileSegmentTranscriptionError(
            _is_timeout_error(&g), QString::fromUtf8(g.what()), audio_engine_inference::error_code_of(held), held));
        return std::nullopt;
      }
      return give_up(g, held);
    }
  }
}

}  // namespace pv
