// Filling the microphone and output lists. Devices are enumerated only on
// the audio engine's capture thread: one request in flight, later wishes
// coalesced, answers matched by serial id.
#include <QComboBox>
#include <QTimer>

#include "core/audio/audio_device_catalog.h"
#include "core/audio/audio_device_preferences.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/settings_access.h"
#include "ui/setup/setup_settings_page_widget.h"
#include "ui/setup/setup_window_widget.h"

namespace pv {
namespace {

using audio_device_query::AudioDeviceQueryRequest;
using audio_device_query::AudioDeviceQueryResult;
using audio_device_query::AudioDeviceQueryWorker;

// An id without a value becomes an invalid QVariant, so an entry with no device id carries no item
// data. Number and text keep their own types, which variant_to_id relies on to turn the data back
// into the same id.
QVariant id_to_variant(const AudioDeviceId& id) {
  if (const auto* number = std::get_if<long long>(&id)) return QVariant::fromValue(static_cast<qlonglong>(*number));
  if (const auto* text = std::get_if<QString>(&id)) return QVariant(*text);
  return {};
}

// The text check comes before the number conversion because toLongLong also accepts digits in a
// string: the text id "7" must stay text and not become the number 7. Other types become a number
// if they convert, otherwise text.
AudioDeviceId variant_to_id(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return std::monostate{};
  if (value.typeId() == QMetaType::QString) return value.toString();
  bool ok = false;
  const qlonglong number = value.toLongLong(&ok);
  if (ok) return static_cast<long long>(number);
  return value.toString();
}

Json variant_to_json(const QVariant& value) { return audio_device_catalog::audio_device_id_json(variant_to_id(value)); }

bool is_absent(const AudioDeviceId& id) { return std::holds_alternative<std::monostate>(id); }

}  // namespace

// Gathers a snapshot from the window's flags and from the owner's record of workers and timers.
// The two are kept apart, so a request that has ended here may still be counted there until its
// answer or timeout is handled.
SetupWindowWidget::DeviceLoadState SetupWindowWidget::device_load_state() const {
  DeviceLoadState state;
  state.loaded = _audio_devices_loaded;
  state.loading = _audio_devices_loading;
  state.load_scheduled = _audio_devices_load_scheduled;
  state.shutdown = _audio_devices_shutdown;
  state.request_serial = _audio_devices_request_serial;
  // Zero means that no request is in flight; the field then keeps its default.
  if (_audio_devices_owner._audio_devices_active_request_id > 0)
    state.active_request_id = _audio_devices_owner._audio_devices_active_request_id;
  state.pending_force = _audio_devices_pending_force;
  state.pending_reason = _audio_devices_pending_reason;
  state.workers = _audio_devices_owner._audio_devices_workers.size();
  state.timers = _audio_devices_owner._audio_devices_timeout_timers.size();
  state.valid_requests = _audio_devices_valid_requests.size();
  return state;
}

// Several calls in one pass of the event loop lead to one load, since the scheduled flag blocks
// the later ones. A hidden window schedules nothing, so a caller must try again once it is
// visible.
void SetupWindowWidget::_schedule_audio_devices_load() {
  if (_audio_devices_loaded || _audio_devices_loading || _audio_devices_load_scheduled) return;
  if (!isVisible()) return;
  _audio_devices_load_scheduled = true;
  // The zero delay lets the current event finish before the load starts. With the window as
  // context, the call is dropped if the window is destroyed first.
  QTimer::singleShot(0, this, [this] {
    try {
      _populate_audio_devices();
    } catch (const std::exception& error) {
      diag_trace::trace_exception("setup_window", "audio_devices.load_failed", "setup_window_failed", &error);
    }
  });
}

// The suffix matters beyond the trace: a source of "microphone" becomes "microphone_popup", and
// that prefix makes _populate_audio_devices ask for a refresh of the microphone backend.
void SetupWindowWidget::_refresh_audio_devices_for_combo(const QString& source) {
  diag_trace::trace_event("setup_window", "audio_devices.popup_refresh_requested",
                          Json{{"source", source.toStdString()}});
  _populate_audio_devices(true, source + QStringLiteral("_popup"));
}

// Runs through its gates in a fixed order: window state, load in flight, wish left pending, lists
// already loaded, engine present, capture busy. Past them it registers a request and returns; the
// lists are filled later by _on_audio_devices_query_finished.
void SetupWindowWidget::_populate_audio_devices(bool force, const QString& reason_in) {
  QString reason = reason_in;
  // The scheduled flag is cleared although nothing was loaded; otherwise
  // _schedule_audio_devices_load would refuse a new attempt when the window is shown again.
  if (_audio_devices_shutdown || !isVisible()) {
    _audio_devices_load_scheduled = false;
    diag_trace::trace_event("setup_window", "audio_devices.load_skipped", Json{{"reason", "window_inactive"}});
    return;
  }
  if (_audio_devices_loading) {
    // An unforced call is dropped here because the running load already serves it. A forced one is
    // remembered, and a pending microphone reason is not overwritten: after "microphone_popup", a
    // forced refresh for the outputs leaves that reason in place, so the backend refresh is not
    // lost.
    if (force) {
      _audio_devices_pending_force = true;
      if (!_audio_devices_pending_reason.startsWith(QLatin1String("microphone_")))
        _audio_devices_pending_reason = reason.isEmpty() ? QStringLiteral("refresh") : reason;
    }
    diag_trace::trace_event("setup_window", "audio_devices.refresh_coalesced",
                            Json{{"reason", reason.toStdString()}, {"force", force}});
    return;
  }
  // Takes over a forced wish that was put off while capture was busy. A pending microphone reason
  // replaces the caller's; another pending reason does so only if the caller does not force. With
  // "refresh" pending, a forced "microphone_popup" keeps its own reason.
  if (_audio_devices_pending_force) {
    if ((!force || _audio_devices_pending_reason.startsWith(QLatin1String("microphone_"))) &&
        !_audio_devices_pending_reason.isEmpty())
      reason = _audio_devices_pending_reason;
    force = true;
    _audio_devices_pending_force = false;
    _audio_devices_pending_reason.clear();
  }
  if (_audio_devices_loaded && !force) return;
  SetupDeviceEngine* engine = _host && _host->audio_engine ? _host->audio_engine() : nullptr;
  if (!engine) {
    _audio_devices_load_scheduled = false;
    return;
  }
  // Devices are not queried while capture is busy. A forced wish is kept for the next call, and
  // clearing the loaded flag lets _schedule_audio_devices_load pass its guard again.
  if (engine->is_capture_backend_busy()) {
    if (force) {
      _audio_devices_pending_force = true;
      _audio_devices_pending_reason = reason.isEmpty() ? QStringLiteral("refresh") : reason;
    }
    _audio_devices_load_scheduled = false;
    _audio_devices_loaded = false;
    diag_trace::trace_event("setup_window", "audio_devices.refresh_deferred", Json{{"reason", "capture_busy"}});
    return;
  }
  // From here on the request counts as in flight. The active id tells a current answer from a late
  // one, while the set of valid ids allows a request to be revoked even though it is still the
  // active one.
  _audio_devices_load_scheduled = false;
  _audio_devices_loading = true;
  const int request_id = ++_audio_devices_request_serial;
  _audio_devices_owner._audio_devices_active_request_id = request_id;
  _audio_devices_valid_requests.insert(request_id);

  bool recording = false;
  bool capture_busy = false;
  // Only a forced load with a microphone reason asks for a backend refresh; other loads leave that
  // flag off.
  const bool refresh_backend = force && reason.startsWith(QLatin1String("microphone_"));
  // The engine is asked again because a capture may have begun since the check above. If so, the
  // query still goes ahead, but without the backend refresh, and the skipped flags carry the cause
  // into the trace written on completion.
  if (refresh_backend) {
    SetupDeviceEngine* current = _host && _host->audio_engine ? _host->audio_engine() : nullptr;
    recording = current && current->is_recording();
    capture_busy = current ? current->is_capture_backend_busy() : recording;
  }
  AudioDeviceQueryRequest request;
  request.request_id = request_id;
  request.force = force;
  request.reason = reason.isEmpty() ? QStringLiteral("initial") : reason;
  request.refresh_microphone_backend = refresh_backend && !capture_busy;
  request.microphone_refresh_skipped_recording = recording;
  request.microphone_refresh_skipped_capture_busy = capture_busy;
  request.default_microphone_label = t(QStringLiteral("input_device_default"));
  request.fallback_microphone_label = t(QStringLiteral("input_device_system_default"));
  request.default_system_output_label = t(QStringLiteral("system_audio_device_system_default"));

  // The worker's task runs on the capture thread, while its answer touches widgets. The queued
  // connection with the window as context moves the handling to the window's thread and drops it
  // if the window is gone.
  std::shared_ptr<AudioDeviceQueryWorker> worker = AudioDeviceQueryWorker::create(request);
  connect(
      worker.get(), &AudioDeviceQueryWorker::finished, this,
      [this](const AudioDeviceQueryResult& result) {
        // Caught here because an exception must not leave a slot and pass through Qt's event loop.
        try {
          _on_audio_devices_query_finished(result);
        } catch (const std::exception& error) {
          diag_trace::trace_exception("setup_window", "audio_devices.load_failed", "setup_window_failed", &error);
        }
      },
      Qt::QueuedConnection);
  // Stored before the task is handed over, so the owner holds a reference to the worker until the
  // request is finished or refused.
  _audio_devices_owner._audio_devices_workers[request_id] = worker;
  try {
    // A refusal undoes the bookkeeping above: worker, valid id, active id and loading flag. The
    // lists keep their present content, and with the loaded flag down a later call may try again.
    if (!engine->request_audio_device_query(AudioDeviceQueryWorker::task(worker))) {
      _audio_devices_owner._audio_devices_workers.erase(request_id);
      _audio_devices_valid_requests.erase(request_id);
      _audio_devices_owner._audio_devices_active_request_id = 0;
      _audio_devices_loading = false;
      _audio_devices_loaded = false;
      return;
    }
    // Started only for an accepted request. A very fast answer cannot overtake this step, because
    // it is queued to this same thread and waits until the function has returned.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, request_id] { _on_audio_devices_query_timeout(request_id); });
    _audio_devices_owner._audio_devices_timeout_timers[request_id] = timer;
    timer->start(_audio_devices_timeout_ms);
  } catch (const std::exception& error) {
    // A failure while starting takes the same way as a normal answer: the fallback result carries
    // the same request id, so the finish handler removes worker and timer and resets the flags.
    diag_trace::trace_exception("setup_window", "audio_devices.query_failed", "audio_devices_query_failed", &error,
                                Json{{"request_id", request_id}, {"stage", "worker_start"}});
    _on_audio_devices_query_finished(audio_device_query::fallback_result(request, QString::fromUtf8(error.what())));
  }
}

// The qualified name is needed, since the plain one would find this member itself. The owner
// passed along holds the active id, the workers and the timers that the finish handler also uses.
void SetupWindowWidget::_on_audio_devices_query_timeout(int request_id) {
  audio_device_query::_on_audio_devices_query_timeout(_audio_devices_owner, request_id);
}

// Each answer first clears its own timer, worker and valid id, and only then is checked against
// the active id. If request 5 is active and the answer to 4 arrives late, the leftovers of 4 go
// away and the lists and flags stay untouched.
void SetupWindowWidget::_on_audio_devices_query_finished(const AudioDeviceQueryResult& result) {
  const int id = result.request_id;
  auto& timers = _audio_devices_owner._audio_devices_timeout_timers;
  if (auto it = timers.find(id); it != timers.end()) {
    if (it->second) {
      it->second->stop();
      it->second->deleteLater();
    }
    timers.erase(it);
  }
  _audio_devices_owner._audio_devices_workers.erase(id);
  const bool valid = _audio_devices_valid_requests.erase(id) > 0;
  // This also stops a second answer to the same request, because the active id was reset when the
  // first one was handled.
  if (id != _audio_devices_owner._audio_devices_active_request_id) return;
  _audio_devices_owner._audio_devices_active_request_id = 0;
  _audio_devices_loading = false;
  // The active request was revoked or the window is shutting down, so its result is not shown.
  // Rescheduling works only because the loading flag was cleared just before.
  if (_audio_devices_shutdown || !valid) {
    _audio_devices_loaded = false;
    if (!_audio_devices_shutdown) _schedule_audio_devices_load();
    return;
  }
  if (result.reason.startsWith(QLatin1String("microphone_")))
    diag_trace::trace_event("setup_window", "audio_devices.microphone_backend_refresh",
                            Json{{"reason", result.reason.toStdString()},
                                 {"refreshed", result.microphone_backend_refreshed},
                                 {"skipped_recording", result.microphone_refresh_skipped_recording},
                                 {"skipped_capture_busy", result.microphone_refresh_skipped_capture_busy}});
  if (!result.error.isEmpty())
    diag_trace::trace_event("setup_window", "audio_devices.load_failed",
                            Json{{"reason", result.reason.toStdString()}, {"error", result.error.toStdString()}});
  _apply_audio_device_catalog(result);
  // Set for a result with an error text as well; after that, only a forced call queries again.
  _audio_devices_loaded = true;
  // The pending wish is taken out before the new call, so that it is not found a second time
  // there. If capture has become busy meanwhile, the call stores it again.
  const bool pending = std::exchange(_audio_devices_pending_force, false);
  const QString pending_reason = std::exchange(_audio_devices_pending_reason, QString());
  if (pending)
    _populate_audio_devices(true, pending_reason.isEmpty() ? QStringLiteral("coalesced_refresh") : pending_reason);
}

// Selection goes by the user's current choice first, on a forced refresh of a list already filled,
// and by the saved settings otherwise. Without a settings page both lists are null and only the
// traces are written.
void SetupWindowWidget::_apply_audio_device_catalog(const AudioDeviceQueryResult& result) {
  using audio_device_preferences::find_preferred_audio_device;
  QComboBox* microphones = _settings_page ? _settings_page->device_combo.data() : nullptr;
  QComboBox* outputs = _settings_page ? _settings_page->system_audio_combo.data() : nullptr;
  const AppSettings settings = _auth_manager.settings();
  const AudioDeviceId saved_mic_id = audio_device_catalog::audio_device_id_from_json(settings.audio_device);
  const AudioDeviceId saved_out_id = audio_device_catalog::audio_device_id_from_json(settings.system_audio_device);
  const QString saved_mic_name = settings.audio_device_name;
  const QString saved_out_name = settings.system_audio_device_name;
  // Read before the lists are filled, because clearing a combo box loses its selection.
  const QVariant previous_mic_data = microphones ? microphones->currentData() : QVariant();
  const QString previous_mic_text = microphones ? microphones->currentText() : QString();
  const QVariant previous_out_data = outputs ? outputs->currentData() : QVariant();
  const QString previous_out_text = outputs ? outputs->currentText() : QString();
  // Whether a list has shown a catalogue yet: until then it holds only its
  // placeholder, whose selection says nothing about the user's choice.
  const bool mic_filled = microphones && microphones->property("catalogApplied").toBool();
  const bool out_filled = outputs && outputs->property("catalogApplied").toBool();
  // The output count leaves out one entry: 4 entries are reported as 3. The signed conversion and
  // the lower bound make an empty list report 0, where unsigned subtraction would wrap around.
  diag_trace::trace_event(
      "setup_window", "audio_devices.loaded",
      Json{{"force", result.force},
           {"reason", result.reason.toStdString()},
           {"microphone_count", result.microphones.size()},
           {"system_audio_count", std::max<long long>(0, static_cast<long long>(result.system_outputs.size()) - 1)},
           {"current_microphone", audio_device_catalog::audio_device_id_json(saved_mic_id)},
           {"current_system_audio", audio_device_catalog::audio_device_id_json(saved_out_id)},
           {"previous_microphone_data", variant_to_json(previous_mic_data)},
           {"previous_microphone_text", previous_mic_text.toStdString()},
           {"previous_system_audio_data", variant_to_json(previous_out_data)},
           {"previous_system_audio_text", previous_out_text.toStdString()}});

  // Fills one list and returns whether the match was a listed entry.
  auto fill = [](QComboBox* combo, const std::vector<AudioDeviceItem>& items, bool use_previous,
                 const QVariant& previous_data, const QString& previous_text, bool previous_match_default,
                 const AudioDeviceId& saved_id, const QString& saved_name) {
    // Refilling changes the current index several times; with signals blocked, listeners do not
    // take these changes for a choice by the user.
    combo->blockSignals(true);
    combo->clear();
    for (const AudioDeviceItem& item : items) combo->addItem(item.label, id_to_variant(item.id));
    int target = -1;
    if (use_previous)
      target = find_preferred_audio_device(items, variant_to_id(previous_data), previous_text, previous_match_default);
    // Reached when the previous selection was not to be used or is no longer listed.
    if (target < 0) target = find_preferred_audio_device(items, saved_id, saved_name, is_absent(saved_id));
    // Decided before the saved name may be added below, so an entry that stands for a missing
    // device does not count as available.
    const bool available = target >= 0 && target < static_cast<int>(items.size());
    // A saved device that is not listed stays visible under its saved name and id. With 3 entries
    // and no match, it is added at index 3 and selected, while the function still returns false.
    if (target < 0 && !saved_name.isEmpty()) {
      combo->addItem(saved_name, id_to_variant(saved_id));
      target = combo->count() - 1;
    }
    // With no match and no saved name the index is left alone; a combo box selects its first entry
    // by itself when filled from empty.
    if (target >= 0) combo->setCurrentIndex(target);
    combo->setProperty("catalogApplied", true);
    combo->blockSignals(false);
    return available;
  };
  bool available = false;
  if (microphones)
    available = fill(microphones, result.microphones, result.force && mic_filled, previous_mic_data, previous_mic_text,
                     false, saved_mic_id, saved_mic_name);
  // Unlike for the microphones, an output selection without an id is passed on as a possible match
  // for the default. The return value is not used, since only the microphone is reported to the
  // controller.
  if (outputs)
    fill(outputs, result.system_outputs, result.force && out_filled, previous_out_data, previous_out_text,
         is_absent(variant_to_id(previous_out_data)), saved_out_id, saved_out_name);
  diag_trace::trace_event("setup_window", "audio_devices.refresh_applied",
                          Json{{"reason", result.reason.toStdString()},
                               {"microphone_id", microphones ? variant_to_json(microphones->currentData()) : Json()},
                               {"microphone_name", microphones ? microphones->currentText().toStdString() : ""},
                               {"system_audio_device_id", outputs ? variant_to_json(outputs->currentData()) : Json()},
                               {"system_audio_device_name", outputs ? outputs->currentText().toStdString() : ""}});
  // Reported only if the selection is a listed device; a microphone shown merely by its saved name
  // is not passed on as resolved.
  if (available && microphones && _host && _host->sync_resolved_audio_input)
    _host->sync_resolved_audio_input(variant_to_id(microphones->currentData()), microphones->currentText());
}

}  // namespace pv
