// Capture side of AudioEngine: the inputs of a capture (microphone stream
// with its retry ladder, system-audio loopback, microphone mix) and the
// resolution of the chosen microphone with its one-slot cache. Everything
// here runs on the engine thread, the native-audio owner, except cache
// invalidation.
//
// The "wasapi" in names stands for the capture host API of the platform
// (CAPTURE_HOST_API_NAME).
#include <QtEndian>
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "core/common/cache_registry.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"

namespace pv {

namespace audio_engine_capture {
namespace {

// Guards the three handles below. It is not recursive, so code that holds it must not call
// _sounddevice_binding or _soundcard_binding, which take it themselves.
std::mutex _handles_lock;
std::shared_ptr<AudioBackend> _sounddevice_handle;
// Kept apart from the handle because a null handle alone cannot tell "never tried" from "tried and
// failed"; only not_tried lets a bind happen.
LoopbackFacilityState _soundcard_handle_state = LoopbackFacilityState::not_tried;
std::shared_ptr<LoopbackFacility> _soundcard_handle;

// The value is of no interest: the initializer runs at static initialization so that the reset is
// registered once. After a cache reset the next use binds again, even when the loopback facility
// had been marked unavailable.
const bool _handles_reset_registered = [] {
  cache_registry::register_reset([] {
    std::lock_guard guard(_handles_lock);
    _sounddevice_handle.reset();
    _soundcard_handle.reset();
    // Without this the emptied handle would still count as available and ensure_loopback_binding
    // would never fill it again.
    _soundcard_handle_state = LoopbackFacilityState::not_tried;
  });
  return true;
}();

}  // namespace

namespace {

// Binds while holding the lock, so a second thread arriving meanwhile waits and then sees the
// outcome instead of binding twice. The early return covers success and failure alike.
void ensure_loopback_binding() {
  std::lock_guard guard(_handles_lock);
  if (_soundcard_handle_state != LoopbackFacilityState::not_tried) return;
  try {
    _soundcard_handle = audio_backend_runtime::get_soundcard();
    _soundcard_handle_state = LoopbackFacilityState::available;
  } catch (...) {
    // The error is swallowed; callers learn of it from a null _soundcard_binding().
    _soundcard_handle.reset();
    _soundcard_handle_state = LoopbackFacilityState::unavailable;
  }
}

}  // namespace

// The PortAudio binding is fetched before the lock is taken, so the lock covers only the swap. If
// the fetch throws, the handle of the previous call stays in place.
void _ensure_imports() {
  ensure_loopback_binding();
  std::shared_ptr<AudioBackend> sounddevice = audio_backend_runtime::get_sounddevice();
  std::lock_guard guard(_handles_lock);
  _sounddevice_handle = std::move(sounddevice);
}

// Binds the loopback facility alone and leaves PortAudio untouched, because starting that library
// may itself wait on the stalled server. This is why _setup_audio_resilience calls it ahead of
// _ensure_imports.
std::exception_ptr _sound_server_stall() {
  ensure_loopback_binding();
  const std::shared_ptr<LoopbackFacility> server = _soundcard_binding();
  if (!server) return nullptr;
  try {
    // The list is dropped: the call serves as a probe, and what counts is whether the server
    // answers before the deadline.
    server->input_sources();
  } catch (const AudioBackendError& e) {
    if (e.code() == SOUND_SERVER_UNRESPONSIVE) return std::current_exception();
  } catch (...) {
    // Any other answer is for the device lookup to meet.
  }
  return nullptr;
}

// Hands out a shared_ptr taken under the lock, so the binding stays alive for the caller even if a
// cache reset or a new _ensure_imports replaces the module's handle meanwhile.
std::shared_ptr<AudioBackend> _sounddevice_binding() {
  std::lock_guard guard(_handles_lock);
  return _sounddevice_handle;
}

std::shared_ptr<LoopbackFacility> _soundcard_binding() {
  std::lock_guard guard(_handles_lock);
  return _soundcard_handle;
}

}  // namespace audio_engine_capture

namespace {

using namespace audio_engine_capture;
namespace runtime = audio_backend_runtime;

const QString SYSTEM_AUDIO = QStringLiteral("system_audio");
const QString MICRO = QStringLiteral("micro");

void trace(std::string_view event, const Json& payload = Json::object(), const std::exception* error = nullptr) {
  diag_trace::trace_event("audio_engine", event, payload, error);
}

QString message_of(const std::exception& e) { return QString::fromUtf8(e.what()); }

// An integer field of a device record: missing, null, false or zero give 0.
long long integer_or_zero(const Json& record, const char* key) {
  if (!record.is_object()) return 0;
  const auto it = record.find(key);
  if (it == record.end() || loose_value::tests_empty(*it)) return 0;
  const auto value = loose_value::integer_reading(*it);
  // A value that is present but unreadable throws instead of giving 0, so callers that only want
  // to know whether a device has inputs catch it and count it as none.
  if (!value) throw std::invalid_argument(std::string("device field is not a number: ") + key);
  return *value;
}

QString text_field(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  return it == record.end() ? QString() : loose_value::text_form(*it);
}

// Gives null for a missing field as well as for a non-object record, so fingerprints built from
// incomplete records can still be compared.
Json field_or_null(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? Json(nullptr) : *it;
}

// The sound server's name for its default source.
constexpr const char* DEFAULT_SOURCE_NAME = "@DEFAULT_SOURCE@";

// Trimmed and fully case-folded, as device names are compared.
QString folded_name(const QString& name) { return text_utils::casefold(text_utils::trimmed(name)); }

// The sound server's source a stored choice names: a text that is not a
// device index (those stay PortAudio's, as stored before sources were listed).
std::optional<QString> chosen_source(const Json& device) {
  if (!device.is_string()) return std::nullopt;
  const QString id = text_utils::trimmed(QString::fromStdString(device.get<std::string>()));
  // Uses the same integer reading as _safe_device_index, so one stored value cannot count both as
  // a PortAudio index and as a source name.
  if (id.isEmpty() || loose_value::integer_reading(device)) return std::nullopt;
  return id;
}

// A record whose hostapi field is missing, null or not an integer belongs to no host API and is
// passed over by the lookup.
bool on_hostapi(const Json& record, int hostapi) {
  const Json value = field_or_null(record, "hostapi");
  const auto index = value.is_null() ? std::nullopt : loose_value::integer_reading(value);
  return index && *index == hostapi;
}

}  // namespace

// ---------------------------------------------------------------------------
// Microphone input stream

bool AudioEngine::_setup_audio_resilience(const QString& requested_source) {
  // _find_wasapi_device returns none for several reasons and records a stalled server in
  // _capture_setup_failure; this reads it back. The rescan and second lookup are skipped in that
  // case, since they would wait on the same server.
  auto sound_server_unresponsive = [this] {
    return _capture_setup_failure && _capture_setup_failure->reason == QLatin1String(SOUND_SERVER_UNRESPONSIVE);
  };
  // The audio library's start and its device scans open ALSA's "pulse"
  // device, which waits on a stalled sound server for good.
  if (std::exception_ptr stalled = _sound_server_stall()) {
    // Returning here keeps _ensure_imports and the device scans below from running at all while
    // the server is stalled.
    _capture_setup_failure = CaptureSetupFailure{QString::fromLatin1(SOUND_SERVER_UNRESPONSIVE), stalled};
    trace("capture.sound_server_unresponsive");
    return false;
  }
  _ensure_imports();
  // An empty request falls back to the engine's capture_source, read under its lock, and then to
  // "micro". The result is trimmed and lower-cased, so " System_Audio " selects the loopback
  // branch.
  QString source = requested_source;
  if (source.isEmpty()) {
    std::lock_guard guard(_recording_state_lock);
    source = capture_source;
  }
  if (source.isEmpty()) source = MICRO;
  source = text_utils::lower(text_utils::trimmed(source));

  // Set in advance so that a path ending without a more precise reason reports no_device; the open
  // steps overwrite it with no_channels, stream_open_failed or loopback_open_failed. It is not
  // cleared on success here, so it has meaning only after a false return.
  _capture_setup_failure = CaptureSetupFailure{QStringLiteral("no_device"), nullptr};
  // Remembers whether the "device missing" retry has already rescanned, so that the "open failed"
  // retry further down does not rescan again.
  bool snapshot_refreshed = false;

  std::optional<DeviceLookup> found;
  if (source == SYSTEM_AUDIO) {
    // For the microphone mixed in later.
    if (!_safe_device_index(device_id.get())) _refresh_sounddevice_snapshot();
    // When the loopback fails, found stays empty and the method returns false below: system audio
    // never falls back to recording the microphone alone.
    if (_setup_system_audio_loopback()) return true;
  } else {
    // The cached device saves a full scan. If it no longer opens, its entry is dropped and the
    // ladder goes on with a scan that ignores the cache.
    if (const std::optional<DeviceLookup> cached = _get_cached_wasapi_microphone()) {
      if (_open_wasapi_input_stream(source, *cached)) return true;
      _invalidate_cached_wasapi_microphone(QStringLiteral("stream_open_failed"));
      trace("capture.microphone_cache.fallback_scan");
    }
    // Only this first lookup asks for refresh_default. It matters when no device index is stored
    // and there is no sound server, where the default input would otherwise come from an old
    // device list.
    found = _find_wasapi_device(false, /*refresh_default=*/true);
    if (!found && source == MICRO && !sound_server_unresponsive()) {
      trace("capture.stream.retry_requested", {{"reason", "selected_device_missing"}});
      snapshot_refreshed = _refresh_sounddevice_snapshot();
      trace("capture.device_snapshot.refreshed", {{"refreshed", snapshot_refreshed}});
      found = _find_wasapi_device(false);
    }
  }
  if (!found) {
    if (!sound_server_unresponsive()) trace("capture.setup_failed", {{"source", source}, {"reason", "no_device"}});
    return false;
  }
  const bool opened = _open_wasapi_input_stream(source, *found);
  // Only "micro" gets the second attempt; any other source name ends with the result of this one.
  if (opened || source != MICRO) return opened;

  // The lookup may just have cached this very device, so the failed open has to drop it, or the
  // next capture would start with it again.
  _invalidate_cached_wasapi_microphone(QStringLiteral("stream_open_failed"));
  trace("capture.stream.retry_requested", {{"reason", "device_snapshot_stale"}});
  if (!snapshot_refreshed) {
    const bool refreshed = _refresh_sounddevice_snapshot();
    trace("capture.device_snapshot.refreshed", {{"refreshed", refreshed}});
  }
  if (const std::optional<DeviceLookup> retry_found = _find_wasapi_device(false)) {
    if (_open_wasapi_input_stream(source, *retry_found)) {
      trace("capture.stream.retry_succeeded");
      return true;
    }
  }
  // The retry lookup may have filled the cache once more, hence a second invalidation after the
  // retry fails too.
  _invalidate_cached_wasapi_microphone(QStringLiteral("stream_retry_failed"));
  trace("capture.stream.retry_failed");
  return false;
}

// A non-empty source_id sends the open to the sound server and target_id is ignored; otherwise
// target_id is opened through PortAudio. Both callers take SOUNDDEVICE_RUNTIME_LOCK first and keep
// it for as long as the returned stream is open.
std::unique_ptr<AudioInputStream> AudioEngine::_create_wasapi_input_stream(const DeviceLookup& found) {
  InputStreamParameters parameters;
  parameters.device = found.target_id;
  parameters.channels = MIC_CAPTURE_CHANNELS;
  parameters.samplerate = TARGET_SAMPLE_RATE;
  // 640 frames at 16000 Hz are 40 ms of sound, or 1280 bytes of mono PCM16.
  parameters.frames_per_buffer = CAPTURE_CHUNK_FRAMES;
  parameters.auto_convert = true;
  if (!found.source_id.isEmpty()) {
    const std::shared_ptr<LoopbackFacility> server = _soundcard_binding();
    if (!server) throw AudioBackendError("soundcard_unavailable", "The sound server is not available.");
    return server->open_input_source(found.source_id, parameters);
  }
  const std::shared_ptr<AudioBackend> backend = _sounddevice_binding();
  if (!backend) throw AudioBackendError("portaudio_unavailable", "The PortAudio binding is not loaded.");
  // Read before the open so that the handler can tell an error this open caused from one that was
  // already there.
  const std::optional<long> before = runtime::wasapi_host_error(backend.get());
  try {
    return backend->open_input_stream(parameters);
  } catch (Error& e) {
    const std::optional<long> after = runtime::wasapi_host_error(backend.get());
    const Json& code = e.attributes().is_object() && e.attributes().contains("pa_error_code")
                           ? e.attributes()["pa_error_code"]
                           : Json(nullptr);
    // Only PortAudio's insufficient-memory code is given the host error as a further hint. The
    // attributes are changed through the reference and the bare throw passes on the same exception
    // object, so the caller sees them.
    if (code.is_number_integer() && code.get<int>() == PA_INSUFFICIENT_MEMORY && after)
      e.attributes()["parlovance_diagnostics"] = {{"wasapi_hresult_candidate", *after},
                                                  {"wasapi_host_error_changed", after != before}};
    throw;
  }
}

// On true, SOUNDDEVICE_RUNTIME_LOCK stays held until _close_input_stream. On false the reason is
// in _capture_setup_failure and the lock taken here has been given back.
bool AudioEngine::_open_wasapi_input_stream(const QString& capture_source, const DeviceLookup& found) {
  try {
    // Checked before the lock is taken, so the early return has nothing to release. An unreadable
    // channel count throws and ends in the handler below as stream_open_failed.
    const long long channels = integer_or_zero(found.info, "max_input_channels");
    if (channels < MIC_CAPTURE_CHANNELS) {
      _capture_setup_failure = CaptureSetupFailure{QStringLiteral("no_channels"), nullptr};
      trace("capture.setup_failed", {{"source", capture_source}, {"reason", "no_channels"}});
      return false;
    }
    runtime::SOUNDDEVICE_RUNTIME_LOCK.lock();
    // Set directly after locking: if the open then throws, _close_input_stream in the handler sees
    // the flag and releases the lock although no stream exists yet.
    _sounddevice_runtime_lock_held = true;
    stream = _create_wasapi_input_stream(found);
    _input_stream_open.store(true);
    const bool from_server = !found.source_id.isEmpty();
    trace("capture.stream.ready", {{"source", capture_source},
                                   {"backend", from_server ? SOURCE_BACKEND : MICROPHONE_BACKEND},
                                   {"device_id", from_server ? Json(found.source_id) : Json(found.target_id)},
                                   {"device_name", text_field(found.info, "name")},
                                   {"samplerate", TARGET_SAMPLE_RATE},
                                   {"channels", MIC_CAPTURE_CHANNELS},
                                   {"sample_format", "pcm_s16le"},
                                   {"wasapi_auto_convert", true},
                                   {"max_input_channels", channels}});
    return true;
  } catch (const std::exception& e) {
    // _close_input_stream rethrows failures of stop and close. They are swallowed here so that
    // they do not replace the error that made the open fail.
    try {
      _close_input_stream();
    } catch (...) {
    }
    // The inner handler has ended by now, so current_exception() is the open error again and not
    // one from the clean-up.
    _capture_setup_failure = CaptureSetupFailure{QStringLiteral("stream_open_failed"), std::current_exception()};
    diag_trace::trace_exception("audio_engine", "capture.stream.open_failed", "AUDIO_CAPTURE_OPEN_FAILED", &e,
                                {{"source", capture_source},
                                 {"error", message_of(e)},
                                 {"phase", "stream_open"},
                                 {"backend", MICROPHONE_BACKEND},
                                 {"samplerate", TARGET_SAMPLE_RATE},
                                 {"channels", MIC_CAPTURE_CHANNELS},
                                 {"sample_format", "pcm_s16le"}});
    return false;
  }
}

std::optional<QByteArray> AudioEngine::_read_input_stream_chunk(const QString& capture_source, std::int64_t session_id,
                                                                std::stop_token stop) {
  // None means that no stream is open; a read that brought nothing returns the chunk's data as it
  // is.
  if (!stream) return std::nullopt;
  InputChunk chunk = stream->read(CAPTURE_CHUNK_FRAMES, capture_read_wait, std::move(stop));
  // An overflow is only traced. The data of the chunk is still returned, so the recording goes on
  // with a gap instead of ending.
  if (chunk.overflowed)
    trace("capture.stream.status", {{"source", capture_source.isEmpty() ? MICRO : capture_source},
                                    {"session_id", session_id},
                                    {"status", "input_overflow"}});
  return std::move(chunk.data);
}

// The stream is moved out of the member first, so a repeated call finds nothing to close. A
// failing stop() does not keep close() from running, and the first failure is thrown at the end,
// once everything has been released.
void AudioEngine::_close_input_stream() {
  std::unique_ptr<AudioInputStream> open = std::move(stream);
  stream.reset();
  _input_stream_open.store(false);
  std::exception_ptr failure;
  if (open) {
    try {
      open->stop();
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      open->close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  // Has to come before the rethrow; otherwise a failed stop or close would leave the runtime lock
  // held and block the next open.
  _release_sounddevice_runtime_lock();
  if (failure) std::rethrow_exception(failure);
}

// The flag makes this callable on every path, whether or not the lock was taken. It stands for the
// main input stream's hold only; the mixed microphone takes and releases its own.
void AudioEngine::_release_sounddevice_runtime_lock() {
  if (!_sounddevice_runtime_lock_held) return;
  _sounddevice_runtime_lock_held = false;
  runtime::SOUNDDEVICE_RUNTIME_LOCK.release_once();
}

// ---------------------------------------------------------------------------
// System-audio loopback

bool AudioEngine::_is_default_system_audio_selection(const QString& label) {
  const QString value = text_utils::lower(text_utils::trimmed(label));
  // No stored label counts as the default choice, as do the known labels in any letter case.
  if (value.isEmpty()) return true;
  return std::any_of(std::begin(DEFAULT_OUTPUT_LABELS), std::end(DEFAULT_OUTPUT_LABELS),
                     [&](const char* known) { return value == QLatin1String(known); });
}

// Tries the stored id, then the exact name, then a part of the name, and last the default output.
// None is returned when the facility is missing, the list fails or is empty, or the default cannot
// be read.
std::optional<Speaker> AudioEngine::_resolve_system_audio_speaker() {
  _ensure_imports();
  const std::shared_ptr<LoopbackFacility> facility = _soundcard_binding();
  if (!facility) {
    trace("system_audio.soundcard_unavailable");
    return std::nullopt;
  }
  std::vector<Speaker> speakers;
  try {
    speakers = facility->all_speakers();
  } catch (const std::exception& e) {
    trace("system_audio.speakers.enumeration_failed", {{"error", message_of(e)}}, &e);
    return std::nullopt;
  }
  if (speakers.empty()) {
    trace("system_audio.speakers.empty");
    return std::nullopt;
  }
  const QString preferred_id = text_utils::trimmed(system_audio_device_id.get());
  const QString preferred_name = text_utils::trimmed(system_audio_device_name.get());
  if (!preferred_id.isEmpty()) {
    // An id that matches nothing is no failure; the search goes on with the name.
    for (const Speaker& speaker : speakers) {
      if (text_utils::trimmed(speaker.id) != preferred_id) continue;
      trace("system_audio.speaker.resolved",
            {{"strategy", "id"}, {"speaker_name", speaker.name}, {"speaker_id", preferred_id}});
      return speaker;
    }
  }
  // A default label is not a device name, so it skips both name passes and goes straight to the
  // default output.
  if (!preferred_name.isEmpty() && !_is_default_system_audio_selection(preferred_name)) {
    const QString wanted = text_utils::lower(preferred_name);
    for (const Speaker& speaker : speakers) {
      const QString name = text_utils::trimmed(speaker.name);
      if (text_utils::lower(name) != wanted) continue;
      trace("system_audio.speaker.resolved",
            {{"strategy", "name-exact"}, {"speaker_name", name}, {"speaker_id", speaker.id}});
      return speaker;
    }
    // Runs only after the exact pass has covered the whole list. With "HDMI 2" listed before
    // "HDMI" and "hdmi" wanted, the exact pass picks "HDMI"; a single combined pass would have
    // taken "HDMI 2".
    for (const Speaker& speaker : speakers) {
      const QString name = text_utils::trimmed(speaker.name);
      if (!text_utils::lower(name).contains(wanted)) continue;
      trace("system_audio.speaker.resolved", {{"strategy", "name-substring"},
                                              {"speaker_name", name},
                                              {"speaker_id", speaker.id},
                                              {"requested_name", preferred_name}});
      return speaker;
    }
  }
  // Also reached when a stored id or name matched no speaker, so an output that has gone is
  // replaced by the current default.
  try {
    const Speaker speaker = facility->default_speaker();
    trace("system_audio.speaker.resolved",
          {{"strategy", "default"}, {"speaker_name", speaker.name}, {"speaker_id", speaker.id}});
    return speaker;
  } catch (const std::exception& e) {
    trace("system_audio.default_speaker_failed", {{"error", message_of(e)}}, &e);
    return std::nullopt;
  }
}

bool AudioEngine::_setup_system_audio_loopback() {
  _ensure_imports();
  // Closes a recorder left from an earlier set-up before the new one is opened.
  _close_system_audio_loopback();
  const std::optional<Speaker> speaker = _resolve_system_audio_speaker();
  // No failure reason is written here: the no_device that _setup_audio_resilience set in advance
  // stands.
  if (!speaker) return false;
  try {
    const std::shared_ptr<LoopbackFacility> facility = _soundcard_binding();
    const LoopbackSource source = facility->loopback_source(speaker->id, speaker->name);
    loopback_recorder = facility->open_recorder(source, TARGET_SAMPLE_RATE, CAPTURE_CHUNK_FRAMES);
    _loopback_open.store(true);
    // The loopback becomes the one main input: the microphone stream and its open flag are
    // cleared. A microphone to be mixed in has its own member and is not touched.
    stream.reset();
    _input_stream_open.store(false);
    trace("system_audio.loopback.ready", {{"speaker_name", speaker->name},
                                          {"speaker_id", speaker->id},
                                          {"loopback_name", source.name},
                                          {"loopback_id", source.id},
                                          {"channels", source.channels ? Json(*source.channels) : Json(nullptr)},
                                          {"samplerate", TARGET_SAMPLE_RATE},
                                          {"blocksize", CAPTURE_CHUNK_FRAMES}});
    return true;
  } catch (const std::exception& e) {
    _capture_setup_failure = CaptureSetupFailure{QStringLiteral("loopback_open_failed"), std::current_exception()};
    trace("system_audio.loopback.open_failed",
          {{"speaker_name", speaker->name}, {"speaker_id", speaker->id}, {"error", message_of(e)}}, &e);
    // Covers the case where the recorder was already open when a later step threw.
    _close_system_audio_loopback();
    return false;
  }
}

// The member is emptied and the flag cleared before close() runs, so an error in it, which is only
// traced, cannot leave the loopback looking open. Calling it with nothing open does nothing.
void AudioEngine::_close_system_audio_loopback() noexcept {
  std::unique_ptr<LoopbackRecorder> recorder = std::move(loopback_recorder);
  loopback_recorder.reset();
  _loopback_open.store(false);
  if (!recorder) return;
  try {
    recorder->close();
  } catch (const std::exception& e) {
    trace("system_audio.loopback.close_failed", {{"error", message_of(e)}}, &e);
  } catch (...) {
    trace("system_audio.loopback.close_failed", {{"error", "unknown error"}});
  }
}

std::optional<QByteArray> AudioEngine::_read_system_audio_chunk(std::stop_token stop) {
  if (!loopback_recorder) return std::nullopt;
  const FloatBlock block = loopback_recorder->record(CAPTURE_CHUNK_FRAMES, capture_read_wait, std::move(stop));
  // A wait that ended without sound gives none, the same answer as a missing recorder, so none by
  // itself does not mean that the capture has ended.
  if (block.frames <= 0) return std::nullopt;
  return _float_block_to_pcm16(block);
}

// Averages the channels of each frame to mono, clamps, scales and rounds to little-endian PCM16. A
// stereo frame of 0.5 and 0.25 averages to 0.375, which times 32767 is 12287.625 and becomes
// 12288.
QByteArray AudioEngine::_float_block_to_pcm16(const FloatBlock& block) {
  // A channel count of zero or less is taken as one, which also keeps the division below from
  // dividing by zero.
  const int channels = std::max(1, block.channels);
  // Trusts the smaller of the stated and the present frames: 640 stated stereo frames with only
  // 1000 samples give 500, so the loop cannot read past the block.
  const int frames = std::min<int>(block.frames, static_cast<int>(block.samples.size() / channels));
  QByteArray pcm(frames * 2, '\0');
  auto* out = reinterpret_cast<uchar*>(pcm.data());
  // nearbyint follows the thread's current rounding mode, so it is set to nearest for the loop and
  // put back afterwards for the other code on this thread.
  const int previous_rounding = std::fegetround();
  std::fesetround(FE_TONEAREST);
  for (int i = 0; i < frames; ++i) {
    float value = block.samples[static_cast<std::size_t>(i) * channels];
    if (channels > 1) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += block.samples[static_cast<std::size_t>(i) * channels + c];
      value = sum / static_cast<float>(channels);
    }
    // The clamp must come before the cast, as converting an out-of-range float to qint16 is
    // undefined. 1.5 becomes 32767 and -1.0 becomes -32767; -32768 is never produced.
    value = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
    qToLittleEndian(static_cast<qint16>(std::nearbyint(value)), out + 2 * i);
  }
  std::fesetround(previous_rounding);
  return pcm;
}

// ---------------------------------------------------------------------------
// Microphone mix for system audio

void AudioEngine::_sync_system_audio_microphone() {
  const bool enabled = system_audio_include_microphone.load() || _meeting_capture_active;
  // Acts only when the wish changes, which makes repeated calls cheap. The wish is stored before
  // the open is tried, so a microphone that failed to open is not tried again until mixing is
  // switched off and on.
  if (enabled == _system_audio_microphone_requested) return;
  _system_audio_microphone_requested = enabled;
  _close_system_audio_microphone();
  if (!enabled) return;
  // Held for as long as the mixed microphone is open. The lock must let its holder take it again:
  // the lookup below can reach _query_wasapi_state, which locks it too.
  runtime::SOUNDDEVICE_RUNTIME_LOCK.lock();
  try {
    const std::optional<DeviceLookup> found = _find_wasapi_device();
    if (!found) throw std::runtime_error("Microphone unavailable");
    _system_audio_microphone_stream = _create_wasapi_input_stream(*found);
    _system_audio_microphone_stream->start();
  } catch (const std::exception& e) {
    trace("system_audio.microphone.unavailable", {{"error", message_of(e)}}, &e);
    // Each path releases the hold once. Without a stream the close method would return early and
    // release nothing, so it is done here; if start() failed, the stream exists and the close
    // method releases the lock.
    if (!_system_audio_microphone_stream)
      runtime::SOUNDDEVICE_RUNTIME_LOCK.release_once();
    else
      _close_system_audio_microphone();
  }
}

// The result has the length of chunk: where the microphone has too few samples, the tail stays
// pure system audio, and surplus samples wait in the backlog. On an error the microphone is closed
// and the system audio goes on unmixed.
QByteArray AudioEngine::_mix_system_audio_microphone(const QByteArray& chunk) {
  if (!_system_audio_microphone_stream || !(system_audio_include_microphone.load() || _meeting_capture_active))
    return chunk;
  try {
    const long available = _system_audio_microphone_stream->read_available();
    QByteArray backlog = _system_audio_microphone_backlog;
    // Takes only the frames already there, with a zero wait, so that a slow microphone does not
    // hold up the system audio.
    if (available > 0)
      backlog += _system_audio_microphone_stream->read(static_cast<int>(available), std::chrono::milliseconds(0), {}).data;
    if (chunk.size() % 2 != 0) throw std::invalid_argument("Invalid PCM16 capture chunk.");
    const qsizetype samples = chunk.size() / 2;
    // Bounds how far the microphone can lag. For a 640-sample chunk the limit is 2 * (640 + 1600)
    // = 4480 bytes: of 3000 waiting frames the newest 2240 are kept, 640 are mixed now and 1600,
    // or 100 ms, are carried over.
    const qsizetype limit = 2 * (samples + MIC_MIX_MAX_BACKLOG_FRAMES);
    if (backlog.size() > limit) backlog = backlog.right(limit);
    const qsizetype take = std::min<qsizetype>(backlog.size() / 2, samples);
    _system_audio_microphone_backlog = backlog.mid(2 * take);
    QByteArray mixed = chunk;
    const auto* mic = reinterpret_cast<const uchar*>(backlog.constData());
    auto* out = reinterpret_cast<uchar*>(mixed.data());
    for (qsizetype i = 0; i < take; ++i) {
      // Added as int so that the sum cannot wrap: 30000 + 10000 gives 40000, which is clamped to
      // 32767.
      const int sum = qFromLittleEndian<qint16>(out + 2 * i) + qFromLittleEndian<qint16>(mic + 2 * i);
      qToLittleEndian(static_cast<qint16>(std::clamp(sum, -32768, 32767)), out + 2 * i);
    }
    return mixed;
  } catch (const std::exception& e) {
    trace("system_audio.microphone.read_failed", {{"error", message_of(e)}}, &e);
    // The stored wish stays on, so _sync_system_audio_microphone does not reopen the microphone
    // until the setting changes.
    _close_system_audio_microphone();
    return chunk;
  }
}

void AudioEngine::_close_system_audio_microphone() noexcept {
  std::unique_ptr<AudioInputStream> open = std::move(_system_audio_microphone_stream);
  _system_audio_microphone_stream.reset();
  _system_audio_microphone_backlog.clear();
  // Without a stream there is no lock hold to give back, so returning here keeps the release at
  // the end paired with the lock taken in _sync_system_audio_microphone.
  if (!open) return;
  // Each step is guarded on its own: a failing stop() skips neither close() nor the release of the
  // lock, and nothing escapes the noexcept method.
  auto traced = [](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      trace("system_audio.microphone.close_failed", {{"error", message_of(e)}}, &e);
    } catch (...) {
      trace("system_audio.microphone.close_failed", {{"error", "unknown error"}});
    }
  };
  traced([&] { open->stop(); });
  traced([&] { open->close(); });
  runtime::SOUNDDEVICE_RUNTIME_LOCK.release_once();
}

// ---------------------------------------------------------------------------
// Microphone resolution and cache

std::optional<long long> AudioEngine::_safe_device_index(const Json& value) {
  // Null and empty text mean that no index is stored, so the default input is used. The sign is
  // not checked here; callers that index a device list test the range themselves.
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return std::nullopt;
  return loose_value::integer_reading(value);
}

WasapiState AudioEngine::_query_wasapi_state() {
  // Stands outside the try, so a failure to bind PortAudio reaches the caller, while a failed
  // query below gives an empty state with no host API.
  _ensure_imports();
  try {
    const std::shared_ptr<AudioBackend> backend = _sounddevice_binding();
    Json host_apis;
    Json devices;
    {
      // Both lists are read under one hold because they refer to each other by position: a device
      // names its host API by index, and a host API names its default device by index.
      std::lock_guard guard(runtime::SOUNDDEVICE_RUNTIME_LOCK);
      host_apis = backend->host_apis();
      devices = backend->devices();
    }
    WasapiState state;
    int index = 0;
    // The position in the list is the index that the hostapi field of a device refers to, so it is
    // counted along; the first name containing CAPTURE_HOST_API_NAME wins.
    for (const Json& api : host_apis) {
      if (text_field(api, "name").contains(QLatin1String(CAPTURE_HOST_API_NAME))) {
        state.hostapi = index;
        break;
      }
      ++index;
    }
    if (!state.hostapi) return {};
    state.devices = devices.is_array() ? devices : Json::array();
    const std::optional<long long> default_input =
        _safe_device_index(field_or_null(host_apis[*state.hostapi], "default_input_device"));
    // PortAudio marks "no default input" with a negative index, which is stored as none.
    if (default_input && *default_input >= 0) state.default_input = default_input;
    return state;
  } catch (...) {
    return {};
  }
}

bool AudioEngine::_refresh_sounddevice_snapshot() {
  _ensure_imports();
  return runtime::refresh_sounddevice_snapshot(_sounddevice_binding().get());
}

// Built from the user's stored choice and not from the device found, so any change of the setting
// makes the cached entry miss.
MicrophoneSelectionKey AudioEngine::_microphone_cache_selection_key() const {
  return {_safe_device_index(device_id.get()), text_utils::trimmed(device_name.get())};
}

// A device index can pass to other hardware after a rescan, so the index alone proves nothing.
// These fields are compared to see whether it still means the same device.
Json AudioEngine::_microphone_cache_fingerprint(const Json& info) {
  return Json::array({field_or_null(info, "hostapi"), Json(text_field(info, "name")),
                      field_or_null(info, "max_input_channels"), field_or_null(info, "default_samplerate")});
}

void AudioEngine::_invalidate_cached_wasapi_microphone(const QString& reason) {
  {
    std::lock_guard guard(_microphone_cache_lock);
    // Nothing cached means no trace either, so repeated invalidations leave a single record.
    if (!_cached_wasapi_microphone) return;
    _cached_wasapi_microphone.reset();
  }
  trace("capture.microphone_cache.invalidated", {{"reason", reason.isEmpty() ? QStringLiteral("unknown") : reason}});
}

void AudioEngine::_remember_wasapi_microphone(int target_id, const Json& info) {
  const MicrophoneSelectionKey key = _microphone_cache_selection_key();
  // Without a stored index the device found is only the current default, which may change at any
  // time, so the slot is emptied instead of filled.
  if (!key.first) {
    std::lock_guard guard(_microphone_cache_lock);
    _cached_wasapi_microphone.reset();
    return;
  }
  {
    std::lock_guard guard(_microphone_cache_lock);
    _cached_wasapi_microphone = MicrophoneCacheEntry{key, target_id, _microphone_cache_fingerprint(info)};
  }
  trace("capture.microphone_cache.refreshed", {{"device_id", target_id}, {"device_name", text_field(info, "name")}});
}

// Returns a copy made under the lock, since another thread may invalidate the entry while the
// engine thread is using it.
std::optional<MicrophoneCacheEntry> AudioEngine::_cached_wasapi_microphone_entry() const {
  std::lock_guard guard(_microphone_cache_lock);
  return _cached_wasapi_microphone;
}

// Returns the cached device only if an index is stored, the choice is unchanged and a fresh query
// still shows the same device with an input. Except for an empty slot, each miss also clears the
// entry, so the next lookup scans.
std::optional<DeviceLookup> AudioEngine::_get_cached_wasapi_microphone() {
  const MicrophoneSelectionKey key = _microphone_cache_selection_key();
  if (!key.first) {
    _invalidate_cached_wasapi_microphone(QStringLiteral("system_default_dynamic"));
    return std::nullopt;
  }
  const std::optional<MicrophoneCacheEntry> entry = _cached_wasapi_microphone_entry();
  if (!entry) return std::nullopt;
  if (entry->selection_key != key) {
    _invalidate_cached_wasapi_microphone(QStringLiteral("selection_changed"));
    return std::nullopt;
  }
  const int stored = entry->device_id;
  _ensure_imports();
  Json fresh;
  try {
    std::lock_guard guard(runtime::SOUNDDEVICE_RUNTIME_LOCK);
    fresh = _sounddevice_binding()->device(stored);
    // An empty record yields a fingerprint of nulls and an empty name, which ends in the
    // device_changed branch below.
    if (fresh.is_null()) fresh = Json::object();
  } catch (...) {
    _invalidate_cached_wasapi_microphone(QStringLiteral("device_query_failed"));
    return std::nullopt;
  }
  long long channels = 0;
  try {
    channels = integer_or_zero(fresh, "max_input_channels");
  } catch (...) {
    // An unreadable channel count is treated as no input and so rejects the entry.
    channels = 0;
  }
  if (_microphone_cache_fingerprint(fresh) != entry->fingerprint || channels <= 0) {
    _invalidate_cached_wasapi_microphone(QStringLiteral("device_changed"));
    return std::nullopt;
  }
  trace("capture.microphone_cache.hit", {{"device_id", stored}, {"device_name", text_field(fresh, "name")}});
  // Carries the record just queried, not the data stored with the entry.
  return DeviceLookup{stored, fresh, {}};
}

std::optional<DeviceLookup> AudioEngine::_find_wasapi_device(bool allow_cached, bool refresh_default) {
  try {
    // Without a stored device index the sound server, when there is one,
    // records: the chosen source, or its default one. Its streams wait with
    // a deadline and never for the server, where the audio library's ALSA
    // device waits on a stalled server for good.
    if (!_safe_device_index(device_id.get())) {
      _ensure_imports();
      const std::shared_ptr<LoopbackFacility> server = _soundcard_binding();
      // None means that there is no server, while an empty list means a server without listed
      // sources. The second still leads to the server's default source below.
      std::optional<std::vector<InputSource>> listed;
      try {
        if (server) listed = server->input_sources();
      } catch (const AudioBackendError& e) {
        // The audio library's devices go through this server too: taking
        // them would wait on it for good.
        if (e.code() != SOUND_SERVER_UNRESPONSIVE) throw;
        _capture_setup_failure = CaptureSetupFailure{QString::fromLatin1(SOUND_SERVER_UNRESPONSIVE),
                                                     std::current_exception()};
        trace("capture.sound_server_unresponsive");
        return std::nullopt;
      }
      // Compares the trimmed id with the trimmed ids of the list. The record for a match is made
      // by hand with one channel, which is just enough to pass the channel check in
      // _open_wasapi_input_stream.
      if (const std::optional<QString> source = chosen_source(device_id.get())) {
        if (listed && std::any_of(listed->begin(), listed->end(),
                                  [&](const InputSource& s) { return text_utils::trimmed(s.id) == *source; }))
          return DeviceLookup{-1, Json{{"name", device_name.get()}, {"max_input_channels", MIC_CAPTURE_CHANNELS}},
                              *source};
        // A source the server does not list (gone, or no server) leaves the
        // text to the default input, and the user is told.
        trace("capture.input_source.missing", {{"device_id", *source}});
        std::int64_t session_id = 0;
        {
          // The lock is let go before the signal is emitted, so a directly connected slot may take
          // it without a deadlock.
          std::lock_guard guard(_recording_state_lock);
          session_id = _capture_session_id;
        }
        const QString name = text_utils::trimmed(device_name.get());
        emit capture_microphone_missing(session_id, name.isEmpty() ? *source : name);
      }
      if (listed)
        return DeviceLookup{
            -1, Json{{"name", DEFAULT_SOURCE_NAME}, {"max_input_channels", MIC_CAPTURE_CHANNELS}},
            QString::fromLatin1(DEFAULT_SOURCE_NAME)};
      // No server: the audio library's default input, read afresh once.
      if (refresh_default) _refresh_sounddevice_snapshot();
    }
    // Of use only with a stored index; without one the cache answers none and clears itself.
    if (allow_cached) {
      if (std::optional<DeviceLookup> cached = _get_cached_wasapi_microphone()) return cached;
    }
    const WasapiState state = _query_wasapi_state();
    if (!state.hostapi) return std::nullopt;
    const int hostapi = *state.hostapi;
    const auto count = static_cast<long long>(state.devices.size());
    // The range is tested before the list is indexed, and the device must belong to the capture
    // host API.
    const bool default_valid = state.default_input && *state.default_input >= 0 && *state.default_input < count &&
                               on_hostapi(state.devices[*state.default_input], hostapi);
    const std::optional<long long> selected = _safe_device_index(device_id.get());
    const bool explicit_selection = selected.has_value();
    // The stored name counts only together with a stored index; otherwise it stays empty, no name
    // search is made and the default input is used.
    const QString preferred_name = explicit_selection ? folded_name(device_name.get()) : QString();
    auto has_input = [](const Json& record) {
      try {
        return integer_or_zero(record, "max_input_channels") > 0;
      } catch (...) {
        return false;
      }
    };
    // An index is accepted only while its device still bears the stored name. Suppose index 4 was
    // stored as "USB Mic", but 4 is now "Webcam" and 6 is "USB Mic": this is false, name_match
    // becomes 6, the candidates are {-1, 6} and device 6 is taken.
    const bool selected_valid =
        explicit_selection && *selected >= 0 && *selected < count && on_hostapi(state.devices[*selected], hostapi) &&
        has_input(state.devices[*selected]) &&
        (preferred_name.isEmpty() || folded_name(text_field(state.devices[*selected], "name")) == preferred_name);
    // With several inputs of the same name the first in the list is taken; -1 means no match.
    long long name_match = -1;
    if (!preferred_name.isEmpty()) {
      for (long long i = 0; i < count; ++i) {
        const Json& record = state.devices[i];
        if (on_hostapi(record, hostapi) && has_input(record) &&
            folded_name(text_field(record, "name")) == preferred_name) {
          name_match = i;
          break;
        }
      }
    }
    std::vector<long long> candidates;
    if (explicit_selection)
      candidates = {selected_valid ? *selected : -1, name_match};
    else
      candidates = {default_valid ? *state.default_input : -1};
    // -1 entries are skipped. An explicit choice whose index and name both fail gives none: the
    // default input is not put in its place, and the caller may rescan and ask again.
    for (const long long candidate : candidates) {
      if (candidate < 0) continue;
      try {
        const Json& record = state.devices.at(candidate);
        if (!on_hostapi(record, hostapi) || !has_input(record)) continue;
        // Caches an explicitly chosen device; for the default input the same call empties the
        // cache.
        _remember_wasapi_microphone(static_cast<int>(candidate), record);
        return DeviceLookup{static_cast<int>(candidate), record, {}};
      } catch (...) {
        continue;
      }
    }
    return std::nullopt;
  } catch (...) {
    // Errors from binding, the server list or the scan all end as "not found", so the callers' own
    // handling of a missing microphone applies.
    return std::nullopt;
  }
}

}  // namespace pv
