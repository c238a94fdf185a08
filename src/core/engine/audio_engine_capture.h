#pragma once
// Records and constants of the engine's capture side: the capture request,
// the live capture record handed to transcription, the recovery record of a
// failed capture, the microphone lookup result, and the module-wide handles
// of the two native audio facilities.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/audio/audio_backend.h"
#include "core/audio/loopback_facility.h"
#include "core/common/json.h"
#include "core/history/history_media.h"

namespace pv {

// (reason text, model names): a capture that must wait for the user's local
// transcription choice instead of being transcribed.
using LocalModelRequirement = std::pair<QString, QStringList>;

// A second consumer of a dictation's PCM, fed chunk by chunk beside the WAV
// file (the cloud live encoder). close() must be safe to call twice.
class LiveCaptureEncoder {
 public:
  virtual ~LiveCaptureEncoder() = default;
  virtual void feed(const QByteArray& pcm) = 0;
  virtual void end_input() = 0;
  // Waits for the encoding to end; the Ogg Opus segment plan when every one
  // of expected_frames was encoded, else none (the caller cuts the WAV).
  virtual std::optional<Json> finish(std::int64_t expected_frames) {
    (void)expected_frames;
    return std::nullopt;
  }
  virtual void close() = 0;
};

// One start of a capture, queued for the engine thread.
struct CaptureRequest {
  std::int64_t capture_session_id = 0;
  QString capture_source = QStringLiteral("micro");  // "micro" or "system_audio"
  bool translation_allowed = true;
  std::optional<LocalModelRequirement> local_model_requirement;
};

// A finished dictation capture on its way to the live transcription queue.
// Transcription works on a copy, into which the failed-capture hand-off
// writes recovery_job_id and the local failure road writes action_id.
struct LiveCapture {
  QString wav_path;
  double duration_seconds = 0.0;
  std::int64_t chunk_count = 0;
  QString source;
  std::shared_ptr<LiveCaptureEncoder> cloud_encoder;
  std::optional<LocalModelRequirement> local_model_requirement;
  QString recovery_job_id;
  QString action_id;

  // The record as the local failure payload carries it for a retry (no
  // encoder); from_dict reads it back.
  Json to_dict() const;
  static LiveCapture from_dict(const Json& record);
};

// A capture that failed while running, offered to the recovery path, which
// writes the id of the job it made into recovery_job_id.
struct FailedLiveCapture {
  QString wav_path;
  QString source;
  QString recovery_job_id;
};

// Why the last input set-up failed: ("no_device" | "no_channels" |
// "stream_open_failed" | "loopback_open_failed" | "backend_unavailable" |
// "sound_server_unresponsive",
// the error or none).
struct CaptureSetupFailure {
  QString reason;
  std::exception_ptr error;
};

// A microphone found for capture: its PortAudio index and device record.
struct DeviceLookup {
  int target_id = -1;
  Json info;
  // The sound server's source when the microphone was chosen from its list
  // (target_id is then unused).
  QString source_id;
};

// The capture host API's index, the full device list and its default input.
struct WasapiState {
  std::optional<int> hostapi;
  Json devices = Json::array();
  std::optional<long long> default_input;
};

// (usable index of device_id or none, trimmed device_name).
using MicrophoneSelectionKey = std::pair<std::optional<long long>, QString>;

struct MicrophoneCacheEntry {
  MicrophoneSelectionKey selection_key;
  int device_id = -1;
  Json fingerprint;  // [hostapi, name, max_input_channels, default_samplerate]
};

namespace audio_engine_capture {

inline constexpr int MIC_CAPTURE_CHANNELS = 1;
inline constexpr int TARGET_SAMPLE_RATE = 16000;
inline constexpr int CAPTURE_CHUNK_FRAMES = 640;
inline constexpr int MIC_MIX_MAX_BACKLOG_FRAMES = 1600;
// The longest one read of a capture waits for its source before the loop
// looks again (at the system-audio microphone among others). A stop does not
// wait for it: it ends the read at once.
inline constexpr std::chrono::milliseconds CAPTURE_READ_WAIT{10};
// How long a stop of the engine waits for its capture thread.
inline constexpr int AUDIO_THREAD_STOP_BOUND_MS = 2000;
inline constexpr std::int64_t MAX_LIVE_CAPTURE_PCM_BYTES = history_media::MAX_HISTORY_AUDIO_BYTES - 65536;

// Labels of the two input paths in the capture traces.
inline constexpr const char* MICROPHONE_BACKEND = "portaudio";
inline constexpr const char* LOOPBACK_BACKEND = "pulse_monitor";
inline constexpr const char* SOURCE_BACKEND = "pulse_source";

inline constexpr const char* AUDIO_BACKEND_UNAVAILABLE = "Audio backend unavailable";
inline constexpr const char* MICROPHONE_INACCESSIBLE = "Microphone inaccessible";
inline constexpr const char* SYSTEM_AUDIO_UNAVAILABLE = "System audio capture unavailable (loopback)";
inline constexpr const char* AUDIO_STREAM_ERROR = "Audio stream error.";
inline constexpr const char* SOUND_SYSTEM_UNRESPONSIVE = "Sound system not responding";
// The recording could not be written: its disk is full.
inline constexpr const char* RECORDING_DISK_FULL = "Recording disk full";
// The unprocessed-capture code of a dictation that a full disk ended.
inline constexpr const char* CAPTURE_DISK_FULL = "disk_full";
// The same before a single sample was written: no recording ever began.
inline constexpr const char* CAPTURE_DISK_FULL_AT_PRESS = "disk_full_at_press";

// Default-selection labels of the system-audio output.
inline constexpr const char* DEFAULT_OUTPUT_LABELS[] = {"system default output", "sortie systeme par defaut"};

// Binds the native facilities on the owner thread: the PortAudio binding
// anew on every call (errors pass on), the loopback facility once (a failure
// leaves it unavailable for good).
void _ensure_imports();
// The PortAudio binding of the last _ensure_imports; null before.
std::shared_ptr<AudioBackend> _sounddevice_binding();
enum class LoopbackFacilityState { not_tried, available, unavailable };
// The loopback facility when available; null otherwise.
std::shared_ptr<LoopbackFacility> _soundcard_binding();
// The sound server's failure to answer in time (SOUND_SERVER_UNRESPONSIVE),
// asked with a deadline before anything waits on the server without one;
// null when it answers or there is none.
std::exception_ptr _sound_server_stall();

}  // namespace audio_engine_capture
}  // namespace pv
