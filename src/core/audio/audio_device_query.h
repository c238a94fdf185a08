#pragma once
// The background audio-device query of the setup window, without widgets:
// the request record, the worker that walks its phases (tracing each, so a
// stuck phase can be named) and the time-out handler over the three members
// of its owner that it reads.
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/audio/audio_backend.h"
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

// The device-library loader the worker calls in its "sounddevice_import"
// phase; replaceable (the self-test blocks it). Any thread.
using Loader = std::function<std::shared_ptr<AudioBackend>()>;
Loader _get_sounddevice();
// Installs a loader; an empty one restores the native-audio runtime's.
// Returns the previous one.
Loader set_sounddevice_loader(Loader loader);

class AudioDeviceQueryWorker : public QObject {
  Q_OBJECT
 public:
  explicit AudioDeviceQueryWorker(AudioDeviceQueryRequest request);

  // Runs every phase on the calling thread, then emits finished.
  void run();

  const AudioDeviceQueryRequest& request() const { return _request; }
  QString phase() const;
  std::optional<std::int64_t> thread_id() const;
  bool finished_flag() const;
  double started_at() const { return _started_at; }
  double phase_started_at() const;

 signals:
  // The result record: {"request_id", "host_apis", "devices", "failed"}.
  void finished(const QByteArray& result_json);

 private:
  void enter(const QString& phase);

  const AudioDeviceQueryRequest _request;
  const double _started_at;
  mutable std::mutex _lock;  // guards the fields below (the time-out handler reads them)
  QString _phase = QStringLiteral("scheduled");
  double _phase_started_at;
  std::optional<std::int64_t> _thread_id;
  bool _finished = false;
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
