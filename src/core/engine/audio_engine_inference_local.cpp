// Requests to the local recognition server: the multipart forms, the live
// sender, the tracing of a failed request with its diagnostics, and the
// restart of the server after a failure.
#include <sys/syscall.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "core/catalog/model_catalog.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/engine/local_server_owner.h"
#include "core/engine/whisper_server_process.h"
#include "core/media/wav_reader.h"
#include "core/net/loopback_http.h"
#include "core/net/multipart_form.h"
#include "core/transcript/transcription_cleanup.h"
#include "core/transcript/transcription_payload.h"
#include "platform/proc_query.h"

namespace pv {

using namespace audio_engine_inference;

namespace {

// Cuts off fractions of a millisecond: 1.2345 seconds gives 1234.
long long whole_ms(double seconds) { return static_cast<long long>(seconds * 1000.0); }

// File name and content type stay empty, which makes this a plain form field and not a file part.
HttpFormPart value_part(const char* name, const QString& value) { return {name, value.toUtf8(), {}, {}}; }

void add_fields(std::vector<HttpFormPart>& form, const silero_vad::FormFields& fields) {
  for (const auto& [name, value] : fields) form.push_back({name.toStdString(), value.toUtf8(), {}, {}});
}

// On equal keys extra wins: {"a":1} with {"a":2,"b":3} gives {"a":2,"b":3}. A base that is not an
// object is replaced by an empty one, and an extra that is not an object adds nothing. The order
// of the arguments therefore decides which value reaches a trace.
Json merged(Json base, const Json& extra) {
  if (!base.is_object()) base = Json::object();
  for (auto it = extra.begin(); extra.is_object() && it != extra.end(); ++it) base[it.key()] = it.value();
  return base;
}

// How a failure of the loopback exchange is reported.
struct TransportFailure {
  // The three pointers refer to string literals, so the struct owns nothing and can be copied
  // freely.
  const char* code;
  const char* phase;
  const char* message;
};

// Translates the client's error codes into the code, phase and message that users of the engine
// see. An unlisted code gives nullopt, and the caller then rethrows the original error without
// tracing it or restarting the server.
std::optional<TransportFailure> classify_transport(const LoopbackHttpError& error) {
  const std::string& code = error.code();
  if (code == "connect_timeout")
    return TransportFailure{"local_transcription_connect_timeout", "connect", "Local Whisper connection timed out."};
  // Read and write time-outs share one code and differ only in phase, so whoever needs to tell
  // them apart must look at the phase.
  if (code == "read_timeout")
    return TransportFailure{"local_transcription_timeout", "read", "Local Whisper inference timed out."};
  if (code == "write_timeout")
    return TransportFailure{"local_transcription_timeout", "request", "Local Whisper request timed out."};
  if (code == "connect_failed" || code == "connection_closed" || code == "incomplete_response" ||
      code == "write_failed")
    return TransportFailure{"local_transcription_connection_failed", "transport", "Local Whisper connection failed."};
  return std::nullopt;
}

// Whether a server is still at work on a request: its processor time grew
// by a few clock ticks since it last did (the liveness probes it answers
// cost far less), or it wrote a new progress line.
class WorkWatch {
 public:
  // Takes the first readings at once, so that the first at_work call compares with the moment of
  // construction. The readings use _process, which must therefore stay declared before _cpu and
  // _progress: members are initialised in the order of their declaration.
  explicit WorkWatch(std::shared_ptr<WhisperServerProcess> process)
      : _process(std::move(process)), _cpu(cpu_seconds()), _progress(progress_stamp()) {}

  // Reports work since the stored readings and updates them, so each call changes the answer of
  // the next.
  bool at_work() {
    bool moved = false;
    // The stored value moves only after a rise of at least 0.02 seconds, so small amounts add up
    // over several calls. From 1.000, a reading of 1.012 gives no work and keeps 1.000; a later
    // 1.024 counts as work and becomes the new base. A reading that is not available leaves the
    // base alone.
    if (const auto cpu = cpu_seconds(); cpu && (!_cpu || *cpu >= *_cpu + MIN_WORK_SECONDS)) {
      // A first reading after earlier ones failed has nothing to be compared with, so it sets the
      // base without counting as work. The test must come before the assignment below.
      moved = _cpu.has_value();
      _cpu = cpu;
    }
    if (const auto stamp = progress_stamp(); stamp != _progress) {
      // Progress that disappears also changes the stamp, but only a new line counts as work.
      moved = moved || stamp.has_value();
      _progress = stamp;
    }
    return moved;
  }

 private:
  static constexpr double MIN_WORK_SECONDS = 0.02;

  std::optional<double> cpu_seconds() const { return proc_query::process_cpu_seconds(_process->pid()); }
  // The time of the latest progress line serves as its identity: two lines with the same
  // percentage still differ. Empty until a line has been seen.
  std::optional<double> progress_stamp() const {
    const auto progress = _process->progress();
    return progress ? std::optional<double>(progress->monotonic_seconds) : std::nullopt;
  }

  std::shared_ptr<WhisperServerProcess> _process;
  std::optional<double> _cpu;
  std::optional<double> _progress;
};

// How many time-outs a recognition at work is waited for at the most.
constexpr double STILL_WORKING_AT_MOST = 20;

// Looks the file name up in the model catalogue; the folder plays no part. An empty path or a file
// the catalogue does not list gives unknown, which _report_recognition_speed later takes as a
// reason not to report.
QString model_id_of(const QString& model_path) {
  const QString name = QFileInfo(model_path).fileName();
  if (name.isEmpty()) return QStringLiteral("unknown");
  const TranscriptionModelSpec* spec = model_catalog::get_transcription_model_spec(Json(name));
  return spec ? spec->id : QStringLiteral("unknown");
}

}  // namespace

// ---------------------------------------------------------------- forms

double AudioEngine::_socket_read_timeout(int read_timeout) const {
  // The cap only shortens: a cap of 5 turns 30 into 5, a cap of 60 leaves 30, and a cap of zero or
  // less is no cap at all.
  return _local_read_timeout_cap > 0.0 ? std::min<double>(_local_read_timeout_cap, read_timeout) : read_timeout;
}

// The order of the tests decides. History asks for verbose_json with local and remote
// transcription alike; without history a remote service gets json even when translation is on, and
// only a local request looks at the translation settings.
QString AudioEngine::_select_live_response_format(bool translation_allowed) const {
  if (history_enabled.load()) return QStringLiteral("verbose_json");
  if (uses_remote_transcription()) return QStringLiteral("json");
  if (translation_enabled.load() && translation_allowed) return QStringLiteral("verbose_json");
  return QStringLiteral("json");
}

// Builds the form of a live dictation. It throws when voice detection is wanted but its model
// cannot be used, so the caller must be ready for a failure before anything is sent.
std::vector<HttpFormPart> AudioEngine::_build_inference_files(const QByteArray& wav_bytes, const QString& prompt_text,
                                                              const QString& response_format, bool vad_enabled) {
  // A blank format falls back on the translation setting. The trimmed value is what is sent and
  // what the comparisons below use.
  QString selected = response_format.trimmed();
  if (selected.isEmpty())
    selected = translation_enabled.load() ? QStringLiteral("verbose_json") : QStringLiteral("json");
  std::vector<HttpFormPart> form;
  form.push_back({"file", wav_bytes, "audio.wav", "audio/wav"});
  form.push_back(value_part("response_format", selected));
  form.push_back(value_part("language", spoken_language.get()));
  form.push_back(value_part("temperature", QStringLiteral("0.0")));
  // Stays false even when translation is enabled: for a live request that setting can only
  // influence the response format. The audio file form below takes the flag from its caller.
  form.push_back(value_part("translate", QStringLiteral("false")));
  form.push_back(value_part("parlovance_dictation", QStringLiteral("true")));
  add_fields(form, silero_vad::build_verbose_json_guard_fields(selected));
  if (selected == QLatin1String("verbose_json")) {
    form.push_back(value_part("token_timestamps", QStringLiteral("true")));
    form.push_back(value_part("split_on_word", QStringLiteral("true")));
  }
  if (!vad_enabled) {
    form.push_back(value_part("vad", QStringLiteral("false")));
  } else {
    const QString model_path = text_utils::trimmed(silero_vad_model_path);
    // The model is checked before the request, so that an unusable file ends here with a code of
    // its own. The trace records whether a path was configured at all, which separates a missing
    // setting from a bad file.
    if (const auto reason = silero_vad::silero_vad_model_invalid_reason(model_path)) {
      diag_trace::trace_event("audio_engine", "silero_vad.model_unavailable",
                              {{"configured", !model_path.isEmpty()}, {"reason", *reason}});
      throw Error("silero_vad_model_unavailable", "Silero VAD model unavailable.");
    }
    add_fields(form, silero_vad::build_silero_vad_form_fields(true, true));
  }
  if (!prompt_text.isEmpty()) form.push_back(value_part("prompt", prompt_text));
  return form;
}

// Builds the form for an audio file from the caller's values instead of the engine's settings.
// Empty arguments have defaults: audio.wav, audio/wav, verbose_json and the language auto.
std::vector<HttpFormPart> AudioEngine::_build_audio_file_inference_files(
    const QString& file_name, const QByteArray& payload, const QString& mime_type, const QString& response_format,
    const QString& language, bool translate, const QString& prompt_text, bool vad_applied) {
  const QString format = response_format.isEmpty() ? QStringLiteral("verbose_json") : response_format;
  std::vector<HttpFormPart> form;
  form.push_back({"file", payload, (file_name.isEmpty() ? QStringLiteral("audio.wav") : file_name).toStdString(),
                  (mime_type.isEmpty() ? QStringLiteral("audio/wav") : mime_type).toStdString()});
  form.push_back(value_part("response_format", format));
  form.push_back(value_part("language", language.isEmpty() ? QStringLiteral("auto") : language));
  form.push_back(value_part("temperature", QStringLiteral("0.0")));
  form.push_back(value_part("translate", translate ? QStringLiteral("true") : QStringLiteral("false")));
  // Compared without regard to case or surrounding blanks, so " Verbose_JSON " also gets the
  // timestamp fields. The format field itself carries the caller's text unchanged.
  if (text_utils::lower(text_utils::trimmed(format)) == QLatin1String("verbose_json")) {
    form.push_back(value_part("no_language_probabilities", QStringLiteral("true")));
    form.push_back(value_part("token_timestamps", QStringLiteral("true")));
    form.push_back(value_part("split_on_word", QStringLiteral("true")));
  }
  if (vad_applied) {
    add_fields(form, silero_vad::build_silero_vad_form_fields(true, false));
  } else {
    form.push_back(value_part("vad", QStringLiteral("false")));
  }
  // An empty prompt is left out of the form and not sent as an empty field.
  if (!prompt_text.isEmpty()) form.push_back(value_part("prompt", prompt_text));
  return form;
}

// ---------------------------------------------------------------- live sender

namespace local_server_owner {

// Prepares a live request: starts the clocks, settles the time-out, collects the diagnostic
// context and makes sure that a server is available. It returns only when one is; otherwise the
// failure has been through tracing and recovery before the exception leaves.
LiveRequestStart start_live_request(LocalServerOwner& engine, const QString& wav_path, const QString& response_format,
                                    std::int64_t capture_session_id, std::optional<double> read_timeout_seconds,
                                    bool vad_enabled, const Json& diagnostic_context, bool notify_user) {
  LiveRequestStart start;
  // Both clocks are read before the server is looked for, so the durations traced later include
  // the time it took to start. The second reading allows time spent suspended to be told apart.
  start.started = engine.inference_clock().monotonic_seconds();
  start.awake_started = engine.inference_awake_time();
  // A time-out given by the caller wins; otherwise one is worked out from the recording.
  const std::optional<int> given_timeout = given_read_timeout(read_timeout_seconds, 30);
  start.read_timeout = given_timeout ? *given_timeout : local_transcription_read_timeout(wav_path, true);
  // These entries replace entries of the same name in the caller's context.
  start.context = merged(diagnostic_context, {{"model_id", model_id_of(engine.live_model_path())},
                                              {"response_format", response_format},
                                              {"vad_enabled", vad_enabled},
                                              {"connect_timeout_seconds", LOCAL_WHISPER_CONNECT_TIMEOUT_SECONDS},
                                              {"read_timeout_seconds", start.read_timeout}});
  if (!engine.ensure_server_available(capture_session_id)) {
    // The last start error is wrapped as the cause, so the trace can show why no server came up
    // and not only that none did.
    const auto underlying =
        std::make_exception_ptr(Error("local_whisper_unavailable", "Local Whisper server unavailable.", Json::object(),
                                      engine.last_server_start_error()));
    const bool notified = engine.trace_and_recover_local_request_failure(
        underlying, "local_transcription_unavailable", "startup", start.started, capture_session_id, start.context,
        start.awake_started, notify_user);
    // notified tells the catcher whether the user has already been told, so that the same failure
    // need not be announced twice.
    throw LocalWhisperInferenceError("local_transcription_unavailable", "startup", "Local Whisper server unavailable.",
                                     notified, underlying);
  }
  return start;
}

}  // namespace local_server_owner

// Sends one recording to the local server and returns the cleaned payload, its text and its
// language. Failures that concern the server pass through fail, which traces them and tries a
// restart; an unreadable WAV, an unusable voice detection model and a resource error are thrown
// directly and leave the server running.
LocalRecognition AudioEngine::_request_local_live_transcription(const QString& wav_path, const QString& prompt_text,
                                                                const QString& response_format,
                                                                std::int64_t capture_session_id,
                                                                std::optional<double> read_timeout_seconds,
                                                                bool vad_enabled, const Json& diagnostic_context,
                                                                bool notify_user) {
  const Clock& clock = *_inference_clock;
  const local_server_owner::LiveRequestStart start =
      local_server_owner::start_live_request(*this, wav_path, response_format, capture_session_id, read_timeout_seconds,
                                             vad_enabled, diagnostic_context, notify_user);
  const double started = start.started;
  const std::optional<double> awake_started = start.awake_started;
  const int read_timeout = start.read_timeout;
  Json context = start.context;

  // Traces and recovers a failure that concerns the server, then raises it.
  auto fail = [&](std::exception_ptr underlying, const char* code, const char* phase,
                  const std::string& message) -> LocalWhisperInferenceError {
    // Tracing and recovery happen while the exception is being built, so a throw can be held up by
    // a server restart. The context is captured by reference and includes entries added after this
    // point, such as audio_bytes.
    const bool notified = _trace_and_recover_local_request_failure(underlying, code, phase, started, capture_session_id,
                                                                   context, awake_started, notify_user);
    return LocalWhisperInferenceError(code, phase, message, notified, underlying);
  };

  // Port and endpoint are read after start_live_request has returned, because a server started
  // there may have changed them.
  const int port = server_port.load();
  const QString endpoint = _private_inference_endpoint();
  context["audio_bytes"] = QFileInfo(wav_path).size();
  context["startup_duration_ms"] = whole_ms(clock.monotonic_seconds() - started);
  // The shared pointer keeps this process object alive for the whole request, even if the engine
  // replaces its server meanwhile.
  std::shared_ptr<WhisperServerProcess> process = _server_snapshot().process;
  // Progress of an earlier request must not be taken for progress of this one. It is cleared
  // before the WorkWatch below takes its first reading.
  if (process) process->clear_progress();
  diag_trace::trace_event("audio_engine", "local_inference.request_started",
                          merged({{"session_id", capture_session_id}}, context));

  QFile wav(wav_path);
  // Thrown without fail: restarting the server would not make the file readable.
  if (!wav.open(QIODevice::ReadOnly)) throw Error("wav_unreadable", wav.errorString().toStdString());
  const auto form =
      multipart_form::encode(_build_inference_files(wav.readAll(), prompt_text, response_format, vad_enabled));
  wav.close();
  loopback_http::Request request;
  request.method = "POST";
  request.port = port;
  request.target = endpoint.toUtf8();
  request.headers = {{"Content-Type", form.content_type}};
  request.body = form.body;
  request.connect_timeout = LOCAL_WHISPER_CONNECT_TIMEOUT_SECONDS;
  // One limit serves both directions, shortened by the cap if there is one.
  request.read_timeout = request.write_timeout = _socket_read_timeout(read_timeout);
  // A server that answered before and is now silent to its liveness probe
  // twice in a row froze: the request ends then, not at its read time-out.
  // Its health answers while it computes, on a thread of its own.
  bool watch_saw_freeze = false;
  // Limited to a server that has answered as ready before. One that has not would look frozen to
  // this check while it is still loading.
  if (process && process->answered_ready()) {
    request.check_every = _server_timings.request_watch_interval;
    // One good answer out of two attempts is enough. An exited process, a status other than ready
    // and a probe that throws each count as a miss.
    request.still_answering = [this, process, &watch_saw_freeze] {
      constexpr int MISSES = 2;
      for (int missed = 0; missed < MISSES; ++missed) {
        try {
          if (!process->poll() &&
              _is_server_ready_status(_probe_server_status(*process, _server_timings.request_probe_timeout)))
            return true;
        } catch (...) {
        }
      }
      // Remembered for the error handling below, which then does not probe the server again. The
      // reference stays valid because the request is sent within this function.
      watch_saw_freeze = true;
      return false;
    };
  }
  // The time-out is the longest the server may stop working, not the
  // longest it may take: a busy machine can hold a large model for many
  // times the usual length, and that dictation is waited for.
  const double sent = clock.monotonic_seconds();
  // The first notice is due after one full time-out, and each later one a further time-out after
  // the last.
  double still_working_at = sent + request.read_timeout;
  if (process) {
    // Set again because this watch also applies to a server that has not yet answered as ready,
    // for which the block above was skipped.
    request.check_every = _server_timings.request_watch_interval;
    // With a time-out of 30 seconds the limit is 20 * 30 = 600 seconds from sending. The WorkWatch
    // sits behind a shared pointer because a lambda's own copies are const, while at_work has to
    // update its readings.
    request.making_progress = [this, &clock, &still_working_at, capture_session_id, sent,
                               interval = request.read_timeout, watch = std::make_shared<WorkWatch>(process)] {
      // A server that works on for twenty times the time-out (ten minutes
      // for a short dictation) is stuck in its work, not slow.
      if (clock.monotonic_seconds() - sent > STILL_WORKING_AT_MOST * interval) return false;
      // Comes before the notice, so the user is not told that work goes on when none was seen.
      if (!watch->at_work()) return false;
      // Checks run more often than notices are wanted. With a 30 second time-out, a notice at 31
      // seconds puts the next one at 61 seconds or later.
      if (clock.monotonic_seconds() >= still_working_at) {
        still_working_at = clock.monotonic_seconds() + interval;
        diag_trace::trace_event("audio_engine", "local_inference.still_working", {{"session_id", capture_session_id}});
        emit recognition_still_working(capture_session_id);
      }
      return true;
    };
  }
  loopback_http::Response response;
  try {
    LoopbackHttpClient client;
    response = client.send(request);
  } catch (const LoopbackHttpError& error) {
    const auto failure = classify_transport(error);
    // An error the table does not know goes on unchanged, with no trace or restart from here.
    if (!failure) throw;
    // Silent to its liveness probe too, after it answered before: the server
    // stopped answering, which no other model would change.
    // The watch's two misses are that check already: asking again would
    // only hold the restart back.
    if (process && (watch_saw_freeze || !_alive_server()) && _stopped_answering(process))
      throw fail(std::current_exception(), audio_engine_server::LOCAL_SERVER_UNRESPONSIVE, failure->phase,
                 "Local Whisper server stopped answering.");
    // The server still answers its probe or had not shown itself frozen, so the failure keeps the
    // code of the transport error. For a read time-out that is local_transcription_timeout with
    // phase read.
    throw fail(std::current_exception(), failure->code, failure->phase, failure->message);
  }
  diag_trace::trace_event("audio_engine", "local_inference.request_completed",
                          merged({{"session_id", capture_session_id},
                                  {"status_code", response.status},
                                  {"duration_ms", whole_ms(clock.monotonic_seconds() - started)}},
                                 context));

  if (response.status != 200) {
    // The status and body are examined for a resource error first, because such an answer comes
    // from a server that works and needs no restart.
    const QString resource = _local_resource_error_code(response.status, response.body);
    if (!resource.isEmpty()) {
      LocalWhisperInferenceError error(resource.toStdString(), "inference", resource.toStdString());
      // This path skips the usual failure trace, so the diagnostics travel with the exception for
      // whoever catches it.
      error.attributes()["parlovance_diagnostics"] = merged(
          context, {{"status_code", response.status}, {"duration_ms", whole_ms(clock.monotonic_seconds() - started)}});
      throw error;
    }
    const std::string message = "Whisper HTTP " + std::to_string(response.status);
    // A status of 500 without a resource code becomes local_transcription_http_error with the
    // message "Whisper HTTP 500", and the server is recovered.
    throw fail(std::make_exception_ptr(Error("whisper_http_error", message)), "local_transcription_http_error",
               "response", message);
  }

  Json payload;
  try {
    // Text that is not JSON is an error, but a parsed value that tests as empty is replaced by an
    // empty object and goes on as a response without text.
    const auto parsed = json::try_parse(response.body.toStdString());
    if (!parsed) throw Error("invalid_json", "Local Whisper returned a response that is not JSON.");
    payload = transcription_cleanup::clean_transcription_payload(transcription_cleanup::join_server_segment_lines(
        loose_value::tests_empty(*parsed) ? Json::object() : *parsed));
    // Checked after the cleaning, so it also covers what the cleaning returned. Both errors thrown
    // in this block end in the catch below with phase decode.
    if (!payload.is_object()) throw Error("invalid_response", "Local Whisper returned a non-object JSON payload.");
  } catch (const Error&) {
    throw fail(std::current_exception(), "local_transcription_invalid_response", "decode",
               "Local Whisper returned an invalid response.");
  }
  // Measured from sending, not from started, so the start of a server does not make the model look
  // slow.
  _report_recognition_speed(wav_path, QString::fromStdString(context.value("model_id", std::string())), process,
                            clock.monotonic_seconds() - sent);
  return {payload, _extract_transcription_text(payload),
          transcription_payload::extract_transcription_language(payload)};
}

// Emits how long a recognition took for how much audio. Without a known model, a positive duration
// and a readable recording it emits nothing, and the transcription itself is not affected.
void AudioEngine::_report_recognition_speed(const QString& wav_path, const QString& model_id,
                                            const std::shared_ptr<WhisperServerProcess>& process, double seconds) {
  if (model_id.isEmpty() || model_id == QLatin1String("unknown") || seconds <= 0) return;
  double audio = 0;
  try {
    const WavReader reader(wav_path);
    // Frames divided by frames per second: 48000 frames at 16000 Hz are 3 seconds. A rate of zero
    // would mean a division by zero and leaves audio at 0, which ends the report below.
    if (reader.frame_rate() > 0) audio = static_cast<double>(reader.frame_count()) / reader.frame_rate();
  } catch (const Error&) {
    // Sent and answered, then unreadable: nothing to measure.
  }
  if (audio <= 0) return;
  // The device the server's log named: the probe's graphics processor when
  // it computes through Vulkan, the processor otherwise.
  const bool on_gpu = process && process->backend() == QStringLiteral("vulkan");
  // An empty device name stands for the processor.
  emit recognition_measured(model_id, on_gpu ? gpu_name.get() : QString(), audio, seconds);
}

// ---------------------------------------------------------------- failure and recovery

bool AudioEngine::_trace_and_recover_local_request_failure(std::exception_ptr exc, const QString& code,
                                                           const QString& phase, double request_started_at,
                                                           std::int64_t capture_session_id,
                                                           const Json& diagnostic_context,
                                                           std::optional<double> request_awake_started_at,
                                                           bool notify_user) {
  // During a stop a failure is neither traced nor announced, and above all no new server is
  // started.
  if (_live_transcription_stopping()) return false;
  std::shared_ptr<WhisperServerProcess> process = _server_snapshot().process;
  std::optional<int> exit_code;
  if (process) {
    try {
      // No exit code means that the process has not ended.
      exit_code = process->poll();
    } catch (...) {
    }
  }
  // The two clocks are read side by side so that their differences from the start of the request
  // can be compared.
  const double now = _inference_clock->monotonic_seconds();
  const std::optional<double> awake_now = _awake_time();

  // Starts from the request's context; the entries below replace those of the same name, such as
  // duration_ms.
  Json record = merged(Json::object(), diagnostic_context);
  const QString compute_mode = local_compute_mode.get();
  const long long duration_ms = whole_ms(now - request_started_at);
  record["server_running"] = process != nullptr && !exit_code.has_value();
  record["server_exit_code"] = exit_code ? Json(*exit_code) : Json(nullptr);
  record["server_failure"] = (process ? process->failure() : std::nullopt).value_or(QStringLiteral("unknown"));
  record["compute_mode"] = compute_mode.isEmpty() ? QStringLiteral("unknown") : compute_mode;
  record["cpu_threads"] = server_threads.load();
  record["has_gpu"] = has_gpu.get().value_or(false);
  record["phase"] = phase;
  record["duration_ms"] = duration_ms;
  record["backend"] = (process ? process->backend() : std::nullopt).value_or(QStringLiteral("unknown"));
  record["gpu_probe_name"] = gpu_name.get();
  record["gpu_device_index"] = (process ? process->gpu_device_index() : std::nullopt).value_or(-1);
  // Needs a reading from the start of the request and one from now; without both, the awake and
  // suspend durations are left out of the record.
  const bool awake_available = request_awake_started_at.has_value() && awake_now.has_value();
  record["awake_clock_available"] = awake_available;
  record["worker_thread_id"] = static_cast<std::int64_t>(::syscall(SYS_gettid));
  if (awake_available) {
    // Example: 40000 ms passed and the machine was awake for 10000 ms, so it was suspended for
    // 30000 ms. Since the clocks are not read at the same instant, small negative differences can
    // arise and are raised to 0.
    const long long awake_ms = std::max(0LL, whole_ms(*awake_now - *request_awake_started_at));
    record["awake_duration_ms"] = awake_ms;
    record["suspend_duration_ms"] = std::max(0LL, duration_ms - awake_ms);
  }
  const std::optional<ServerProgress> progress = process ? process->progress() : std::nullopt;
  record["progress_observed"] = progress.has_value();
  if (progress) {
    record["last_progress_percent"] = progress->percent;
    // A high age with progress present shows that the server had begun and then fell silent; no
    // progress at all leaves these entries out.
    record["last_progress_age_ms"] = std::max(0LL, whole_ms(now - progress->monotonic_seconds));
    if (progress->awake_seconds && awake_now)
      record["last_progress_awake_age_ms"] = std::max(0LL, whole_ms(*awake_now - *progress->awake_seconds));
  }

  const QString traced_code = code.isEmpty() ? QStringLiteral("local_transcription_failed") : code;
  std::string error_type = "unknown";
  // Points at the exception only while the handler below runs. Afterwards it is merely tested for
  // null.
  const std::exception* raw = nullptr;
  try {
    // Rethrown to get at the type and message. The trace is written inside the handler, where the
    // exception is certain to exist.
    if (exc) std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    raw = &e;
    error_type = error_class_name(e);
    diag_trace::trace_event(
        "audio_engine", "local_inference.request_failed",
        merged({{"session_id", capture_session_id}, {"code", traced_code}, {"error_type", error_type}}, record), raw);
  } catch (...) {
  }
  // Reached when there is no exception or one not derived from std::exception; the failure is then
  // traced with the type unknown.
  if (!raw) {
    diag_trace::trace_event(
        "audio_engine", "local_inference.request_failed",
        merged({{"session_id", capture_session_id}, {"code", traced_code}, {"error_type", error_type}}, record));
  }

  // The user is told before the recovery, which may block until the server is ready or its time
  // limit has passed.
  const bool notified = notify_user && _emit_local_inference_error(code, capture_session_id);
  const bool ready = _recover_local_server_after_request_failure(code, capture_session_id);
  // Known only now, so it is missing from the trace above but is part of the diagnostics attached
  // to the exception.
  record["recovery_ready"] = ready;
  attach_failure_diagnostics(exc, record);
  // Tells whether the user was notified, not whether the server recovered.
  return notified;
}

// Returns true only when the signal was emitted; the callers pass this on as notified.
bool AudioEngine::_emit_local_inference_error(const QString& code, std::int64_t capture_session_id) {
  if (_live_transcription_stopping()) return false;
  emit live_transcription_error(capture_session_id,
                                code.isEmpty() ? QStringLiteral("local_transcription_failed") : code);
  return true;
}

// Restarts the server and returns whether it became ready. It blocks the calling thread meanwhile,
// and the failed request is not sent again from here.
bool AudioEngine::_recover_local_server_after_request_failure(const QString& reason, std::int64_t capture_session_id) {
  const Json pending = pending_local_transcription_choice();
  // While a choice about local transcription is pending, no server is restarted.
  if (pending.is_object() && !pending.empty()) return false;
  if (_live_transcription_stopping()) return false;
  const double started = _inference_clock->monotonic_seconds();
  const QString traced_reason = reason.isEmpty() ? QStringLiteral("request_failed") : reason;
  bool restarted = false;
  bool ready = false;
  try {
    const std::optional<QString> current = _server_snapshot().model_path;
    // The model the server was running is preferred; only without one is a model selected anew.
    const QString model_path = current && !current->isEmpty() ? *current : _select_model_path();
    diag_trace::trace_event(
        "audio_engine", "local_inference.recovery_started",
        {{"session_id", capture_session_id}, {"reason", traced_reason}, {"has_model", !model_path.isEmpty()}});
    if (!model_path.isEmpty()) {
      // Signalled before the restart begins, and only for a server that stopped answering. Other
      // failures restart without this signal.
      if (reason == QLatin1String(audio_engine_server::LOCAL_SERVER_UNRESPONSIVE))
        emit recognition_server_restarting(capture_session_id);
      restarted = _restart_server(model_path);
      // Waiting makes sense only after a successful restart; otherwise ready stays false.
      if (restarted) ready = _wait_until_server_ready_sync(LOCAL_WHISPER_RECOVERY_TIMEOUT_SECONDS);
    }
  } catch (const std::exception& error) {
    diag_trace::trace_event("audio_engine", "local_inference.recovery_failed",
                            {{"session_id", capture_session_id},
                             {"reason", traced_reason},
                             {"error_type", error_class_name(error)},
                             {"duration_ms", whole_ms(_inference_clock->monotonic_seconds() - started)}},
                            &error);
    return false;
  }
  // Also traced when no model was found or the restart did not succeed, so the outcome must be
  // read from restarted and ready, not from the event name.
  diag_trace::trace_event("audio_engine", "local_inference.recovery_completed",
                          {{"session_id", capture_session_id},
                           {"reason", traced_reason},
                           {"restarted", restarted},
                           {"ready", ready},
                           {"duration_ms", whole_ms(_inference_clock->monotonic_seconds() - started)}});
  return ready;
}

}  // namespace pv
