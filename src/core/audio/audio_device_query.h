#pragma once
// The background audio-device query of the setup window, without widgets:
// the request record, the worker that walks its phases (tracing each, so a
// stuck phase can be named) and the time-out handler over the three members
// of its owner that it reads.
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/audio/audio_backend.h"
#include "core/audio/audio_device_catalog.h"
#include "core/common/json.h"

class QTimer;

namespace pv::audio_device_query {

inline constexpr int QUERY_TIMEOUT_MS = 8000;

struct AudioDeviceQueryRequest {
  int request_id = 0;
  bool force = false;
  QString reason;
  bool refresh_microphone_backend = false;
  bool microphone_refresh_skipped_recording = false;
  bool microphone_refresh_skipped_capture_busy = false;
  QString default_microphone_label;
  QString fallback_microphone_label;
  QString default_system_output_label;
};

// What a query found: both lists in order, default entries first. After a
// failure each list holds its one fallback entry and error says why.
struct AudioDeviceQueryResult {
  int request_id = 0;
  bool force = false;
  QString reason;
  std::vector<AudioDeviceItem> microphones;
  std::vector<AudioDeviceItem> system_outputs;
  bool microphone_backend_refreshed = false;
  bool microphone_refresh_skipped_recording = false;
  bool microphone_refresh_skipped_capture_busy = false;
  QString error;
};

// The answer for a request that never produced one: its fallback entries
// and the error text.
AudioDeviceQueryResult fallback_result(const AudioDeviceQueryRequest& request, const QString& error);

// The device-library loader the worker calls in its "sounddevice_import"
// phase; replaceable (the self-test blocks it). Any thread.
using Loader = std::function<std::shared_ptr<AudioBackend>()>;
Loader _get_sounddevice();
// Installs a loader; an empty one restores the native-audio runtime's.
// Returns the previous one.
Loader set_sounddevice_loader(Loader loader);
// The speaker enumerator of the "soundcard_import" phase.
using SoundcardLoader = std::function<std::shared_ptr<LoopbackFacility>()>;
SoundcardLoader _get_soundcard();

class AudioDeviceQueryWorker : public QObject {
  Q_OBJECT
 public:
  explicit AudioDeviceQueryWorker(AudioDeviceQueryRequest request);

  // A worker shared by its owner and the engine's queue; the last holder may
  // let go on any thread, the object is still deleted on its own thread.
  static std::shared_ptr<AudioDeviceQueryWorker> create(AudioDeviceQueryRequest request);
  // The callable for the engine's queue: runs the worker once. When it is
  // dropped unrun (the engine refused it or stopped first) the worker answers
  // with an error result all the same, so every request is answered once.
  static std::function<void()> task(std::shared_ptr<AudioDeviceQueryWorker> worker);

  // Inside the native-audio scope on the calling thread: walks every phase,
  // then emits finished exactly once, with an error result when a phase or
  // the scope itself failed.
  void run();

  const AudioDeviceQueryRequest& request() const { return _request; }
  QString phase() const;
  std::optional<std::int64_t> thread_id() const;
  bool finished_flag() const;
  double started_at() const { return _started_at; }
  double phase_started_at() const;

 signals:
  void finished(const pv::audio_device_query::AudioDeviceQueryResult& result);

 private:
  void enter(const QString& phase);
  void answer(const AudioDeviceQueryResult& result);

  const AudioDeviceQueryRequest _request;
  const double _started_at;
  mutable std::mutex _lock;  // guards the fields below (the time-out handler reads them)
  QString _phase = QStringLiteral("scheduled");
  double _phase_started_at;
  std::optional<std::int64_t> _thread_id;
  bool _finished = false;
  std::atomic<bool> _answered{false};
};

// What the time-out handler reads of the setup window.
struct AudioDeviceQueryOwner {
  std::map<int, QTimer*> _audio_devices_timeout_timers;
  std::map<int, std::shared_ptr<AudioDeviceQueryWorker>> _audio_devices_workers;
  int _audio_devices_active_request_id = 0;
};

// A query's timer fired: traces "audio_devices.load_timeout" with the
// worker's phase when the active request is still unfinished.
void _on_audio_devices_query_timeout(AudioDeviceQueryOwner& owner, std::optional<int> request_id);

}  // namespace pv::audio_device_query

Q_DECLARE_METATYPE(pv::audio_device_query::AudioDeviceQueryResult)
