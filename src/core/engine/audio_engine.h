#pragma once
// AudioEngine: the one object through which the application captures audio
// and turns it into text. It is a QThread whose body is the capture loop,
// the only thread that touches native audio.
//
// The engine is one class whose work is split by side, one source file each:
//   audio_engine.cpp            constructor, destructor
//   audio_engine_capture*.cpp   recording control, capture loop, inputs,
//                               device resolution, device queries
//   audio_engine_server.cpp     recognition server control
//   audio_engine_inference.cpp  transcription requests and the live worker
// Every side reads and writes the members below; each side keeps its members
// and methods in its own section of this header and is initialised by its
// own _init_*_state step of the constructor.
#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <variant>

#include "core/audio/audio_backend_runtime.h"
#include "core/audio/wav_writer.h"
#include "core/common/blocking_queue.h"
#include "core/common/guarded.h"
#include "core/common/json.h"
#include "core/engine/audio_engine_capture.h"
#include "core/glossary/glossary.h"

namespace pv {

class ChildProcess;
class CloudTranscriptionService;
class OpenAIByokService;
class QwenTextTranslator;

// The runtime layout the controller hands over; empty texts take defaults.
struct AudioEngineRuntimeLayout {
  QString server_dir;
  QString server_exe;
  QString silero_vad_model_path;
  QString transcription_model_path;
  QString turbo_model_path;
  std::function<void()> runtime_integrity_verifier;
  std::exception_ptr local_runtime_error;
};

struct AudioEngineConfig {
  AudioEngineRuntimeLayout runtime_layout;
  std::shared_ptr<CloudTranscriptionService> cloud_transcription_service;
  std::shared_ptr<OpenAIByokService> openai_byok_service;
  std::shared_ptr<QwenTextTranslator> local_translation_service;
  bool history_enabled = false;
};

// A finished live capture waiting for the live transcription worker.
struct LiveTranscriptionTask {
  LiveCapture capture;
  std::int64_t session_id = 0;
  bool translation_allowed = true;
  std::optional<GlossarySnapshot> glossary_snapshot;
};

// An item of the engine thread's queue.
using CaptureQueueItem = std::variant<CaptureRequest, audio_backend_runtime::AudioDeviceQuery>;

class AudioEngine : public QThread {
  Q_OBJECT

 public:
  explicit AudioEngine(AudioEngineConfig config = {});
  // Stops the engine thread (as stop_engine does) before members go away.
  ~AudioEngine() override;

 signals:
  void text_recognized(qint64 session_id, const QString& text);
  void speech_detected(double level);
  void error_occurred(const QString& message);
  void live_transcription_error(qint64 session_id, const QString& code);
  void local_transcription_failed(qint64 session_id, const pv::Json& payload);
  void inference_progress(int percent);
  void voice_engine_state_changed(const QString& state);
  void fatal_error_occurred(std::exception_ptr error);
  void live_history_payload_ready(qint64 session_id, const pv::Json& payload);
  void cloud_quota_updated(const pv::Json& quota);
  void live_capture_unprocessed(qint64 session_id, const QString& mode, const QString& code, const QString& job_id);
  void capture_ready(qint64 session_id);
  void capture_finished();
  void capture_limit_reached(qint64 session_id);
  void live_transcription_duration(qint64 session_id, double seconds);
  void meeting_capture_finished(qint64 session_id, const QString& wav_path);

 public:
  // ======================================================================
  // Runtime paths (set once by the constructor)
  // ======================================================================
  QString base_dir;
  QString server_dir;
  QString server_exe;
  std::function<void()> runtime_integrity_verifier;
  std::exception_ptr local_runtime_error;
  QString silero_vad_model_path;
  QString server_lock_path;
  QString transcription_model_path;
  QString turbo_model_path;

  // ======================================================================
  // Server side (audio_engine_server.cpp)
  // ======================================================================
  int server_port = 0;
  QString server_request_path;
  QString server_inference_path;
  std::mutex _server_lock;                       // server_process, current_model_path, job fields
  std::recursive_mutex _server_lifecycle_lock;   // start, stop, restart, verification
  std::shared_ptr<ChildProcess> server_process;
  std::optional<QString> current_model_path;
  std::optional<std::int64_t> _server_job_pid;
  std::map<std::int64_t, std::uint64_t> _server_startup_affinity_masks;
  std::set<std::int64_t> _server_runtime_qos_restored_pids;
  QString _model_load_lease_failure_reason;
  std::mutex _voice_engine_bootstrap_lock;
  bool _voice_engine_bootstrap_started = false;
  QString _voice_engine_state = QStringLiteral("voice_engine_idle");
  int cpu_cores = 1;
  int server_threads = 1;
  QString local_compute_mode = QStringLiteral("auto");
  std::optional<bool> has_gpu;
  QString gpu_name;
  Json _local_compute_failure = Json::object();

  // An unused loopback TCP port.
  static int _find_free_port();
  // "/<prefix cleaned>-<32 random hexadecimal digits>".
  static QString _build_private_http_path(const QString& prefix);
  void _log_server_lifecycle(const QString& event, const Json& payload = Json::object());
  // Stops the engine: no new work, the current capture discarded, the engine
  // thread joined.
  void stop_engine();

  // ======================================================================
  // Inference side (audio_engine_inference.cpp)
  // ======================================================================
  std::shared_ptr<QwenTextTranslator> text_translator;
  std::shared_ptr<CloudTranscriptionService> cloud_transcription_service;
  std::shared_ptr<OpenAIByokService> openai_byok_service;
  std::mutex _inference_lock;
  std::mutex _inference_state_lock;
  QString _active_inference_mode;
  std::mutex _translation_preload_exclusion_lock;
  std::set<std::uint64_t> _translation_preload_exclusions;
  BlockingQueue<LiveTranscriptionTask> _live_transcription_queue;
  std::atomic<bool> _live_transcription_stop_event{false};
  std::mutex _live_inference_priority_lock;
  int _live_inference_priority_count = 0;
  bool history_enabled = false;
  bool vad_enabled = true;
  QString spoken_language = QStringLiteral("auto");
  bool translation_enabled = false;
  QString translation_target_language = QStringLiteral("en");
  QString active_prompt_content;
  GlossarySnapshot active_glossary_snapshot = GlossarySnapshot::empty();
  // Installed by the controller before start(): keeps a failed live capture
  // as an audio-file job (true), could not (false), or the session was
  // cancelled (none).
  std::function<std::optional<bool>(FailedLiveCapture& capture, std::int64_t session_id)>
      failed_live_capture_handler;
  std::function<bool(std::int64_t session_id)> is_live_capture_delivery_abandoned;

  // "local", "cloud" or "byok_openai"; written by the UI thread.
  QString model_source() const { return _model_source.get(); }
  // Any other value becomes "local".
  void set_model_source(const QString& source);
  void _translation_preload_activity_changed();
  // Puts a finished capture on the live transcription queue; false (after
  // handling it) when the worker is stopping or the capture holds nothing.
  bool enqueue_live_transcription(LiveCapture capture, std::int64_t capture_session_id,
                                  bool translation_allowed = true,
                                  std::optional<GlossarySnapshot> glossary_snapshot = std::nullopt);
  // Offers a failed capture to failed_live_capture_handler; never throws.
  std::optional<bool> _preserve_failed_live_capture(FailedLiveCapture& capture, std::int64_t session_id);

  // ======================================================================
  // Capture side (audio_engine_capture.cpp, audio_engine_capture_devices.cpp)
  // ======================================================================
  std::atomic<bool> is_running{true};
  BlockingQueue<CaptureQueueItem> _capture_requests;

  // Capture session state, guarded by _recording_state_lock (never held
  // across a call out, a queue put or a signal; taken after the native-audio
  // lock, never before it).
  std::mutex _recording_state_lock;
  bool is_recording = false;
  std::int64_t _capture_session_id = 0;
  QString capture_source = QStringLiteral("micro");
  std::set<std::int64_t> _pending_capture_session_ids;
  std::set<std::int64_t> _discarded_capture_session_ids;
  std::int64_t _capture_request_in_progress_session_id = 0;
  // Replaced whole on every change, never changed in place.
  std::shared_ptr<const std::set<std::int64_t>> _meeting_capture_session_ids =
      std::make_shared<const std::set<std::int64_t>>();

  // The user's device choice, written by the UI thread.
  Guarded<Json> device_id{Json(nullptr)};  // PortAudio index (or text holding one); null: default input
  Guarded<QString> device_name;
  Guarded<QString> system_audio_device_id;
  Guarded<QString> system_audio_device_name;
  std::atomic<bool> system_audio_include_microphone{true};

  // Installed before start(): makes the live encoder of a cloud dictation.
  std::function<std::shared_ptr<LiveCaptureEncoder>(const QString& wav_path)> live_encoder_factory;
  // The byte cap of one capture (lowered only by tests).
  std::int64_t max_live_capture_pcm_bytes = audio_engine_capture::MAX_LIVE_CAPTURE_PCM_BYTES;

  // Engine-thread state of the open inputs.
  std::unique_ptr<AudioInputStream> stream;
  bool _sounddevice_runtime_lock_held = false;
  std::unique_ptr<LoopbackRecorder> loopback_recorder;
  std::unique_ptr<AudioInputStream> _system_audio_microphone_stream;
  bool _system_audio_microphone_requested = false;
  QByteArray _system_audio_microphone_backlog;
  bool _meeting_capture_active = false;
  std::optional<CaptureSetupFailure> _capture_setup_failure;

  // ---- recording control ----
  // true starts a capture of session_id from source ("ptt", "record",
  // "system_audio", "meeting"; empty: "micro"); false stops the current one.
  void set_recording(bool val, std::int64_t session_id = 0, const QString& source = {},
                     bool translation_allowed = true,
                     std::optional<LocalModelRequirement> local_model_requirement = std::nullopt);
  // Ends the current capture; a live session's audio is discarded.
  void abort_recording();
  bool _capture_request_is_active(std::int64_t session_id);
  bool _consume_discard_flag(std::int64_t session_id);
  void _finish_capture_request(std::int64_t session_id);

  // ---- device queries (any thread) ----
  bool is_capture_backend_busy();
  // Queues callback for the engine thread; false when refused.
  bool request_audio_device_query(std::function<void()> callback);

  // ---- capture loop (engine thread) ----
  void _run_capture_loop();
  // Appends the chunk; frames written. Throws std::invalid_argument for an
  // odd byte count.
  static std::int64_t _write_capture_chunk(WavWriter& writer, const QByteArray& chunk);
  // DC-free RMS level on a full scale of 1.0.
  static double _acoustic_rms(const QByteArray& chunk);

  // ---- microphone input stream ----
  bool _setup_audio_resilience(const QString& requested_source = {});
  static std::unique_ptr<AudioInputStream> _create_wasapi_input_stream(int target_id);
  bool _open_wasapi_input_stream(const QString& capture_source, const DeviceLookup& found);
  std::optional<QByteArray> _read_input_stream_chunk(const QString& capture_source, std::int64_t session_id);
  void _close_input_stream();
  void _release_sounddevice_runtime_lock();

  // ---- system-audio loopback ----
  static bool _is_default_system_audio_selection(const QString& label);
  std::optional<Speaker> _resolve_system_audio_speaker();
  bool _setup_system_audio_loopback();
  void _close_system_audio_loopback() noexcept;
  std::optional<QByteArray> _read_system_audio_chunk();
  // 640 float frames by channels to mono PCM16 (mean, clip, round half even).
  static QByteArray _float_block_to_pcm16(const FloatBlock& block);

  // ---- microphone mix ----
  void _sync_system_audio_microphone();
  QByteArray _mix_system_audio_microphone(const QByteArray& chunk);
  void _close_system_audio_microphone() noexcept;

  // ---- microphone resolution and cache ----
  static std::optional<long long> _safe_device_index(const Json& value);
  WasapiState _query_wasapi_state();
  static bool _refresh_sounddevice_snapshot();
  MicrophoneSelectionKey _microphone_cache_selection_key() const;
  static Json _microphone_cache_fingerprint(const Json& info);
  // Any thread.
  void _invalidate_cached_wasapi_microphone(const QString& reason);
  void _remember_wasapi_microphone(int target_id, const Json& info);
  std::optional<DeviceLookup> _get_cached_wasapi_microphone();
  std::optional<DeviceLookup> _find_wasapi_device(bool allow_cached = true);
  std::optional<MicrophoneCacheEntry> _cached_wasapi_microphone_entry() const;

 protected:
  void run() override;

 private:
  // Working state of one accepted capture.
  struct CaptureWork {
    CaptureRequest request;
    QString wav_path;
    bool capture_enqueued = false;
    bool keep_capture_audio = false;
    std::int64_t sample_count = 0;
    std::unique_ptr<WavWriter> writer;
    std::shared_ptr<LiveCaptureEncoder> cloud_encoder;
    bool meeting_capture = false;
    std::int64_t chunk_count = 0;
  };

  void _init_runtime_paths(const AudioEngineRuntimeLayout& layout);
  void _init_server_state();
  void _init_inference_state(const AudioEngineConfig& config);
  void _init_capture_state();

  void _serve_capture_request(CaptureRequest request);
  void _fail_capture_start(std::int64_t session_id, const QString& source);
  bool _capture_start(CaptureWork& work);
  void _capture_chunk_loop(CaptureWork& work);
  void _stop_and_hand_off(CaptureWork& work);
  void _capture_runtime_failure(CaptureWork& work, std::exception_ptr error);
  void _capture_clean_up(CaptureWork& work);

  Guarded<QString> _model_source{QStringLiteral("local")};
  mutable std::mutex _microphone_cache_lock;
  std::optional<MicrophoneCacheEntry> _cached_wasapi_microphone;
  // Mirrors of stream / loopback_recorder for the busy test on other threads.
  std::atomic<bool> _input_stream_open{false};
  std::atomic<bool> _loopback_open{false};
};

}  // namespace pv

Q_DECLARE_METATYPE(pv::Json)
Q_DECLARE_METATYPE(std::exception_ptr)
