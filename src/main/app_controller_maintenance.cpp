// Storage maintenance, the service callbacks that report through the task
// queue, connectivity reports, the reachability watch and the
// mandatory-update lock.

#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/history/history_repository.h"
#include "core/history/history_service.h"
#include "core/input/hotkey_controller.h"
#include "core/input/input_manager.h"
#include "core/jobs/audio_file_controller.h"
#include "core/jobs/audio_file_jobs.h"
#include "core/net/connectivity.h"
#include "core/recording/recording_controller.h"
#include "core/settings/auth_manager.h"
#include "core/updates/update_controller.h"
#include "main/app_controller.h"
#include "platform/network_reachability.h"
#include "ui/overlay/overlay.h"
#include "ui/setup/setup_settings_page.h"
#include "ui/setup/setup_window.h"

namespace pv {

using diag_trace::trace_event;
using loose_value::member_text;
using namespace app_controller;

namespace {

QString error_text(const std::exception_ptr& error) {
  if (!error) return {};
  if (const std::exception* e = held_exception(error)) return QString::fromUtf8(e->what());
  return QStringLiteral("unknown error");
}

}  // namespace

// ---- storage maintenance ----

bool AppController::_no_work_in_flight() {
  if (_quitting || _model_activation_running) return false;
  if (update_controller && update_controller->install_inflight) return false;
  if (recording_controller &&
      (recording_controller->pending_session_id() > 0 || recording_controller->toggle_mode_active))
    return false;
  if (audio_engine && audio_engine->recording_active()) return false;
  if (audio_file_controller && audio_file_controller->has_pending_audio_file_work()) return false;
  SetupSettingsPage* page = setup_window ? setup_window->settings_page() : nullptr;
  return !page || (page->_model_download_inflight().isEmpty() && page->_model_delete_inflight().isEmpty());
}

bool AppController::_storage_maintenance_is_idle() {
  return _no_work_in_flight() && !(setup_window && setup_window->is_visible());
}

void AppController::_start_storage_maintenance_if_idle() {
  if (_storage_maintenance_running || _quitting) return;
  if (!_storage_maintenance_is_idle()) {
    _storage_maintenance_timer.start(STORAGE_MAINTENANCE_RETRY_DELAY_MS);
    return;
  }
  _storage_maintenance_running = true;
  if (_threads.start(QStringLiteral("ParlovanceStorageMaintenance"), [this] { _run_storage_maintenance(); }) == 0)
    _storage_maintenance_running = false;
}

void AppController::_run_storage_maintenance() {
  Json result{{"history", Json::object()}, {"audio_jobs", Json::object()}, {"error", ""}};
  try {
    const int retention_days = auth_manager->settings().history_retention_days;
    if (history_service) {
      history_service->prune(retention_days);
      const Json report = history_service->repository().compact_if_needed();
      result["history"] = report.is_object() ? report : Json::object();
    }
    if (audio_file_job_repository) {
      const Json report = audio_file_job_repository->compact_if_needed();
      result["audio_jobs"] = report.is_object() ? report : Json::object();
    }
  } catch (const std::exception& error) {
    result["error"] = QString::fromStdString(error_class_name(error)) + ": " + QString::fromUtf8(error.what());
  } catch (...) {
    // Reported all the same: the pump clears the running flag.
    result["error"] = "UnknownError: unknown error";
  }
  _put(QStringLiteral("storage_maintenance"), std::move(result));
}

void AppController::_prune_history_async(int retention_days) {
  if (!history_service) return;
  _BackgroundTaskQueue* queue = _background_tasks_results.get();
  history_service->prune_async(retention_days, [queue](const Json&, std::exception_ptr error) {
    queue->put(QStringLiteral("history_updated"), Json{{"error", error_text(error)}});
  });
}

// ---- service callbacks ----

void AppController::_on_history_operation_completed(const Json& record, std::exception_ptr error, const Json& context) {
  const std::int64_t session_id =
      loose_value::integer_reading(json::member(context, "system_audio_session_id")).value_or(0);
  const bool has_record = record.is_object() && !record.empty();
  _put(QStringLiteral("history_updated"),
       Json{{"id", member_text(record, "id")},
            {"error", error_text(error)},
            {"saved", has_record && !error},
            {"recording_lost_for_space",
             has_record && !loose_value::tests_empty(json::member(record, "recording_lost_for_space"))},
            {"system_audio_session_id", session_id}});
}

void AppController::_on_usage_saving_completed(const Json& record, std::exception_ptr error) {
  _put(QStringLiteral("usage_saving_updated"), Json{{"id", member_text(record, "id")}, {"error", error_text(error)}});
}

void AppController::_on_cloud_quota_updated(const Json& payload) {
  auth_manager->update_cloud_transcription_quota(payload.is_object() ? payload : Json::object());
  report_connectivity_success(QStringLiteral("cloud_quota"));
  if (setup_window)
    if (SetupSettingsPage* page = setup_window->settings_page()) page->_refresh_cloud_details();
}

void AppController::_on_live_capture_unprocessed(qint64 session_id, const QString& mode, const QString& code,
                                                 const QString& job_id) {
  static const QStringList NOT_CONNECTIVITY = {"transcription_abandoned", "capture_interrupted", "no_result"};
  if (mode == QLatin1String("cloud") && !NOT_CONNECTIVITY.contains(code))
    report_connectivity_failure(code, nullptr, QStringLiteral("live_mode"));
  recording_controller->on_live_capture_unprocessed(session_id, code, job_id);
}

void AppController::report_connectivity_success(const QString& source) {
  connectivity_controller->mark_online(source.toStdString());
}

void AppController::report_connectivity_failure(const QString& reason, const std::exception* error,
                                                const QString& source) {
  connectivity_controller->mark_failure(reason.toStdString(), error, 0, source.toStdString());
}

void AppController::_init_network_reachability() {
  _network_information = NetworkReachability::watch();
  if (!_network_information) return;
  connect(_network_information.get(), &NetworkReachability::reachability_changed, this,
          &AppController::_on_network_reachability_changed);
}

void AppController::_on_network_reachability_changed(const QString& reachability_name) {
  const QString name = reachability_name.trimmed().toLower();
  if (name.endsWith(QLatin1String("online")))
    report_connectivity_success(QStringLiteral("system_network"));
  else if (name.endsWith(QLatin1String("disconnected")) || name.endsWith(QLatin1String("local")))
    report_connectivity_failure(QStringLiteral("network_unavailable"), nullptr, QStringLiteral("system_network"));
}

// ---- mandatory-update lock ----

void AppController::_lock_for_mandatory_update() {
  recording_controller->toggle_mode_active = false;
  recording_controller->record_origin = QStringLiteral("ptt");
  audio_engine->set_recording(false);
  overlay->set_loading(false);
  overlay->set_active(false);
  input_manager->set_ptt_enabled(true);
  input_manager->set_hotkeys_enabled(false);
}

void AppController::_unlock_after_mandatory_update() {
  input_manager->set_ptt_enabled(true);
  hotkey_controller->apply_fixed_hotkeys();
  input_manager->set_hotkeys_enabled(true);
}

}  // namespace pv
