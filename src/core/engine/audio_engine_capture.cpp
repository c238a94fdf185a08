// Capture side of AudioEngine: recording control, device queries, the
// engine thread's request loop and the end of every capture (hand-off,
// recovery, clean-up). Inputs and device resolution are in
// audio_engine_capture_devices.cpp.
#include <QtEndian>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/cloud/cloud_live_encoder.h"
#include "core/common/disk_space.h"
#include "core/common/text_utils.h"
#include "core/common/thread_name.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/history/history_media.h"
#include "platform/idle_resources.h"

namespace pv {
namespace {

using namespace audio_engine_capture;
namespace runtime = audio_backend_runtime;

constexpr auto REQUEST_WAIT = std::chrono::milliseconds(100);
// How long after the engine's start, with no capture asked for, the capture
// thread opens the sound server's connection and the audio library, so that
// the first press costs what a later one does.
constexpr auto CAPTURE_PREPARE_DELAY = std::chrono::milliseconds(1000);
const QString SYSTEM_AUDIO = QStringLiteral("system_audio");

void trace(std::string_view event, const Json& payload = Json::object(), const std::exception* error = nullptr) {
  diag_trace::trace_event("audio_engine", event, payload, error);
}

// The broker's live Ogg Opus encoder as the capture loop sees it.
class BrokerLiveEncoder final : public LiveCaptureEncoder {
 public:
  explicit BrokerLiveEncoder(const QString& wav_path) : _encoder(wav_path) {}
  void feed(const QByteArray& pcm) override { _encoder.feed(pcm); }
  void end_input() override { _encoder.end_input(); }
  std::optional<Json> finish(std::int64_t expected_frames) override { return _encoder.finish(expected_frames); }
  void close() override { _encoder.close(); }

 private:
  CloudLiveEncoder _encoder;
};

// Traces with the error behind error attached, when there is one.
void trace_with(std::string_view event, const Json& payload, const std::exception_ptr& error) {
  if (!error) return trace(event, payload);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    trace(event, payload, &e);
  } catch (...) {
    trace(event, payload);
  }
}

// "micro" for an empty source; trimmed and lower-cased otherwise.
QString normalized_source(const QString& source) {
  return text_utils::lower(text_utils::trimmed(source.isEmpty() ? QStringLiteral("micro") : source));
}

// Opens what the first capture would open, short of a stream: the sound
// server's connection and the audio library.
void prepare_capture_backends() {
  try {
    // A stalled server is left to the press, which tells the user; the
    // audio library's start would wait on it for good.
    if (_sound_server_stall()) {
      trace("capture.prepare_skipped", {{"reason", SOUND_SERVER_UNRESPONSIVE}});
      return;
    }
    _ensure_imports();
    // The sound libraries' start went deep into this thread's stack; it
    // waits for the press from here.
    idle_resources::release_unused_stack();
    trace("capture.prepared");
  } catch (const std::exception& e) {
    // The press meets the same failure and reports it.
    trace("capture.prepare_failed", Json::object(), &e);
  } catch (...) {
    trace("capture.prepare_failed");
  }
}

QString error_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Recording control (UI thread)

void AudioEngine::set_recording(bool val, std::int64_t session_id, const QString& source, bool translation_allowed,
                                std::optional<LocalModelRequirement> local_model_requirement) {
  std::optional<CaptureRequest> request;
  std::stop_source read_stop;
  {
    std::lock_guard guard(_recording_state_lock);
    if (val) {
      _capture_session_id = session_id;
      const QString requested = normalized_source(source);
      capture_source =
          requested == SYSTEM_AUDIO || requested == QLatin1String("meeting") ? SYSTEM_AUDIO : QStringLiteral("micro");
      if (requested == QLatin1String("meeting")) {
        auto next = std::make_shared<std::set<std::int64_t>>(*_meeting_capture_session_ids);
        next->insert(_capture_session_id);
        _meeting_capture_session_ids = std::move(next);
      }
      request =
          CaptureRequest{_capture_session_id, capture_source, translation_allowed && capture_source != SYSTEM_AUDIO,
                         std::move(local_model_requirement)};
      _pending_capture_session_ids.insert(_capture_session_id);
    }
    is_recording = val;
    read_stop = _capture_read_stop;
  }
  read_stop.request_stop();
  if (request) _capture_requests.put(std::move(*request));
  trace("recording.state_changed",
        {{"active", val}, {"session_id", session_id}, {"source", source.isEmpty() ? QStringLiteral("micro") : source}});
  _translation_preload_activity_changed();
}

void AudioEngine::abort_recording() {
  QString source;
  std::stop_source read_stop;
  {
    std::lock_guard guard(_recording_state_lock);
    const std::int64_t id = _capture_session_id;
    const bool live =
        _pending_capture_session_ids.contains(id) || _capture_request_in_progress_session_id == id || is_recording;
    if (id > 0 && live) _discarded_capture_session_ids.insert(id);
    is_recording = false;
    source = capture_source;
    read_stop = _capture_read_stop;
  }
  read_stop.request_stop();
  trace("recording.abort_requested", {{"source", source}});
  _translation_preload_activity_changed();
}

bool AudioEngine::recording_active() {
  std::lock_guard guard(_recording_state_lock);
  return is_recording;
}

bool AudioEngine::_capture_request_is_active(std::int64_t session_id) {
  std::lock_guard guard(_recording_state_lock);
  return is_recording && _capture_session_id == session_id;
}

bool AudioEngine::_consume_discard_flag(std::int64_t session_id) {
  std::lock_guard guard(_recording_state_lock);
  return _discarded_capture_session_ids.erase(session_id) > 0;
}

void AudioEngine::_finish_capture_request(std::int64_t session_id) {
  {
    std::lock_guard guard(_recording_state_lock);
    _pending_capture_session_ids.erase(session_id);
    if (_capture_request_in_progress_session_id == session_id) _capture_request_in_progress_session_id = 0;
    // A reused id must never turn a later dictation into a meeting.
    if (_meeting_capture_session_ids->contains(session_id)) {
      auto next = std::make_shared<std::set<std::int64_t>>(*_meeting_capture_session_ids);
      next->erase(session_id);
      _meeting_capture_session_ids = std::move(next);
    }
  }
  _translation_preload_activity_changed();
  emit capture_finished();
}

// ---------------------------------------------------------------------------
// Device queries (any thread)

bool AudioEngine::is_capture_backend_busy() {
  {
    std::lock_guard guard(_recording_state_lock);
    if (is_recording || _capture_request_in_progress_session_id > 0 || !_pending_capture_session_ids.empty())
      return true;
  }
  return _input_stream_open.load() || _loopback_open.load();
}

bool AudioEngine::request_audio_device_query(std::function<void()> callback) {
  if (!is_running.load()) return false;
  if (is_capture_backend_busy()) return false;
  _capture_requests.put(runtime::AudioDeviceQuery{std::move(callback)});
  return true;
}

// ---------------------------------------------------------------------------
// The engine thread

void AudioEngine::run() {
  thread_name::set_current_thread_name(QStringLiteral("ParlovanceAudioCapture"));
  auto backend_failed = [this](const std::exception* error) {
    is_running.store(false);
    diag_trace::trace_exception("audio_engine", "capture.backend.failed", "AUDIO_BACKEND_FAILED", error);
    emit error_occurred(QString::fromLatin1(AUDIO_BACKEND_UNAVAILABLE));
  };
  try {
    runtime::native_audio_runtime([this] { _run_capture_loop(); });
  } catch (const std::exception& e) {
    backend_failed(&e);
  } catch (...) {
    backend_failed(nullptr);
  }
}

void AudioEngine::_run_capture_loop() {
  auto close_inputs = [this] {
    try {
      _close_input_stream();
    } catch (...) {
    }
    _close_system_audio_loopback();
  };
  const auto started = std::chrono::steady_clock::now();
  bool prepared = false;  // or a capture opened them
  bool settled = true;    // since the last capture
  try {
    while (is_running.load()) {
      runtime::pump_windows_messages();
      std::optional<CaptureQueueItem> item = _capture_requests.get(REQUEST_WAIT);
      if (!item) {
        if (!std::exchange(settled, true)) {
          // A wait after a capture, its recording on its way: the blocks
          // this thread last freed and its deep frames are not kept until
          // the next.
          idle_resources::release_thread_cache();
          idle_resources::release_unused_stack();
        }
        if (!prepared && std::chrono::steady_clock::now() - started >= CAPTURE_PREPARE_DELAY) {
          prepared = true;
          prepare_capture_backends();
        }
        continue;
      }
      if (auto* query = std::get_if<runtime::AudioDeviceQuery>(&*item)) {
        if (query->run) query->run();
        continue;
      }
      prepared = true;
      settled = false;
      _serve_capture_request(std::get<CaptureRequest>(std::move(*item)));
    }
  } catch (...) {
    close_inputs();
    throw;
  }
  close_inputs();
}

void AudioEngine::_serve_capture_request(CaptureRequest request) {
  const std::int64_t session_id = request.capture_session_id;
  request.capture_source = normalized_source(request.capture_source);
  const QString source = request.capture_source;
  {
    std::lock_guard guard(_recording_state_lock);
    _capture_request_in_progress_session_id = session_id;
  }
  if (!_capture_request_is_active(session_id)) {
    const bool discard = _consume_discard_flag(session_id);
    trace("capture.skipped_before_start", {{"source", source}, {"session_id", session_id}, {"discard", discard}});
    emit text_recognized(session_id, QString());
    _finish_capture_request(session_id);
    return;
  }
  trace("capture.requested", {{"source", source}, {"session_id", session_id}});
  // The server's readiness is confirmed, or a dead one restarted, while the
  // user speaks, not after the release.
  if (_is_local_live_capture(request)) _check_server_at_press(session_id);

  bool opened = false;
  try {
    opened = _setup_audio_resilience(source);
  } catch (...) {
    // A failing audio library answers this request like any start failure;
    // the loop stays up for the next one.
    _capture_setup_failure = CaptureSetupFailure{QStringLiteral("backend_unavailable"), std::current_exception()};
    try {
      _close_input_stream();
    } catch (...) {
    }
    _close_system_audio_loopback();
  }
  if (!opened) return _fail_capture_start(session_id, source);
  _capture_setup_failure.reset();

  CaptureWork work;
  work.request = std::move(request);
  _close_system_audio_microphone();
  _system_audio_microphone_requested = false;

  std::exception_ptr failure;
  try {
    if (_capture_start(work)) {
      _capture_chunk_loop(work);
      _stop_and_hand_off(work);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  std::exception_ptr passed_on;
  if (failure) {
    try {
      _capture_runtime_failure(work, failure);
    } catch (...) {
      passed_on = std::current_exception();
    }
  }
  _capture_clean_up(work);
  if (passed_on) std::rethrow_exception(passed_on);
}

bool AudioEngine::_is_local_live_capture(const CaptureRequest& request) {
  // A capture that needs local models first is kept as a job, unsent.
  if (request.local_model_requirement || uses_remote_transcription()) return false;
  std::lock_guard guard(_recording_state_lock);
  return !_meeting_capture_session_ids->contains(request.capture_session_id);
}

void AudioEngine::_fail_capture_start(std::int64_t session_id, const QString& source) {
  const std::optional<CaptureSetupFailure> failure = std::exchange(_capture_setup_failure, std::nullopt);
  const QString reason = failure ? failure->reason : QStringLiteral("no_device");
  trace_with("capture.start_failed",
             {{"source", source}, {"session_id", session_id}, {"reason", reason}, {"code", "capture_" + reason}},
             failure ? failure->error : nullptr);
  {
    std::lock_guard guard(_recording_state_lock);
    if (_capture_session_id == session_id) is_recording = false;
  }
  _consume_discard_flag(session_id);
  // Text and error first; capture_finished is always the request's last signal.
  emit text_recognized(session_id, QString());
  const char* message = source == SYSTEM_AUDIO ? SYSTEM_AUDIO_UNAVAILABLE : MICROPHONE_INACCESSIBLE;
  if (reason == QLatin1String(SOUND_SERVER_UNRESPONSIVE)) message = SOUND_SYSTEM_UNRESPONSIVE;
  emit error_occurred(QString::fromLatin1(message));
  _finish_capture_request(session_id);
}

bool AudioEngine::_capture_start(CaptureWork& work) {
  const std::int64_t session_id = work.request.capture_session_id;
  const QString& source = work.request.capture_source;
  work.wav_path = history_media::create_live_capture_wav_path();
  work.writer = std::make_unique<WavWriter>(work.wav_path, MIC_CAPTURE_CHANNELS, 2, TARGET_SAMPLE_RATE);
  {
    std::lock_guard guard(_recording_state_lock);
    work.meeting_capture = _meeting_capture_session_ids->contains(session_id);
    // A stop from here on ends this capture's reads; one before it is seen
    // by the check below.
    _capture_read_stop = std::stop_source();
    work.read_stop = _capture_read_stop.get_token();
  }
  _meeting_capture_active = work.meeting_capture;
  if (model_source() == QLatin1String("cloud") && !work.meeting_capture) {
    try {
      work.cloud_encoder = live_encoder_factory ? live_encoder_factory(work.wav_path)
                                                : std::make_shared<BrokerLiveEncoder>(work.wav_path);
    } catch (const std::exception& e) {
      // The live worker encodes the WAV itself later.
      trace("capture.encoder_unavailable",
            {{"code", "capture_encoder_unavailable"}, {"phase", "encoder_start"}, {"backend", "ffmpeg"}}, &e);
    }
  }
  if (!_capture_request_is_active(session_id)) {
    trace("capture.cancelled", {{"source", source}, {"session_id", session_id}});
    emit text_recognized(session_id, QString());
    return false;
  }
  if (stream) stream->start();
  trace("capture.started", {{"source", source},
                            {"backend", loopback_recorder ? LOOPBACK_BACKEND : MICROPHONE_BACKEND},
                            {"session_id", session_id}});
  emit capture_ready(session_id);
  work.chunk_count = 0;
  return true;
}

void AudioEngine::_capture_chunk_loop(CaptureWork& work) {
  const std::int64_t session_id = work.request.capture_session_id;
  const QString& source = work.request.capture_source;
  const bool system_audio = source == SYSTEM_AUDIO;
  // False once the recording reached its size limit.
  auto take = [&](QByteArray chunk) {
    if (system_audio) chunk = _mix_system_audio_microphone(chunk);
    const std::int64_t written = _write_capture_chunk(*work.writer, chunk);
    if (written <= 0) return true;
    work.sample_count += written;
    ++work.chunk_count;
    if (work.cloud_encoder) work.cloud_encoder->feed(chunk);
    emit speech_detected(_acoustic_rms(chunk));
    if (work.sample_count * 2 < max_live_capture_pcm_bytes) return true;
    {
      std::lock_guard guard(_recording_state_lock);
      if (_capture_session_id == session_id) is_recording = false;
    }
    emit capture_limit_reached(session_id);
    return false;
  };
  while (_capture_request_is_active(session_id)) {
    runtime::pump_windows_messages();
    if (system_audio) _sync_system_audio_microphone();
    std::optional<QByteArray> chunk;
    try {
      chunk = system_audio && loopback_recorder ? _read_system_audio_chunk(work.read_stop)
                                                : _read_input_stream_chunk(source, session_id, work.read_stop);
    } catch (const AudioBackendError& e) {
      // The sound system went away: what came before is the recording.
      if (e.code() != INPUT_STREAM_LOST || work.sample_count == 0) throw;
      trace("capture.source_lost", {{"source", source}, {"session_id", session_id}, {"sample_count", work.sample_count}},
            &e);
      {
        std::lock_guard guard(_recording_state_lock);
        if (_capture_session_id == session_id) is_recording = false;
      }
      emit capture_source_lost(session_id);
      return;
    }
    if (!chunk || chunk->isEmpty()) continue;
    if (!take(std::move(*chunk))) return;
  }
  // Every frame that had arrived by the stop belongs to the recording; none
  // is waited for.
  if (!stream || (system_audio && loopback_recorder)) return;
  try {
    for (long left = stream->read_available(); left > 0;) {
      const int frames = static_cast<int>(std::min<long>(left, CAPTURE_CHUNK_FRAMES));
      InputChunk tail = stream->read(frames, std::chrono::milliseconds(0), work.read_stop);
      if (tail.data.isEmpty() || !take(std::move(tail.data))) break;
      left -= frames;
    }
  } catch (const AudioBackendError&) {
    // The recording ends here either way.
  }
}

std::int64_t AudioEngine::_write_capture_chunk(WavWriter& writer, const QByteArray& chunk) {
  if (chunk.isEmpty()) return 0;
  if (chunk.size() % 2 != 0) throw std::invalid_argument("Invalid PCM16 capture chunk.");
  writer.write_frames(chunk);
  return chunk.size() / 2;
}

double AudioEngine::_acoustic_rms(const QByteArray& chunk) {
  if (chunk.size() < 2) return 0.0;
  if (chunk.size() % 2 != 0) throw std::invalid_argument("Invalid PCM16 capture chunk.");
  const qsizetype count = chunk.size() / 2;
  const auto* data = reinterpret_cast<const uchar*>(chunk.constData());
  double mean = 0.0;
  for (qsizetype i = 0; i < count; ++i) mean += qFromLittleEndian<qint16>(data + 2 * i) / 32768.0;
  mean /= static_cast<double>(count);
  double squares = 0.0;
  for (qsizetype i = 0; i < count; ++i) {
    const double centred = qFromLittleEndian<qint16>(data + 2 * i) / 32768.0 - mean;
    squares += centred * centred;
  }
  return std::sqrt(squares / static_cast<double>(count));
}

// ---------------------------------------------------------------------------
// The end of an accepted capture

void AudioEngine::_stop_and_hand_off(CaptureWork& work) {
  const std::int64_t session_id = work.request.capture_session_id;
  const QString& source = work.request.capture_source;
  work.writer->close();
  work.writer.reset();
  if (work.cloud_encoder) work.cloud_encoder->end_input();
  const bool discard = _consume_discard_flag(session_id);
  trace("capture.stopped", {{"source", source},
                            {"session_id", session_id},
                            {"chunk_count", work.chunk_count},
                            {"sample_count", work.sample_count},
                            {"discard", discard}});
  if (discard) {
    if (_keep_captures_at_exit.load() && work.sample_count > 0 && !work.meeting_capture) {
      // The handler copies the file; this one goes with the capture.
      FailedLiveCapture capture{work.wav_path, source, QString()};
      const std::optional<bool> kept = _preserve_failed_live_capture(capture, session_id);
      trace("capture.kept_at_exit",
            {{"session_id", session_id}, {"kept", kept == true}, {"job_id", capture.recovery_job_id}});
    }
    emit text_recognized(session_id, QString());
  } else if (work.sample_count > 0 && work.meeting_capture) {
    work.capture_enqueued = true;
    emit meeting_capture_finished(session_id, work.wav_path);
  } else if (work.sample_count > 0) {
    const double seconds = static_cast<double>(work.sample_count) / static_cast<double>(TARGET_SAMPLE_RATE);
    emit live_transcription_duration(session_id, seconds);
    LiveCapture capture;
    capture.wav_path = work.wav_path;
    capture.duration_seconds = seconds;
    capture.chunk_count = work.chunk_count;
    capture.source = source;
    capture.cloud_encoder = work.cloud_encoder;
    capture.local_model_requirement = work.request.local_model_requirement;
    work.capture_enqueued =
        enqueue_live_transcription(std::move(capture), session_id, work.request.translation_allowed);
    if (!work.capture_enqueued) emit text_recognized(session_id, QString());
  } else {
    emit text_recognized(session_id, QString());
  }
  // The recording was whole and on its way before the inputs close: the text
  // does not wait for the sound library's stop, which a stalled sound server
  // holds. A failure to close no longer concerns the recording.
  try {
    _close_input_stream();
  } catch (const std::exception& e) {
    trace("capture.input_close_failed", {{"source", source}, {"session_id", session_id}}, &e);
  } catch (...) {
    trace("capture.input_close_failed", {{"source", source}, {"session_id", session_id}});
  }
  _close_system_audio_loopback();
}

void AudioEngine::_capture_runtime_failure(CaptureWork& work, std::exception_ptr error) {
  const std::int64_t session_id = work.request.capture_session_id;
  const QString& source = work.request.capture_source;
  {
    std::lock_guard guard(_recording_state_lock);
    if (_capture_session_id == session_id) is_recording = false;
  }
  try {
    _close_input_stream();
  } catch (...) {
  }
  _close_system_audio_loopback();
  bool discarded = _consume_discard_flag(session_id);
  // A recording cut short by a full disk cannot be kept either: the user is
  // told about the disk, not offered a recovery that cannot be written.
  const bool disk_full = disk_space::is_disk_full(error);
  std::optional<bool> saved;
  QString job_id;
  if (work.sample_count > 0 && !discarded && is_running.load() && !disk_full) {
    if (work.writer) {
      try {
        work.writer->close();
        work.writer.reset();
      } catch (const WavWriteError&) {
        // The file cannot be trusted: not offered to recovery.
      }
    }
    if (!work.writer) {
      FailedLiveCapture capture{work.wav_path, source, QString()};
      saved = _preserve_failed_live_capture(capture, session_id);
      discarded = !saved.has_value();
      if (saved == true) job_id = capture.recovery_job_id;
    }
  }
  const Json payload = {{"source", source},
                        {"session_id", session_id},
                        {"cancelled", discarded},
                        {"audio_preserved", saved == true},
                        {"error", error_message(error)}};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    diag_trace::trace_exception("audio_engine", "capture.runtime_failed", "AUDIO_CAPTURE_RUNTIME_FAILED", &e, payload);
  } catch (...) {
    diag_trace::trace_exception("audio_engine", "capture.runtime_failed", "AUDIO_CAPTURE_RUNTIME_FAILED", nullptr,
                                payload);
  }
  if (disk_full && !discarded) {
    // The session's own end says why it holds nothing: its empty text is
    // not taken for a dictation in which nothing was said.
    const char* code = work.sample_count > 0 ? CAPTURE_DISK_FULL : CAPTURE_DISK_FULL_AT_PRESS;
    emit live_capture_unprocessed(session_id, model_source(), QString::fromLatin1(code), QString());
    emit text_recognized(session_id, QString());
    return;
  }
  if (saved.has_value())
    emit live_capture_unprocessed(session_id, model_source(), QStringLiteral("capture_interrupted"), job_id);
  emit text_recognized(session_id, QString());
  if (!saved.has_value() && !discarded) emit error_occurred(QString::fromLatin1(AUDIO_STREAM_ERROR));
}

void AudioEngine::_capture_clean_up(CaptureWork& work) {
  const std::int64_t session_id = work.request.capture_session_id;
  _meeting_capture_active = false;
  {
    std::lock_guard guard(_recording_state_lock);
    if (_meeting_capture_session_ids->contains(session_id)) {
      auto next = std::make_shared<std::set<std::int64_t>>(*_meeting_capture_session_ids);
      next->erase(session_id);
      _meeting_capture_session_ids = std::move(next);
    }
  }
  _close_system_audio_microphone();
  if (work.writer) {
    try {
      work.writer->close();
    } catch (...) {
    }
    work.writer.reset();
  }
  try {
    _close_input_stream();
  } catch (...) {
  }
  _close_system_audio_loopback();
  std::exception_ptr failure;
  if (!work.capture_enqueued) {
    if (work.cloud_encoder) {
      try {
        work.cloud_encoder->close();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (!work.keep_capture_audio) history_media::delete_live_capture_wav(work.wav_path);
  }
  // The request is answered even when a step above failed.
  _finish_capture_request(session_id);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pv
