// Model commands: assistant models and the model cache, data reset and
// auto-update, transcription model download and delete, and the activation
// of a transcription model on one coalescing worker with rollback.
#include <filesystem>

#include "core/assistant/assistant_model_manager.h"
#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/common/posix_file.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/desktop_incidents.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/jobs/audio_file_controller.h"
#include "core/models/model_manager.h"
#include "core/recording/recording_controller.h"
#include "core/settings/auth_manager.h"
#include "core/settings/auth_model_settings.h"
#include "core/shell/data_reset.h"
#include "core/updates/update_controller.h"
#include "main/app_controller_commands.h"
#include "ui/overlay/overlay.h"
#include "ui/setup/setup_settings_page.h"
#include "ui/setup/setup_window.h"

namespace pv {

using diag_trace::trace_event;
using loose_value::member_text;
using namespace app_controller;

namespace {

const char* COMPONENT = "main";

// Cuts after decoding, so the limit counts QString characters and a multi-byte UTF-8 sequence is
// not split in the middle.
QString what_of(const std::exception& error, int limit) { return QString::fromUtf8(error.what()).left(limit); }

// Reads the id leniently: a payload that is no object, a missing field or a value that is no
// number gives 0. The activation code treats 0 as "belongs to no queued request" and skips the
// superseded checks for it.
std::int64_t request_id_of(const Json& payload) {
  if (!payload.is_object()) return 0;
  const auto it = payload.find("request_id");
  if (it == payload.end() || !it->is_number()) return 0;
  return it->get<std::int64_t>();
}

// Two paths name the same file; a missing file never matches.
// Releases the local model operation guard on every way out.
struct LocalModelOperation {
  // The operation begins in the constructor body. Should that call throw, C++ does not run the
  // destructor, so no end is sent without a completed begin.
  explicit LocalModelOperation(AppController& c) : c(c) { c._begin_local_model_operation(); }
  ~LocalModelOperation() { c._end_local_model_operation(); }
  // Held by reference only, so the controller has to outlive the guard; here each guard is a local
  // variable inside one command.
  AppController& c;
};

}  // namespace

// ---- assistant models, cache, reset, auto-update ----

Json AppControllerCommands::get_qwen_model_statuses() {
  Json rows = Json::array();
  for (const AssistantModelStatus& row : _c.assistant_model_manager->statuses()) rows.push_back(row.to_json());
  return rows;
}

// The preload refresh follows the download, so it runs with the model already fetched; if the
// download throws, the refresh is skipped. No LocalModelOperation is taken here, whereas the
// methods that delete models or switch the assistant model hold one for their whole body.
Json AppControllerCommands::download_assistant_model(const QString& model_id, const ModelProgressCallback& progress) {
  const AssistantModelOperationResult result = _c.assistant_model_manager->download_model(model_id, progress);
  _c.audio_engine->refresh_qwen_preload(QStringLiteral("qwen_downloaded"));
  return Json{{"status", result.status}, {"model_id", result.model_id}};
}

// The guard is the first local, so it is released last, after the result is built or when
// delete_model throws.
Json AppControllerCommands::delete_assistant_model(const QString& model_id) {
  LocalModelOperation guard(_c);
  const AssistantModelOperationResult result = _c.assistant_model_manager->delete_model(model_id);
  return Json{{"status", result.status}, {"model_id", result.model_id}};
}

// The preload refresh still runs under the guard, after the manager has switched, so other local
// model operations are held off until the engine has been told about the new model.
Json AppControllerCommands::activate_qwen_model(const QString& model_id) {
  LocalModelOperation guard(_c);
  const AssistantModelOperationResult result = _c.assistant_model_manager->activate_model(model_id);
  _c.audio_engine->refresh_qwen_preload(QStringLiteral("qwen_model_changed"));
  return Json{{"status", result.status}, {"model_id", result.model_id}};
}

QString AppControllerCommands::model_cache_dir() const { return runtime_settings::get_user_data_dir(true); }

// Deletes both kinds of models in one pass under one guard. If a deletion throws, the loop ends
// there: models removed earlier stay removed, the guard is released, and neither the trace nor the
// totals are produced.
Json AppControllerCommands::clear_unused_model_cache() {
  LocalModelOperation guard(_c);
  const AppSettings settings = _c.auth_manager->settings();
  Json deleted = Json::array();
  std::int64_t freed = 0;
  for (const ModelStatus& row : _c.model_manager->model_statuses(_c._model_settings.get())) {
    // Three separate reasons to keep a row. The test against the settings matters when the chosen
    // model is not marked active: without it, the user's selection would be deleted as unused.
    if (!row.deletable || row.active || row.id == settings.transcription_model) continue;
    _c.model_manager->delete_model(row.id, _c._model_settings.get());
    deleted.push_back(row.id);
    // A negative size counts as zero instead of lowering the sum: rows of 500, -1 and 200 bytes
    // give 700, not 699.
    freed += std::max<std::int64_t>(0, row.size_bytes);
  }
  for (const AssistantModelStatus& row : _c.assistant_model_manager->statuses()) {
    // Same rule as for the transcription models, but compared with the assistant model chosen in
    // the settings.
    if (!row.deletable || row.active || row.id == settings.qwen_model) continue;
    _c.assistant_model_manager->delete_model(row.id);
    deleted.push_back(row.id);
    freed += std::max<std::int64_t>(0, row.size_bytes);
  }
  trace_event(COMPONENT, "model_cache.cleared",
              Json{{"deleted", static_cast<std::int64_t>(deleted.size())}, {"freed_bytes", freed}});
  return Json{{"deleted", deleted}, {"freed_bytes", freed}};
}

// The reset is requested before the restart; in the other order the application could begin to
// restart with no request made.
void AppControllerCommands::request_data_reset() {
  data_reset::request_data_reset(*_c.auth_manager);
  restart_app();
}

void AppControllerCommands::set_auto_update_enabled(bool enabled) {
  _c.update_controller->set_auto_update_enabled(enabled);
}

// ---- transcription model download and delete ----

Json AppControllerCommands::download_transcription_model(const QString& model_id,
                                                         const ModelProgressCallback& progress) {
  ModelOperationResult result;
  try {
    // Runs on the calling thread and reports through the callback; download_setup_model calls it
    // from a worker thread of its own.
    result = _c.model_manager->download_model(model_id, _c._model_settings.get(), progress);
  } catch (const ModelDownloadError& error) {
    trace_event(COMPONENT, "transcription_model.download_failed",
                Json{{"model_id", model_id},
                     {"reason", QString::fromStdString(error.reason())},
                     {"error", what_of(error, TRACE_ERROR_CHARS)}},
                &error);
    // A bare throw keeps the exception's real type, which download_setup_model needs to derive the
    // error key from it. Other exception types pass through this method without a trace.
    throw;
  }
  trace_event(COMPONENT, "transcription_model.download_completed",
              Json{{"model_id", result.model_id}, {"status", result.status}});
  return result.to_dict();
}

// Order matters here: check that the model may go, detach the engine if it uses this very file,
// delete, and only then look for a replacement. The guard covers the whole sequence, including the
// failure path.
Json AppControllerCommands::delete_transcription_model(const QString& model_id, const ModelProgressCallback& progress) {
  const QString selected = model_id.trimmed();
  LocalModelOperation guard(_c);
  try {
    ModelStatus status;
    for (const ModelStatus& row : _c.model_manager->model_statuses(_c._model_settings.get()))
      if (row.id == selected) {
        status = row;
        break;
      }
    // Checked before the engine or the layout is touched, so a refused deletion leaves the running
    // model as it was.
    if (!status.deletable) throw ModelDeleteError("Installed model cannot be removed.");
    AudioEngine& engine = *_c.audio_engine;
    // Compares the files rather than the path strings, so two spellings of the same path still
    // count as the model in use.
    if (posix_file::same_file(status.path, engine.transcription_model_path.get())) {
      // The engine and the runtime layout let go of the model before its file is deleted, so
      // neither points to a file that is about to vanish.
      engine.clear_transcription_model();
      _c.update_runtime_layout([](ControllerRuntimeLayout& layout) {
        for (const char* key : {"transcription_model_id", "transcription_model_path", "turbo_model_path"})
          layout.fields.erase(key);
      });
    }
    const ModelOperationResult result = _c.model_manager->delete_model(selected, _c._model_settings.get(), progress);
    // True when the engine was just cleared above, but also when it had no model to begin with. If
    // another model is in use, it stays untouched.
    if (engine.transcription_model_path.get().isEmpty()) {
      // Resolved after the deletion, so the search works on what is left on disk.
      const ModelLayout replacement = _c.model_manager->resolve_layout(_c._model_settings.get());
      const Json fields = replacement.to_dict();
      _c.update_runtime_layout([&](ControllerRuntimeLayout& layout) {
        for (const auto& [key, value] : fields.items()) layout.fields[key] = value;
      });
      // An empty replacement leaves the engine without a model. Otherwise only the path is
      // configured: the second argument is false, as in the deferred activation, and nothing here
      // waits for a server.
      if (!replacement.empty()) engine.set_transcription_model(replacement.transcription_model_path, false);
    }
    trace_event(COMPONENT, "transcription_model.delete_completed", Json{{"model_id", selected}});
    return result.to_dict();
  } catch (const ModelDeleteError& error) {
    trace_event(COMPONENT, "transcription_model.delete_failed",
                Json{{"model_id", selected}, {"error", what_of(error, TRACE_ERROR_CHARS)}}, &error);
    throw;
  }
}

// ---- the set-up assistant's model ----

bool AppControllerCommands::recognition_model_installed() {
  // One installed row is enough, whichever model it is; it need not be the one chosen in the
  // settings.
  for (const ModelStatus& row : _c.model_manager->model_statuses(_c._model_settings.get()))
    if (row.installed) return true;
  return false;
}

// Returns a default step, with no download function set, in two cases: a model is already
// installed, or the manager has no offer. Otherwise the step carries the offer's data and a
// function that starts the download.
OnboardingModelStep AppControllerCommands::setup_model_step() {
  OnboardingModelStep step;
  if (recognition_model_installed()) return step;
  const TranscriptionModelSpec* offer = _c.model_manager->first_model_offer();
  if (!offer) return step;
  step.model_id = offer->id;
  step.title = offer->title;
  step.size_bytes = offer->size_bytes;
  // The id is copied into the function, since the step may be used long after the offer pointer
  // was read. The captured this means the commands object has to outlive the step.
  step.download = [this, id = offer->id](std::function<void(std::int64_t, std::int64_t)> progress,
                                         std::function<void(const QString&)> finished) {
    download_setup_model(id, std::move(progress), std::move(finished));
  };
  return step;
}

// Returns at once; the download runs on its own thread. Both callbacks are posted to the
// controller's thread, except that a thread that cannot be started reports through a direct call.
void AppControllerCommands::download_setup_model(const QString& model_id,
                                                 std::function<void(std::int64_t, std::int64_t)> progress,
                                                 std::function<void(const QString& error_key)> finished) {
  AppController* controller = &_c;
  // One report per thousandth at most: the GUI thread is not flooded. The
  // last one is always sent before the end, so a failure knows what was kept.
  struct Reported {
    // Starts at -1 so that the first report, whose share is 0 or more, differs from it and is
    // sent.
    std::int64_t share = -1;
    std::int64_t done = 0, total = 0;
    bool sent = true;
  };
  auto reported = std::make_shared<Reported>();  // the download thread's only
  const auto on_progress = [controller, progress, reported](std::int64_t done, std::int64_t total, const QString&) {
    reported->done = done;
    reported->total = total;
    // Integer thousandths: with a total of 400,000,000 bytes, 5,000,000 done gives 12 and
    // 5,100,000 gives 12 again, so the second is held back; 5,200,000 gives 13 and is sent. An
    // unknown total of 0 gives share 0, so only the first such report goes out at once.
    const std::int64_t share = total > 0 ? done * 1000 / total : 0;
    reported->sent = share != reported->share;
    // The held-back numbers are already stored in reported, where on_done picks them up if no
    // later report is sent.
    if (!reported->sent) return;
    reported->share = share;
    QMetaObject::invokeMethod(controller, [progress, done, total] { progress(done, total); }, Qt::QueuedConnection);
  };
  const auto on_done = [this, controller, progress, reported, finished, model_id](const QString& error_key) {
    // Posts the last held-back report. It goes to the same object as the end report below and from
    // the same thread, so Qt delivers it first and the progress shown is final before finished
    // runs.
    if (!reported->sent) {
      const std::int64_t done = reported->done, total = reported->total;
      QMetaObject::invokeMethod(controller, [progress, done, total] { progress(done, total); }, Qt::QueuedConnection);
    }
    QMetaObject::invokeMethod(
        controller,
        [this, finished, model_id, error_key] {
          if (error_key.isEmpty()) {
            // The source has to change before the activation is requested. A request sets
            // _model_activation_running, and apply_model_source refuses while that is set. The
            // worker also reads the source to decide whether it starts the engine or only
            // configures it.
            apply_model_source(QStringLiteral("local"));
            request_transcription_model_activation(model_id);
          }
          finished(error_key);
        },
        Qt::QueuedConnection);
  };
  const auto started = _c._threads.start(QStringLiteral("ParlovanceSetupModelDownload"), [this, model_id, on_progress,
                                                                                            on_done] {
    QString error_key;
    // Failures are turned into an error key instead of leaving the thread function, so on_done is
    // reached after a failed download too. An empty key means success.
    try {
      download_transcription_model(model_id, on_progress);
    } catch (const std::exception& error) {
      error_key = model_manager::download_error_key(model_manager::download_failure(error));
    } catch (...) {
      error_key = model_manager::download_error_key({});
    }
    on_done(error_key);
  });
  // A thread id of 0 means that nothing was started, so on_done will not run. The caller is told
  // here, directly and before this method returns.
  if (started == 0) finished(model_manager::download_error_key({}));
}

// ---- activation ----

std::pair<bool, QString> AppControllerCommands::_model_change_busy_state() {
  // A running trial reports itself as busy in both values, so a caller that later overrides the
  // audio file flag is still stopped by the non-empty mode.
  if (_c._local_cpu_trial_running) return {true, QStringLiteral("local_cpu_trial")};
  const bool audio_file_busy = _c.audio_file_controller && _c.audio_file_controller->has_pending_audio_file_work();
  QString mode = _c.audio_engine ? _c.audio_engine->active_inference_mode() : QString();
  // An audio file mode counts only while audio file work is pending. Once the queue is empty, a
  // leftover "cloud_audio_file" is cleared and does not block a model change; other modes are kept
  // as they are.
  if (!audio_file_busy && (mode == QLatin1String("byok_audio_file") || mode == QLatin1String("cloud_audio_file")))
    mode.clear();
  return {audio_file_busy, mode};
}

// A request is current only while it is the newest and no shutdown has begun. The method takes the
// activation lock itself, and its callers here do not hold that lock when they call it.
bool AppControllerCommands::_activation_request_is_current(std::int64_t request_id) {
  std::lock_guard lock(_c._model_activation_lock);
  return !_c._model_activation_shutdown && request_id == _c._model_activation_latest_request_id;
}

// Returns the id of the queued request, or 0 if it was refused. Only the newest waiting request is
// kept: if 5 and 6 arrive while the worker handles 4, then 6 replaces 5, the worker goes on with
// 6, and no result is produced for 5.
std::int64_t AppControllerCommands::request_transcription_model_activation(const QString& model_id) {
  // Held until the method returns, so the flag tested next and the queuing further down form one
  // step for other holders of this lock. The activation lock is taken inside it, and only for
  // short blocks.
  std::lock_guard local(_c._local_model_lock);
  if (_c._local_model_operation_running) return 0;
  const QString id = model_id.trimmed();
  if (id.isEmpty() || _c._quitting) return 0;
  const std::int64_t pending_session = _c.recording_controller->pending_session_id();
  const auto [audio_file_busy, inference_mode] = _model_change_busy_state();
  if (pending_session > 0 || audio_file_busy || !inference_mode.isEmpty()) {
    trace_event(COMPONENT, "transcription_model.activation_blocked_busy",
                Json{{"model_id", id},
                     {"pending_live_session_id", pending_session},
                     {"audio_file_busy", audio_file_busy},
                     {"inference_mode", inference_mode}});
    return 0;
  }
  // A new request makes an open question about local processing obsolete: the overlay is closed
  // and both fields are reset together, so an old answer cannot be matched to the new model.
  if (!_c._pending_local_choice.empty()) {
    _c.overlay->dismiss_immediately();
    _c._pending_local_choice = Json::object();
    _c._local_choice_visible = false;
  }
  // _activate_transcription_model fails with "recording_active" while a recording runs, so it is
  // aborted before the request is queued.
  if (_c.audio_engine->recording_active()) _c.recording_controller->abort_active_recording_session();

  std::int64_t request_id = 0;
  bool was_running = false;
  {
    // Id, pending request and running flag change under one lock. The worker clears the flag under
    // the same lock when it finds nothing pending, so a request is either seen by the running
    // worker or starts a new one.
    std::lock_guard lock(_c._model_activation_lock);
    if (_c._model_activation_shutdown) return 0;
    request_id = ++_c._model_activation_request_seq;
    was_running = _c._model_activation_running;
    _c._model_activation_latest_request_id = request_id;
    _c._model_activation_pending_request = Json{{"request_id", request_id}, {"model_id", id}};
    if (!was_running) _c._model_activation_running = true;
  }
  trace_event(COMPONENT, "transcription_model.activation_requested",
              Json{{"model_id", id}, {"request_id", request_id}, {"coalesced", was_running}});
  // Only the caller that turned the flag on starts a thread; a coalesced request relies on the
  // worker already running.
  if (!was_running && _c._threads.start(QStringLiteral("ParlovanceModelActivation"),
                                        [this] { _run_transcription_model_activation_worker(); }) == 0) {
    // The group is closed: the controller is going away.
    std::lock_guard lock(_c._model_activation_lock);
    // Without this reset the flag would stay set with no worker behind it, and later requests
    // would be queued for nobody.
    _c._model_activation_running = false;
    _c._model_activation_pending_request.reset();
    return 0;
  }
  return request_id;
}

void AppControllerCommands::_run_transcription_model_activation_worker() {
  for (;;) {
    std::optional<Json> request;
    {
      std::lock_guard lock(_c._model_activation_lock);
      if (_c._model_activation_shutdown) {
        _c._model_activation_running = false;
        return;
      }
      // Takes the request and leaves the slot empty in one step, so a newer request can be stored
      // while this one is being worked on.
      request.swap(_c._model_activation_pending_request);
      if (!request) {
        // Nothing appeared between the take and this look: the worker ends
        // under the same lock a new request tests the flag with.
        _c._model_activation_running = false;
        return;
      }
    }
    const QString model_id = member_text(*request, "model_id");
    const std::int64_t request_id = request_id_of(*request);
    Json result;
    try {
      // Read anew for each request, since the source may have changed while an earlier one ran.
      // With a source other than "local" the model is configured but the engine is not started.
      const bool defer = _c.auth_manager->selected_model_source() != QLatin1String("local");
      result = _activate_transcription_model(model_id, request_id, defer);
      // The commit comes before the result is put into the queue, so whoever takes it from there
      // finds the layout and settings already written. An exception from the commit is reported as
      // a failed start as well.
      if (result.value("ok", false)) _commit_transcription_model_activation(result);
    } catch (const std::exception& error) {
      trace_event(COMPONENT, "transcription_model.activation_worker_failed",
                  Json{{"model_id", model_id}, {"error_type", error_class_name(error)}}, &error);
      result = Json{{"request_id", request_id}, {"model_id", model_id},           {"ok", false},
                    {"superseded", false},      {"error", "engine_start_failed"}, {"recovery_ready", false}};
    } catch (...) {
      result = Json{{"request_id", request_id}, {"model_id", model_id},           {"ok", false},
                    {"superseded", false},      {"error", "engine_start_failed"}, {"recovery_ready", false}};
    }
    _c._background_tasks_results->put(QStringLiteral("model_activation"), std::move(result));
  }
}

// For callers outside the queue: id 0 switches off both superseded checks.
Json AppControllerCommands::_activate_transcription_model(const QString& model_id, bool defer_engine_start) {
  return _activate_transcription_model(model_id, 0, defer_engine_start);
}

Json AppControllerCommands::_activate_transcription_model(const QString& model_id, std::int64_t request_id,
                                                          bool defer_engine_start) {
  return desktop_incidents::correlated_action(
      "model_activation", "request_id", Json{{"request_id", request_id}}, [&]() -> Json {
        const QString id = model_id.trimmed();
        Json result{{"request_id", request_id}, {"model_id", id}, {"ok", false}, {"superseded", false}, {"error", ""}};
        // Returns a copy of result with the code set, so fields stored before the call, such as
        // local_choice or recovery_ready, travel with the failure.
        auto fail = [&](const char* code) {
          result["error"] = code;
          return result;
        };
        if (id.isEmpty()) return fail("invalid_model");
        ModelLayout layout;
        try {
          layout = _c.model_manager->resolve_model_layout(id, _c._model_settings.get());
        } catch (const std::exception& error) {
          trace_event(COMPONENT, "transcription_model.validation_failed",
                      Json{{"model_id", id}, {"error_type", error_class_name(error)}}, &error);
          return fail("validation_failed");
        }
        if (layout.empty()) {
          trace_event(COMPONENT, "transcription_model.apply_blocked",
                      Json{{"model_id", id}, {"reason", "missing_or_invalid"}});
          return fail("missing_or_invalid");
        }
        // Resolving the model takes time in which a newer request may arrive. Stopping here spares
        // the engine a switch that would be replaced straight away.
        if (request_id != 0 && !_activation_request_is_current(request_id)) {
          result["superseded"] = true;
          return result;
        }
        AudioEngine& engine = *_c.audio_engine;
        if (engine.recording_active()) return fail("recording_active");
        const QString path = layout.transcription_model_path;
        const QString resolved = layout.transcription_model_id.isEmpty() ? id : layout.transcription_model_id;
        if (path.isEmpty()) return fail("missing_model_path");
        const Json layout_fields = layout.to_dict();

        // Deferred path: the engine gets the path but there is no wait for a server and no
        // rollback. The result still carries ok and the layout, so the worker commits it like a
        // full activation.
        if (defer_engine_start) {
          bool configured = false;
          try {
            configured = engine.set_transcription_model(path, false);
          } catch (const std::exception& error) {
            trace_event(COMPONENT, "transcription_model.deferred_configuration_failed",
                        Json{{"model_id", resolved}, {"error_type", error_class_name(error)}}, &error);
            return fail("engine_configuration_failed");
          }
          if (!configured) {
            trace_event(COMPONENT, "transcription_model.deferred_configuration_failed", Json{{"model_id", resolved}});
            return fail("engine_configuration_failed");
          }
          result["ok"] = true;
          result["model_id"] = resolved;
          result["layout"] = layout_fields;
          result["deferred"] = true;
          return result;
        }

        // Taken for the rollback. The layout is written only on commit, so at this point it still
        // names the model used before this attempt.
        const Json previous = _c.runtime_layout_copy().fields;
        bool switched = false;
        try {
          engine._set_voice_engine_state(QStringLiteral("voice_engine_loading"),
                                         Json{{"reason", "transcription_model"}, {"model_id", resolved}});
          // The wait is reached only if the engine accepted the path. Refusal, timeout and
          // exception all end in switched being false and share the handling below.
          switched =
              engine.set_transcription_model(path, true) && engine.wait_for_server_ready(SERVER_READY_TIMEOUT_SECONDS);
        } catch (const std::exception& error) {
          trace_event(COMPONENT, "transcription_model.engine_switch_failed",
                      Json{{"model_id", resolved}, {"error_type", error_class_name(error)}}, &error);
          switched = false;
        }
        if (switched) {
          result["ok"] = true;
          result["model_id"] = resolved;
          result["layout"] = layout_fields;
          return result;
        }
        // A newer request will load its own model, so restoring the old one first would only cost
        // another engine start.
        if (request_id != 0 && !_activation_request_is_current(request_id)) {
          result["superseded"] = true;
          return result;
        }
        // The engine may ask for a decision about local processing instead of plainly failing.
        // Then nothing is rolled back; the earlier model path goes along with the question.
        const Json choice = engine.pending_local_transcription_choice();
        if (choice.is_object() && !choice.empty()) {
          Json local_choice = choice;
          local_choice["previous_model_path"] = member_text(previous, "transcription_model_path");
          result["local_choice"] = local_choice;
          return fail("local_compute_choice");
        }
        // The error stays "engine_start_failed" even if the old model runs again; recovery_ready
        // tells the two outcomes apart.
        result["recovery_ready"] = _restore_previous_transcription_model(previous, resolved);
        return fail("engine_start_failed");
      });
}

bool AppControllerCommands::_restore_previous_transcription_model(const Json& previous_layout,
                                                                  const QString& failed_model_id) {
  const QString path = member_text(previous_layout, "transcription_model_path");
  const QString id = member_text(previous_layout, "transcription_model_id");
  // Without both values there is no earlier model to name and load, for example after a first
  // activation that failed.
  if (path.isEmpty() || id.isEmpty()) return false;
  bool restored = false;
  try {
    AudioEngine& engine = *_c.audio_engine;
    // Only the engine is put back. Layout and settings need no change, because a failed activation
    // was not committed and they still name the old model.
    restored = engine.set_transcription_model(path, true) && engine.wait_for_server_ready(SERVER_READY_TIMEOUT_SECONDS);
  } catch (const std::exception& error) {
    trace_event(
        COMPONENT, "transcription_model.rollback_failed",
        Json{{"failed_model_id", failed_model_id}, {"restore_model_id", id}, {"error_type", error_class_name(error)}},
        &error);
    return false;
  }
  trace_event(COMPONENT, restored ? "transcription_model.rollback_completed" : "transcription_model.rollback_failed",
              Json{{"failed_model_id", failed_model_id}, {"restore_model_id", id}, {"ok", restored}});
  return restored;
}

void AppControllerCommands::_commit_transcription_model_activation(const Json& payload) {
  const Json layout = payload.is_object() && payload.contains("layout") && payload["layout"].is_object()
                          ? payload["layout"]
                          : Json::object();
  const QString model_id = member_text(payload, "model_id");
  // An incomplete result changes nothing: neither the layout nor the saved choice is written.
  if (layout.empty() || model_id.isEmpty()) return;
  _c.update_runtime_layout([&](ControllerRuntimeLayout& runtime) {
    // Merged key by key, so fields the new layout does not mention keep their values.
    for (const auto& [key, value] : layout.items()) runtime.fields[key] = value;
  });
  _c.auth_manager->update_settings([&](AppSettings& s) { s.transcription_model = model_id; });
  // A failed save is only traced. The engine already has the new model, so the choice stays in
  // memory and the activation still counts as applied.
  if (!_c.auth_manager->save_settings())
    trace_event(COMPONENT, "transcription_model.persist_failed",
                Json{{"model_id", model_id}, {"error_type", "SettingsSaveFailed"}});
  trace_event(COMPONENT, "transcription_model.applied",
              Json{{"model_id", model_id}, {"request_id", request_id_of(payload)}});
}

void AppControllerCommands::_handle_transcription_model_activation_result(const Json& payload) {
  Json copy = payload.is_object() ? payload : Json::object();
  const std::int64_t request_id = request_id_of(copy);
  // The result waited in a queue, so it is checked again. If request 4 succeeded but 6 has been
  // made since, 4 is turned into a superseded failure before the settings page sees it. A payload
  // that is no object becomes an empty one with id 0 and passes as not ok.
  if (request_id != 0 && !_activation_request_is_current(request_id)) {
    copy["ok"] = false;
    copy["superseded"] = true;
  }
  const QString error = member_text(copy, "error");
  trace_event(COMPONENT, "transcription_model.activation_finished",
              Json{{"model_id", member_text(copy, "model_id")},
                   {"request_id", request_id},
                   {"ok", copy.value("ok", false)},
                   {"superseded", copy.value("superseded", false)},
                   {"reason", error},
                   {"recovery_ready", copy.contains("recovery_ready") ? copy["recovery_ready"] : Json(nullptr)},
                   {"error", error.left(REWRITE_ERROR_CHARS)}});
  if (_c.setup_window)
    if (SetupSettingsPage* page = _c.setup_window->settings_page())
      page->on_transcription_model_activation_finished(copy);
  const bool superseded = copy.value("superseded", false);
  const Json choice = copy.contains("local_choice") ? copy["local_choice"] : Json();
  // Returns after offering the choice, so audio file jobs paused for that decision are not resumed
  // below.
  if (choice.is_object() && !choice.empty() && !superseded) {
    _c._offer_local_transcription_choice(choice);
    return;
  }
  // Paused audio file jobs continue only after a successful, current activation with no question
  // left open. The pause is lifted before the worker is ensured, so that it does not find the jobs
  // still paused.
  if (copy.value("ok", false) && !superseded && _c._pending_local_choice.empty() && _c.audio_file_controller &&
      _c.audio_file_controller->local_choice_paused()) {
    _c.audio_file_controller->set_local_choice_paused(false);
    _c.audio_file_controller->_ensure_job_worker();
  }
}

}  // namespace pv
