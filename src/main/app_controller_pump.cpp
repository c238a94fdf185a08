// The result pump: empties the background task queue on the UI thread in
// passes of at most 8 ms (plus the item that was running), one handler per
// task kind.
#include <QDir>
#include <QFileInfo>
#include <set>
#include <utility>

#include "core/config/interface_texts.h"
#include "core/common/disk_space.h"
#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/common/own_names.h"
#include "core/common/posix_file.h"
#include "core/shell/data_reset.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/history/history_service.h"
#include "core/input/hotkey_utils.h"
#include "core/input/input_manager.h"
#include "core/jobs/audio_file_controller.h"
#include "core/recording/recording_controller.h"
#include "core/settings/auth_manager.h"
#include "core/settings/secure_store.h"
#include "core/updates/update_controller.h"
#include "main/app_controller.h"
#include "ui/lists/audio_file_jobs_panel.h"
#include "ui/overlay/overlay.h"
#include "ui/setup/setup_audio_file_page.h"
#include "ui/setup/setup_history_page.h"
#include "ui/setup/setup_settings_page.h"
#include "ui/setup/setup_window.h"
#include "ui/tray/tray_icon.h"

namespace pv {

using diag_trace::trace_event;
using loose_value::member_text;
using namespace app_controller;

namespace {

const char* COMPONENT = "main";
const std::set<QString> TERMINAL_JOB_STATUSES = {"interrupted", "completed", "failed", "canceled"};

Json copy_of(const Json& payload) { return payload.is_object() ? payload : Json::object(); }

std::int64_t integer_of(const Json& record, const char* key) {
  return loose_value::integer_reading(json::member(record, key)).value_or(0);
}

bool truth_of(const Json& record, const char* key) { return !loose_value::tests_empty(json::member(record, key)); }

QString cut(const QString& text) { return text.left(TRACE_ERROR_CHARS); }

SetupSettingsPage* settings_page(SetupWindow* window) { return window ? window->settings_page() : nullptr; }

}  // namespace

void AppController::_drain_background_tasks() {
  // The handlers need the whole controller: what came early waits for the
  // pass at the end of the start.
  if (!_startup_complete) return;
  _BackgroundTaskQueue& queue = *_background_tasks_results;
  const Clock& clock = services.clock ? *services.clock : Clock::system();
  queue.begin_drain();
  const double deadline = clock.monotonic_seconds() + BACKGROUND_TASK_DRAIN_BUDGET_SECONDS;
  for (;;) {
    if (clock.monotonic_seconds() >= deadline) {
      queue.request_wakeup_if_needed();
      return;
    }
    std::optional<BackgroundTask> task = queue.get_nowait();
    if (!task) return;
    // A failing handler must not end the pass: the items behind it would
    // wait for some unrelated later put.
    try {
      _handle_background_task(*task);
    } catch (const std::exception& error) {
      diag_trace::trace_exception(COMPONENT, "background_task.failed", "background_task_failed", &error,
                                  Json{{"kind", task->kind}});
    } catch (...) {
      trace_event(COMPONENT, "background_task.failed", Json{{"kind", task->kind}});
    }
  }
}

void AppController::_handle_background_task(const BackgroundTask& task) {
  const QString& kind = task.kind;
  const Json& payload = task.payload;
  if (kind == QLatin1String("update")) {
    const Json& update = json::member(payload, "payload");
    update_controller->apply_update_check_result(update.is_null() ? std::nullopt : std::optional<Json>(update),
                                                 task.error, truth_of(payload, "for_install"));
  } else if (kind == QLatin1String("silent_update_install")) {
    update_controller->apply_silent_update_install_result(copy_of(payload));
  } else if (kind == QLatin1String("silent_update_progress")) {
    update_controller->apply_silent_update_progress(static_cast<int>(integer_of(copy_of(payload), "progress")));
  } else if (kind == QLatin1String("update_prefetch")) {
    update_controller->apply_update_prefetch_result(copy_of(payload));
  } else if (kind == QLatin1String("local_cpu_trial")) {
    _finish_local_cpu_trial(copy_of(payload));
  } else if (kind == QLatin1String("model_activation")) {
    commands()._handle_transcription_model_activation_result(copy_of(payload));
  } else if (kind == QLatin1String("required_models_install")) {
    // (failed names, failure key, retry record, what a failed download kept)
    QStringList names;
    for (const Json& name : json::member(payload, "names")) names << loose_value::text_form(name);
    _finish_required_model_install(names, member_text(payload, "failure_key"), json::member(payload, "retry"),
                                   integer_of(payload, "kept_bytes"), integer_of(payload, "total_bytes"),
                                   member_text(payload, "failed_id"), member_text(payload, "failure"));
  } else if (kind == QLatin1String("required_models_progress")) {
    overlay->set_download_progress(integer_of(payload, "done"), integer_of(payload, "total"));
  } else if (kind == QLatin1String("dictation_mode")) {
    recording_controller->on_dictation_mode_processed(copy_of(payload));
    if (json::member(payload, "ok") != Json(true)) _refresh_open_assistant_models();
  } else if (kind == QLatin1String("storage_maintenance")) {
    _on_storage_maintenance_result(payload);
  } else if (kind == QLatin1String("audio_file_transcription")) {
    _on_audio_file_result(payload);
  } else if (kind == QLatin1String("history_updated")) {
    _on_history_updated(payload);
  } else if (kind == QLatin1String("usage_saving_updated")) {
    _on_usage_saving_updated(payload);
  } else if (kind == QLatin1String("history_damaged")) {
    // How much was kept, and the damaged copy by its name: it lies beside
    // the history, where a full path would only bury the name.
    const std::int64_t kept = integer_of(payload, "kept_items");
    trace_event(COMPONENT, "history_damaged.told",
                Json{{"kept_items", kept}, {"damaged_copy", member_text(payload, "damaged_copy")}});
    _tell(_t(interface_texts::count_key(QStringLiteral("history_damaged_notice"), kept))
              .replace(QStringLiteral("{count}"), QString::number(kept))
              .replace(QStringLiteral("{file}"), QFileInfo(member_text(payload, "damaged_copy")).fileName()),
          DISK_FULL_NOTICE_MS);
    if (setup_window)
      if (SetupHistoryPage* page = setup_window->history_page()) page->on_history_updated();
  } else if (kind == QLatin1String("disk_full")) {
    _tell_disk_full(member_text(payload, "text_key"));
  } else if (kind == QLatin1String("audio_file_jobs")) {
    _on_audio_file_jobs(payload);
  } else if (kind == QLatin1String("audio_file_progress")) {
    _on_audio_file_progress(payload);
  } else if (kind == QLatin1String("model_check")) {
    _on_model_check_result(copy_of(payload));
  }
}

void AppController::_on_storage_maintenance_result(const Json& payload) {
  _storage_maintenance_running = false;
  const Json data = copy_of(payload);
  trace_event(COMPONENT, "storage.maintenance_completed",
              Json{{"history", member_text(json::member(data, "history"), "reason")},
                   {"audio_jobs", member_text(json::member(data, "audio_jobs"), "reason")},
                   {"error", cut(member_text(data, "error"))}});
  if (!_quitting) _storage_maintenance_timer.start(STORAGE_MAINTENANCE_PERIOD_MS);
}

void AppController::_on_audio_file_result(const Json& payload) {
  const Json data = copy_of(payload);
  const std::int64_t request_id = integer_of(data, "request_id");
  const bool cancelled = audio_file_controller->finalize_background_result(request_id);
  const QString job_id = member_text(data, "job_id");
  const bool finishes_retry = !_local_retry_job_id.isEmpty() && _local_retry_job_id == job_id;
  if (finishes_retry) {
    _local_retry_job_id.clear();
    _stop_local_cpu_loading();
  }
  trace_event(COMPONENT, "audio_file.result_drained",
              Json{{"job_id", data.contains("job_id") ? data["job_id"] : Json("")},
                   {"has_text", truth_of(data, "text")},
                   {"result_saved", json::member(data, "result_saved") == Json(true)},
                   {"request_id", request_id},
                   {"ok", truth_of(data, "ok")},
                   {"cancelled", cancelled},
                   {"error", cut(member_text(data, "error"))}});
  const Json& local_choice = json::member(data, "local_choice");
  if (cancelled) {
    if (history_service) history_service->discard_audio_attachment(data);
    if (!loose_value::tests_empty(local_choice)) {
      audio_file_controller->set_local_choice_paused(false);
      audio_file_controller->_ensure_job_worker();
    }
    return;
  }
  const QString code = member_text(data, "error_code").trimmed().toLower();
  if (code == QLatin1String("network_offline"))
    report_connectivity_failure(QStringLiteral("offline"), nullptr, QStringLiteral("audio_file"));
  else if (code == QLatin1String("service_unavailable"))
    report_connectivity_failure(QStringLiteral("service_unavailable"), nullptr, QStringLiteral("audio_file"));
  if (setup_window)
    if (SetupAudioFilePage* page = setup_window->audio_file_page()) page->on_audio_file_transcription_finished(data);
  audio_file_controller->record_history(data);
  audio_file_controller->notify_completion(data);
  if (!loose_value::tests_empty(local_choice)) {
    Json choice = local_choice.is_object() ? local_choice : Json::object();
    choice["job_id"] = job_id;
    _offer_local_transcription_choice(choice);
  } else if (truth_of(data, "ok") && finishes_retry) {
    overlay->show_result(member_text(data, "text"));
  }
}

void AppController::_on_history_updated(const Json& payload) {
  const Json data = copy_of(payload);
  const QString error = member_text(data, "error");
  if (!error.isEmpty()) trace_event(COMPONENT, "history.background_operation_failed", Json{{"error", cut(error)}});
  if (disk_space::text_says_disk_full(error.toStdString()))
    _tell_disk_full(QStringLiteral("disk_full_history"));
  else if (truth_of(data, "recording_lost_for_space"))
    _tell_disk_full(QStringLiteral("disk_full_recording"));
  const std::int64_t session_id = integer_of(data, "system_audio_session_id");
  if (session_id > 0)
    recording_controller->on_system_audio_history_completed(session_id, truth_of(data, "saved"), error);
  if (setup_window)
    if (SetupHistoryPage* page = setup_window->history_page()) page->on_history_updated();
}

// Said once a minute at most: a full disk fails every write in a row.
void AppController::_tell_disk_full(const QString& text_key) {
  if (text_key.isEmpty() || _quitting) return;
  const Clock& clock = services.clock ? *services.clock : Clock::system();
  const double now = clock.monotonic_seconds();
  auto& last = _disk_full_told[text_key];
  if (last && now - *last < DISK_FULL_NOTICE_INTERVAL_SECONDS) return;
  last = now;
  trace_event(COMPONENT, "disk_full.told", Json{{"text_key", text_key}});
  _tell(_t(text_key), DISK_FULL_NOTICE_MS);
}

QString AppController::_untold_set_aside_path() {
  try {
    return QDir(runtime_settings::get_user_data_dir(/*prefer_local=*/true)).filePath(QStringLiteral("untold-set-aside.json"));
  } catch (const std::exception& e) {
    trace_event(COMPONENT, "untold_set_aside.no_folder", Json::object(), &e);
    return {};
  }
}

void AppController::_keep_untold_set_aside_files() {
  std::vector<posix_file::SetAside> moved = posix_file::take_set_aside();
  if (moved.empty()) return;
  if (const QString path = _untold_set_aside_path(); !path.isEmpty()) own_names::keep_untold(path, moved);
}

void AppController::_tell_set_aside_files() {
  if (!_startup_complete || _quitting) return;
  // What the last run set aside during its quit comes first.
  const QString untold = _untold_set_aside_path();
  std::vector<posix_file::SetAside> moved = untold.isEmpty() ? std::vector<posix_file::SetAside>{}
                                                              : own_names::take_kept_untold(untold);
  for (posix_file::SetAside& m : posix_file::take_set_aside()) moved.push_back(std::move(m));
  if (moved.empty()) return;
  Json told = Json::array();
  for (const posix_file::SetAside& m : moved) told.push_back(Json{{"path", m.path}, {"set_aside_to", m.set_aside_to}});
  trace_event(COMPONENT, "own_files_set_aside.told", Json{{"moved", told}});
  // One notice for them all: the folder of the first is named, where the
  // user finds it; our own file names and suffixes mean nothing to them.
  _tell(_t(interface_texts::count_key(QStringLiteral("own_files_set_aside_notice"),
                                      static_cast<long long>(moved.size())))
            .replace(QStringLiteral("{count}"), QString::number(moved.size()))
            .replace(QStringLiteral("{folder}"), QDir::toNativeSeparators(QFileInfo(moved.front().path).absolutePath())),
        OWN_FILES_SET_ASIDE_NOTICE_MS);
}

void AppController::_tell_history_unavailable() {
  if (_history_unavailable_reason.isEmpty() || _quitting) return;
  const QString reason = std::exchange(_history_unavailable_reason, QString()).left(TRACE_ERROR_CHARS);
  trace_event(COMPONENT, "history_unavailable.told", Json{{"reason", reason}});
  _tell(_t(QStringLiteral("history_unavailable_notice")).replace(QStringLiteral("{reason}"), reason),
        OWN_FILES_SET_ASIDE_NOTICE_MS);
}

void AppController::_tell_unreadable_settings() {
  if (_quitting) return;
  const auto folder_of = [](const std::vector<posix_file::SetAside>& moved) {
    return QDir::toNativeSeparators(QFileInfo(moved.front().set_aside_to).absolutePath());
  };
  const auto tell = [&](const char* key, const std::vector<posix_file::SetAside>& moved) {
    Json told = Json::array();
    for (const posix_file::SetAside& m : moved) told.push_back(Json{{"path", m.path}, {"set_aside_to", m.set_aside_to}});
    trace_event(COMPONENT, "unreadable_files.told", Json{{"text_key", key}, {"moved", told}});
    _tell(_t(QLatin1String(key))
              .replace(QStringLiteral("{folder}"), folder_of(moved))
              .replace(QStringLiteral("{key_folder}"), QDir::toNativeSeparators(secure_store::key_dir())),
          OWN_FILES_SET_ASIDE_NOTICE_MS);
  };
  if (auth_manager) {
    const std::vector<posix_file::SetAside>& moved = auth_manager->settings_set_aside();
    if (!moved.empty()) {
      if (auth_manager->settings_reset_reason().isEmpty())
        tell("settings_read_from_backup_notice", moved);
      else
        tell(auth_manager->settings_key_damaged()           ? "settings_reset_damaged_key_notice"
             : auth_manager->settings_locked_by_other_key() ? "settings_reset_other_key_notice"
                                                            : "settings_reset_unreadable_notice",
             moved);
    }
  }
  const std::vector<posix_file::SetAside> glossary = std::exchange(_glossary_set_aside, {});
  if (!glossary.empty())
    tell(_glossary_started_empty ? "glossary_reset_unreadable_notice" : "glossary_read_from_backup_notice", glossary);
}

void AppController::_tell_data_reset() {
  const data_reset::Outcome outcome = std::exchange(_data_reset, {});
  if (_quitting || (!outcome.applied && !outcome.refused)) return;
  if (outcome.applied) {
    trace_event(COMPONENT, "data_reset.told");
    _tell(_t(QStringLiteral("data_reset_applied_notice")), DATA_RESET_NOTICE_MS);
    return;
  }
  trace_event(COMPONENT, "data_reset_refused.told",
              Json{{"set_aside_to", outcome.set_aside_to}, {"earlier_version", outcome.earlier_version}});
  const bool kept = outcome.set_aside_to.isEmpty();
  const QString key = outcome.earlier_version
                          ? (kept ? QStringLiteral("data_reset_earlier_notice_kept")
                                  : QStringLiteral("data_reset_earlier_notice"))
                          : (kept ? QStringLiteral("data_reset_refused_notice_kept")
                                  : QStringLiteral("data_reset_refused_notice"));
  // Moved aside, the request is told by its folder; kept, by the file to
  // delete.
  const QString marker = data_reset::_marker_path();
  _tell(_t(key)
            .replace(QStringLiteral("{file}"), marker)
            .replace(QStringLiteral("{folder}"), QDir::toNativeSeparators(QFileInfo(marker).absolutePath())),
        DATA_RESET_NOTICE_MS);
}

void AppController::_tell(const QString& text, int shown_ms) {
  if (tray_icon && tray_icon->is_visible())
    tray_icon->show_app_message(text, shown_ms, QString());
  else if (overlay)
    overlay->show_passing_notice(text);
}

void AppController::_refresh_open_assistant_models() {
  if (!setup_window) return;
  if (SetupSettingsPage* page = setup_window->settings_page()) page->_refresh_qwen_model_list();
}

void AppController::_tell_taken_hotkeys() {
  // The tray the notice goes to comes later in the start.
  if (!_startup_complete) {
    defer(0, [this] { _tell_taken_hotkeys(); });
    return;
  }
  const QStringList taken = input_manager->taken_hotkeys();
  const QStringList before = std::exchange(_hotkeys_told_taken, taken);
  if (_quitting) return;
  for (const QString& name : taken) {
    if (before.contains(name)) continue;
    const Json entries = name == QLatin1String("system_audio")       ? input_manager->system_audio_entries()
                         : name == QLatin1String("toggle_recording") ? input_manager->toggle_entries()
                                                                     : input_manager->hotkey_entries();
    const QString keys = hotkey_utils::hotkey_display_tokens(entries).join(QStringLiteral(" + "));
    trace_event(COMPONENT, "hotkey_taken.told", Json{{"hotkey", name}, {"keys", keys}});
    _tell(_t(QStringLiteral("hotkey_taken_notice")).replace(QStringLiteral("{keys}"), keys), HOTKEY_TAKEN_NOTICE_MS);
  }
}

void AppController::_tell_press_taken(const QString& hotkey) {
  if (_quitting || !overlay) return;
  trace_event(COMPONENT, "hotkey_press_taken.told", Json{{"hotkey", hotkey}});
  overlay->show_passing_notice(_t(QStringLiteral("hotkey_keyboard_held_notice")));
}

void AppController::_tell_lost_shortcuts() {
  const bool lost = input_manager->roads().shortcuts_lost;
  if (std::exchange(_shortcuts_told_lost, lost) == lost || !lost || _quitting) return;
  trace_event(COMPONENT, "hotkeys_lost.told");
  _tell(_t(QStringLiteral("session_wayland_hotkeys_portal_lost")), HOTKEY_TAKEN_NOTICE_MS);
}

void AppController::_show_shortcut_state() {
  const session_roads::Roads& roads = input_manager->roads();
  QString line;
  if (roads.global_shortcuts && roads.shortcuts_binding && !roads.shortcuts_lost)
    line = _t(QStringLiteral("shortcut_getting_ready"));
  else if (roads.global_shortcuts && roads.shortcuts_ready)
    line = _t(QStringLiteral("session_wayland_hotkeys_portal_ready"));
  if (tray_icon) tray_icon->set_status(line);
  if (overlay) overlay->set_status(line);
}

void AppController::_tell_when_data_disk_full() {
  // Less than this cannot hold one more dictation with its recording.
  constexpr std::uint64_t ROOM_FOR_A_DICTATION = 1024 * 1024;
  for (const bool local : {false, true}) {
    const std::optional<std::uint64_t> room = disk_space::free_bytes(runtime_settings::get_user_data_dir(local));
    if (room && *room < ROOM_FOR_A_DICTATION) {
      _tell_disk_full(QStringLiteral("disk_full_running"));
      return;
    }
  }
}

void AppController::_on_usage_saving_updated(const Json& payload) {
  const Json data = copy_of(payload);
  const QString error = member_text(data, "error");
  if (!error.isEmpty()) trace_event(COMPONENT, "usage_saving.background_operation_failed", Json{{"error", cut(error)}});
  if (SetupSettingsPage* page = settings_page(setup_window.get())) page->_refresh_time_saved_panel();
}

void AppController::_on_audio_file_jobs(const Json& payload) {
  const Json data = copy_of(payload);
  const Json& listed = json::member(data, "jobs");
  const Json jobs = listed.is_array() ? listed : Json::array();
  if (!_local_retry_job_id.isEmpty()) {
    const Json* job = nullptr;
    for (const Json& candidate : jobs)
      if (member_text(candidate, "id") == _local_retry_job_id) {
        job = &candidate;
        break;
      }
    const QString status = job ? member_text(*job, "status") : QString();
    if (!job || TERMINAL_JOB_STATUSES.contains(status)) {
      _local_retry_job_id.clear();
      _stop_local_cpu_loading();
      if (job && status == QLatin1String("completed") && !audio_engine->recording_active() &&
          recording_controller->pending_session_id() == 0)
        overlay->show_result(member_text(json::member(*job, "result"), "text"));
    }
  }
  if (setup_window)
    if (SetupAudioFilePage* page = setup_window->audio_file_page()) page->on_audio_file_jobs_changed(jobs);
}

void AppController::_on_audio_file_progress(const Json& payload) {
  const Json data = copy_of(payload);
  const QString job_id = member_text(data, "job_id");
  SetupAudioFilePage* page = setup_window ? setup_window->audio_file_page() : nullptr;
  AudioFileJobsPanel* panel = page ? page->audio_file_jobs_panel() : nullptr;
  if (job_id.isEmpty() || !panel) return;
  const Json& eta = json::member(data, "eta_seconds");
  panel->update_job_progress(job_id, member_text(data, "stage"), static_cast<int>(integer_of(data, "overall_progress")),
                             loose_value::float_reading(eta));
}

}  // namespace pv
