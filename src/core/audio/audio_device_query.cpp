/*
 * Runs one device enumeration per worker and delivers the lists through the finished signal. The
 * callable from task() calls run(), which passes through named phases inside the native-audio
 * scope, builds the catalog and hands the result to answer(); failures end there too, with
 * fallback entries. enter() publishes the current phase under the worker's lock, and the time-out
 * handler reads it to trace where a slow query stands. That handler neither cancels the worker nor
 * emits a result, so a late answer can still arrive.
 */
#include "core/audio/audio_device_query.h"

#include <QCoreApplication>
#include <QThread>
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
// Cuts toward zero instead of rounding: 1.2399 seconds gives 1239.
std::int64_t whole_ms(double seconds) { return static_cast<std::int64_t>(std::trunc(seconds * 1000.0)); }

}  // namespace

// Hands out a copy, so the lock is free again before the loader is called and a blocking loader
// does not hold up set_sounddevice_loader().
Loader _get_sounddevice() {
  std::lock_guard guard(g_loader_lock);
  if (g_loader) return g_loader;
  return [] { return audio_backend_runtime::get_sounddevice(); };
}

Loader set_sounddevice_loader(Loader loader) {
  std::lock_guard guard(g_loader_lock);
  return std::exchange(g_loader, std::move(loader));
}

SoundcardLoader _get_soundcard() {
  return [] { return audio_backend_runtime::get_soundcard(); };
}

AudioDeviceQueryResult fallback_result(const AudioDeviceQueryRequest& request, const QString& error) {
  AudioDeviceQueryResult result;
  result.request_id = request.request_id;
  result.force = request.force;
  // An empty reason becomes "initial" here, while run() passes the request's reason on unchanged,
  // even when it fails.
  result.reason = request.reason.isEmpty() ? QStringLiteral("initial") : request.reason;
  result.microphones = {AudioDeviceItem{request.fallback_microphone_label, {}}};
  result.system_outputs = {AudioDeviceItem{request.default_system_output_label, {}}};
  result.microphone_refresh_skipped_recording = request.microphone_refresh_skipped_recording;
  result.microphone_refresh_skipped_capture_busy = request.microphone_refresh_skipped_capture_busy;
  result.error = error;
  return result;
}

AudioDeviceQueryWorker::AudioDeviceQueryWorker(AudioDeviceQueryRequest request)
    : _request(std::move(request)), _started_at(now()), _phase_started_at(_started_at) {
  // A queued connection can carry the result to another thread only if its type is registered with
  // Qt.
  qRegisterMetaType<AudioDeviceQueryResult>();
}

std::shared_ptr<AudioDeviceQueryWorker> AudioDeviceQueryWorker::create(AudioDeviceQueryRequest request) {
  return std::shared_ptr<AudioDeviceQueryWorker>(
      new AudioDeviceQueryWorker(std::move(request)), [](AudioDeviceQueryWorker* worker) {
        // A QObject must not be deleted while its own thread may be handling its events, so
        // another thread posts the deletion. Without an application object the worker is deleted
        // directly, as no event loop can be counted on to do it.
        if (worker->thread() == QThread::currentThread() || !QCoreApplication::instance())
          delete worker;
        else
          worker->deleteLater();
      });
}

std::function<void()> AudioDeviceQueryWorker::task(std::shared_ptr<AudioDeviceQueryWorker> worker) {
  // Answers for a task that is destroyed without having run.
  struct Once {
    std::shared_ptr<AudioDeviceQueryWorker> worker;
    std::atomic<bool> ran{false};
    ~Once() {
      if (ran.load()) return;
      try {
        worker->answer(fallback_result(worker->request(), QStringLiteral("device query dropped unrun")));
      } catch (...) {
        // A destructor must not throw; the caller's own time-out still answers.
      }
    }
  };
  // std::function needs a copyable callable, so its copies share one Once, and the destructor runs
  // when the last copy is gone.
  auto once = std::make_shared<Once>();
  once->worker = std::move(worker);
  return [once] {
    // The flag is set before run() starts: a second call does nothing, and the destructor stays
    // silent even if the run ended in an exception.
    if (once->ran.exchange(true)) return;
    once->worker->run();
  };
}

QString AudioDeviceQueryWorker::phase() const {
  std::lock_guard guard(_lock);
  return _phase;
}

// Empty until run() has begun, which tells a worker still waiting in the queue from one that is
// stuck in a phase.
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
  // Traced after the lock is released, so readers do not wait for the trace. The duration counts
  // from the worker's construction, queue time included, not from the previous phase.
  diag_trace::trace_event("setup_window", "audio_devices.phase",
                          Json{{"request_id", _request.request_id},
                               {"phase", phase.toStdString()},
                               {"duration_ms", whole_ms(t - _started_at)}});
}

void AudioDeviceQueryWorker::answer(const AudioDeviceQueryResult& result) {
  // The exchange lets one caller through, even if two threads get here together.
  if (_answered.exchange(true)) return;
  emit finished(result);
}

void AudioDeviceQueryWorker::run() {
  {
    std::lock_guard guard(_lock);
    _thread_id = desktop_diagnostics::current_thread_id();
  }
  AudioDeviceQueryResult result;
  result.request_id = _request.request_id;
  result.force = _request.force;
  result.reason = _request.reason;
  result.microphone_refresh_skipped_recording = _request.microphone_refresh_skipped_recording;
  result.microphone_refresh_skipped_capture_busy = _request.microphone_refresh_skipped_capture_busy;
  // Replaces just the lists and the error, so microphone_backend_refreshed stays true when the
  // refresh worked and a later phase failed.
  auto fail = [&](const QString& error) {
    const AudioDeviceQueryResult fallback = fallback_result(_request, error);
    result.microphones = fallback.microphones;
    result.system_outputs = fallback.system_outputs;
    result.error = error;
  };
  try {
    enter(QStringLiteral("runtime_acquire"));
    audio_backend_runtime::native_audio_runtime([&] {
      // Enumeration errors are caught inside the scope, so the query_complete phase is still
      // entered after them; the outer handlers take what escapes the scope.
      try {
        enter(QStringLiteral("sounddevice_import"));
        const std::shared_ptr<AudioBackend> library = _get_sounddevice()();
        // The refresh comes before the device lists are read, so that they come from the new
        // snapshot.
        if (_request.refresh_microphone_backend) {
          enter(QStringLiteral("portaudio_refresh"));
          result.microphone_backend_refreshed =
              library && audio_backend_runtime::refresh_sounddevice_snapshot(library.get());
        }
        std::vector<Speaker> speakers;
        std::shared_ptr<LoopbackFacility> soundcard;
        // A failure here costs the outputs but not the microphones. If the loader threw, soundcard
        // is null and the sources are skipped; if all_speakers() threw, they are still asked for.
        try {
          enter(QStringLiteral("soundcard_import"));
          soundcard = _get_soundcard()();
          enter(QStringLiteral("enumerate_outputs"));
          if (soundcard) speakers = soundcard->all_speakers();
        } catch (const std::exception& error) {
          speakers.clear();
          diag_trace::trace_exception("setup_window", "system_audio.outputs.load_failed", "system_audio_outputs_failed",
                                      &error, Json{{"error", error.what()}});
        }
        // No value and an empty list differ: no value leaves the microphones to the audio
        // library's list, an empty list says the server has none.
        std::optional<std::vector<InputSource>> sources;
        if (soundcard) {
          enter(QStringLiteral("enumerate_sources"));
          try {
            sources = soundcard->input_sources();
          } catch (const std::exception&) {
            sources.reset();  // a server that does not answer: the audio library's list stands
          }
        }
        enter(QStringLiteral("query_hostapis"));
        // Without a library the catalog is still built, from empty arrays and whatever the sound
        // server reported.
        const Json host_apis = library ? library->host_apis() : Json::array();
        enter(QStringLiteral("query_devices"));
        const Json devices = library ? library->devices() : Json::array();
        enter(QStringLiteral("build_catalog"));
        AudioDeviceCatalog catalog = audio_device_catalog::build_audio_device_catalog(
            host_apis, devices, speakers, _request.default_microphone_label, _request.default_system_output_label,
            sources);
        result.microphones = std::move(catalog.microphones);
        result.system_outputs = std::move(catalog.system_outputs);
      } catch (const std::exception& error) {
        diag_trace::trace_exception("setup_window", "audio_devices.query_failed", "audio_devices_query_failed", &error,
                                    Json{{"request_id", _request.request_id}, {"stage", "enumeration"}});
        fail(QString::fromUtf8(error.what()));
      }
      enter(QStringLiteral("query_complete"));
    });
  } catch (const std::exception& error) {
    // The native-audio scope itself failed: still one answer.
    fail(QString::fromUtf8(error.what()));
  } catch (...) {
    fail(QStringLiteral("unknown failure"));
  }
  {
    // Set before the result is emitted, so a time-out firing between the two does not report a
    // query whose work is done.
    std::lock_guard guard(_lock);
    _finished = true;
  }
  // An exception from this last trace must not keep the answer from being sent.
  try {
    enter(QStringLiteral("result_ready"));
  } catch (...) {
  }
  answer(result);
}

void _on_audio_devices_query_timeout(AudioDeviceQueryOwner& owner, std::optional<int> request_id) {
  const int id = request_id.value_or(0);
  // The timer entry goes first, whether or not the request still matters, so stale requests leave
  // none behind.
  if (auto it = owner._audio_devices_timeout_timers.find(id); it != owner._audio_devices_timeout_timers.end()) {
    if (it->second) it->second->deleteLater();
    owner._audio_devices_timeout_timers.erase(it);
  }
  std::shared_ptr<AudioDeviceQueryWorker> worker;
  if (auto it = owner._audio_devices_workers.find(id); it != owner._audio_devices_workers.end()) worker = it->second;
  // If timer 3 fires while request 4 is active, nothing is traced. An active request with no
  // worker entry is still reported, with phase "unknown" and zero durations.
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
