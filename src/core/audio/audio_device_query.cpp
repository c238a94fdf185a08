#include "core/audio/audio_device_query.h"

#include <QTimer>
#include <cmath>

#include "core/audio/audio_backend_runtime.h"
#include "core/common/clock.h"
#include "core/diagnostics/desktop_diagnostics.h"
#include "core/diagnostics/diag_trace.h"

namespace pv::audio_device_query {
namespace {

std::mutex g_loader_lock;  // guards g_loader
Loader g_loader;

double now() { return Clock::system().monotonic_seconds(); }
std::int64_t whole_ms(double seconds) { return static_cast<std::int64_t>(std::trunc(seconds * 1000.0)); }

}  // namespace

Loader _get_sounddevice() {
  std::lock_guard guard(g_loader_lock);
  if (g_loader) return g_loader;
  return [] { return audio_backend_runtime::get_sounddevice(); };
}

Loader set_sounddevice_loader(Loader loader) {
  std::lock_guard guard(g_loader_lock);
  return std::exchange(g_loader, std::move(loader));
}

AudioDeviceQueryWorker::AudioDeviceQueryWorker(AudioDeviceQueryRequest request)
    : _request(std::move(request)), _started_at(now()), _phase_started_at(_started_at) {}

QString AudioDeviceQueryWorker::phase() const {
  std::lock_guard guard(_lock);
  return _phase;
}

std::optional<std::int64_t> AudioDeviceQueryWorker::thread_id() const {
  std::lock_guard guard(_lock);
  return _thread_id;
}

bool AudioDeviceQueryWorker::finished_flag() const {
  std::lock_guard guard(_lock);
  return _finished;
}

double AudioDeviceQueryWorker::phase_started_at() const {
  std::lock_guard guard(_lock);
  return _phase_started_at;
}

void AudioDeviceQueryWorker::enter(const QString& phase) {
  const double t = now();
  {
    std::lock_guard guard(_lock);
    _phase = phase;
    _phase_started_at = t;
  }
  diag_trace::trace_event("setup_window", "audio_devices.phase",
                          Json{{"request_id", _request.request_id},
                               {"phase", phase.toStdString()},
                               {"duration_ms", whole_ms(t - _started_at)}});
}

void AudioDeviceQueryWorker::run() {
  {
    std::lock_guard guard(_lock);
    _thread_id = desktop_diagnostics::current_thread_id();
  }
  Json result = {{"request_id", _request.request_id}, {"failed", false}};
  try {
    enter(QStringLiteral("runtime_acquire"));
    enter(QStringLiteral("sounddevice_import"));
    const std::shared_ptr<AudioBackend> library = _get_sounddevice()();
    if (_request.refresh_microphone_backend) {
      enter(QStringLiteral("portaudio_refresh"));
      if (library && library->is_initialized()) library->terminate();
      if (library) library->initialize();
    }
    enter(QStringLiteral("soundcard_import"));
    enter(QStringLiteral("enumerate_outputs"));
    enter(QStringLiteral("query_hostapis"));
    result["host_apis"] = library ? library->host_apis() : Json::array();
    enter(QStringLiteral("query_devices"));
    result["devices"] = library ? library->devices() : Json::array();
    enter(QStringLiteral("build_catalog"));
  } catch (const std::exception& error) {
    diag_trace::trace_exception("setup_window", "audio_devices.query_failed", "audio_devices_query_failed", &error,
                                Json{{"request_id", _request.request_id}, {"phase", phase().toStdString()}});
    result["failed"] = true;
    result["default_microphone_label"] = _request.fallback_microphone_label.toStdString();
  } catch (...) {
    result["failed"] = true;
  }
  enter(QStringLiteral("query_complete"));
  {
    std::lock_guard guard(_lock);
    _finished = true;
  }
  enter(QStringLiteral("result_ready"));
  emit finished(QByteArray::fromStdString(result.dump()));
}

void _on_audio_devices_query_timeout(AudioDeviceQueryOwner& owner, std::optional<int> request_id) {
  const int id = request_id.value_or(0);
  if (auto it = owner._audio_devices_timeout_timers.find(id); it != owner._audio_devices_timeout_timers.end()) {
    if (it->second) it->second->deleteLater();
    owner._audio_devices_timeout_timers.erase(it);
  }
  std::shared_ptr<AudioDeviceQueryWorker> worker;
  if (auto it = owner._audio_devices_workers.find(id); it != owner._audio_devices_workers.end()) worker = it->second;
  if (id != owner._audio_devices_active_request_id || (worker && worker->finished_flag())) return;
  const double t = now();
  const std::optional<std::int64_t> thread = worker ? worker->thread_id() : std::nullopt;
  const QString phase = worker ? worker->phase() : QString();
  diag_trace::trace_event("setup_window", "audio_devices.load_timeout",
                          Json{{"request_id", id},
                               {"timeout_seconds", QUERY_TIMEOUT_MS / 1000},
                               {"phase", phase.isEmpty() ? "unknown" : phase.toStdString()},
                               {"worker_thread_id", thread ? Json(*thread) : Json()},
                               {"worker_finished", false},
                               {"duration_ms", worker ? whole_ms(t - worker->started_at()) : 0},
                               {"phase_duration_ms", worker ? whole_ms(t - worker->phase_started_at()) : 0}});
}

}  // namespace pv::audio_device_query
