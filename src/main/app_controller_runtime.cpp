// The local runtime and model layout: its resolution at start-up with the
// console summary, the second chance once the UI is up, and the background
// start of the voice engine.
#include <QDir>
#include <QFileInfo>
#include <future>
#include <memory>
#include <utility>

#include "core/common/error.h"
#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/engine/silero_vad.h"
#include "core/models/model_manager.h"
#include "core/runtime/runtime_access.h"
#include "core/settings/auth_manager.h"
#include "core/settings/auth_model_settings.h"
#include "main/app_controller.h"
#include "main/command_surface.h"
#include "main/startup_diagnostics.h"

namespace pv {

using diag_trace::trace_event;
using loose_value::member_text;
using namespace app_controller;

namespace {

const char* COMPONENT = "main";

void merge(Json& into, const Json& from) {
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

QString reason_of(const std::exception& error) {
  if (const auto* access = dynamic_cast<const RuntimeAccessError*>(&error))
    return QString::fromStdString(access->reason());
  return {};
}

// The type of the error's cause when it was raised from another one.
std::string cause_type(const std::exception& error) {
  if (const std::exception* cause = held_exception(error_cause(error))) return error_class_name(*cause);
  return error_class_name(error);
}

Json degraded_fields(const std::exception& error, const char* stage) {
  const QString reason = reason_of(error);
  return Json{{"reason", reason.isEmpty() ? QStringLiteral("runtime_unavailable") : reason},
              {"error_type", cause_type(error)},
              {"stage", stage}};
}

}  // namespace

QString app_controller::runtime_summary_line(const Json& summary) {
  json_writer::Options options = json_writer::python_default();
  options.sort_keys = true;
  options.ensure_ascii = true;
  return QString::fromLatin1(RUNTIME_LINE_PREFIX) + QString::fromStdString(json_writer::dump(summary, options));
}

void AppController::_prefetch_runtime_layout() {
  runtime_access = services.runtime_access();
  auto promise = std::make_shared<std::promise<Json>>();
  std::future<Json> result = promise->get_future();
  const RuntimeAccessManager* access = runtime_access.get();
  const QString env = auth_manager->app_env();
  const ThreadGroup::Id id = _threads.start(QStringLiteral("ParlovanceRuntimeCheck"), [promise, access, env] {
    try {
      promise->set_value(access->resolve_layout(env).to_dict());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (id != 0) _runtime_prefetch = std::move(result);
}

void AppController::_resolve_runtime_layout() {
  Json fields = Json::object();
  std::exception_ptr local_error;
  const QString env = auth_manager->app_env();
  try {
    if (!runtime_access) runtime_access = services.runtime_access();
    // Done by now as a rule: the databases and the tray came in between.
    merge(fields, _runtime_prefetch.valid() ? _runtime_prefetch.get() : runtime_access->resolve_layout(env).to_dict());
  } catch (const std::exception& error) {
    if (runtime_access::is_runtime_integrity_failure(error)) throw;
    local_error = std::current_exception();
    Json payload = degraded_fields(error, "runtime_resolution");
    payload["runtime_manifest_present"] = QFileInfo(runtime_access->manifest_path()).isFile();
    payload["installed_manifest_present"] =
        QFileInfo(QDir(services.program_dir).filePath(QStringLiteral("runtime/runtime-manifest.json"))).isFile();
    trace_event(COMPONENT, "runtime.local_degraded", payload, &error);
  }
  try {
    bool unchecked = false;
    merge(fields,
          model_manager->resolve_layout(_model_settings.get(), ModelHashing::deferred, &unchecked).to_dict());
    _model_check_wanted = unchecked;
  } catch (const std::exception& error) {
    if (runtime_access::is_runtime_integrity_failure(error)) throw;
    if (!local_error) local_error = std::current_exception();
    trace_event(COMPONENT, "runtime.model_degraded", degraded_fields(error, "model_resolution"), &error);
  }
  RuntimeAccessManager* access = runtime_access.get();
  const QString verifier_env = env;
  update_runtime_layout([&](ControllerRuntimeLayout& layout) {
    layout.fields = fields;
    layout.runtime_integrity_verifier = [access, verifier_env] { access->verify_installed_layout(verifier_env); };
    layout.local_runtime_error = local_error;
  });

  const std::exception* error = held_exception(local_error);
  const Json summary{{"app_env", env},
                     {"runtime_error_type", error ? error_class_name(*error) : std::string()},
                     {"runtime_error_reason", error ? reason_of(*error) : QString()},
                     {"runtime_mode", member_text(fields, "mode")},
                     {"model_id", member_text(fields, "transcription_model_id")},
                     {"server_available", !member_text(fields, "server_exe").isEmpty()},
                     {"model_available", !member_text(fields, "transcription_model_path").isEmpty()}};
  // A model only its digest can tell of is checked behind the start: the
  // line waits for that verdict rather than say there is none.
  if (_model_check_wanted)
    _runtime_summary_pending = summary;
  else
    _console_line(runtime_summary_line(summary));
  _boot(QStringLiteral("app.runtime.ready"));
}

bool AppController::_recover_local_runtime_after_startup() {
  Json fields = Json::object();
  const QString env = auth_manager->app_env();
  try {
    merge(fields, runtime_access->resolve_layout(env).to_dict());
    bool unchecked = false;
    merge(fields,
          model_manager->resolve_layout(_model_settings.get(), ModelHashing::deferred, &unchecked).to_dict());
    if (unchecked) _start_model_check();
  } catch (const std::exception& error) {
    if (runtime_access::is_runtime_integrity_failure(error)) {
      commands().on_fatal_error_occurred(std::current_exception());
      return false;
    }
    audio_engine->local_runtime_error.set(std::current_exception());
    const QString reason = reason_of(error);
    trace_event(COMPONENT, "runtime.recovery_failed",
                Json{{"reason", reason.isEmpty() ? QStringLiteral("runtime_unavailable") : reason},
                     {"error_type", cause_type(error)}},
                &error);
    return false;
  }
  RuntimeAccessManager* access = runtime_access.get();
  std::function<void()> verifier = [access, env] { access->verify_installed_layout(env); };
  update_runtime_layout([&](ControllerRuntimeLayout& layout) {
    merge(layout.fields, fields);
    layout.runtime_integrity_verifier = verifier;
    layout.local_runtime_error = nullptr;
  });

  AudioEngine& engine = *audio_engine;
  if (const QString dir = member_text(fields, "server_dir"); !dir.isEmpty()) engine.server_dir = dir;
  if (const QString exe = member_text(fields, "server_exe"); !exe.isEmpty()) engine.server_exe.set(exe);
  engine.server_cpu_only.store(member_text(fields, "server_compute") == QLatin1String("cpu"));
  // The runtime found now may compute where the one before could not.
  const AppSettings settings = auth_manager->settings();
  engine.configure_local_compute(settings.local_compute_mode, settings.local_cpu_threads, false);
  _use_processor_where_answered();
  const QString vad = member_text(fields, "silero_vad_model_path");
  engine.silero_vad_model_path =
      vad.isEmpty() ? QDir(engine.server_dir).filePath(QString::fromLatin1(silero_vad::SILERO_VAD_FILENAME)) : vad;
  engine.runtime_integrity_verifier.set(verifier);
  QString model_path = member_text(fields, "transcription_model_path");
  if (model_path.isEmpty()) model_path = member_text(fields, "turbo_model_path");
  engine.transcription_model_path.set(model_path);
  engine.turbo_model_path.set(model_path);
  engine.local_runtime_error.set(nullptr);

  const QString mode = member_text(fields, "mode");
  const QString model_id = member_text(fields, "transcription_model_id");
  trace_event(COMPONENT, "runtime.recovered", Json{{"mode", mode}, {"model_id", model_id}});
  json_writer::Options options = json_writer::python_default();
  options.sort_keys = true;
  _console_line(QString::fromLatin1(RUNTIME_LINE_PREFIX) + QStringLiteral("recovered ") +
                QString::fromStdString(json_writer::dump(Json{{"mode", mode}, {"model_id", model_id}}, options)));
  return true;
}

std::optional<bool> AppController::_start_voice_engine_after_ui() {
  if (!_model_source_is_local()) {
    trace_event(COMPONENT, "voice_engine.background_start_skipped", Json{{"reason", "remote_source"}});
    return false;
  }
  if (audio_engine->local_runtime_error.get() && !_recover_local_runtime_after_startup()) {
    trace_event(COMPONENT, "voice_engine.background_start_skipped", Json{{"reason", "runtime_unavailable"}});
    return false;
  }
  if (_model_check_running) {
    // Started with the model its check finds, or without one as before.
    _voice_engine_waits_for_model_check = true;
    trace_event(COMPONENT, "voice_engine.background_start_deferred", Json{{"reason", "model_check_running"}});
    return false;
  }
  trace_event(COMPONENT, "voice_engine.background_start_requested");
  _boot(QStringLiteral("voice_engine.background_start_requested"));
  try {
    audio_engine->start_voice_engine_async();
  } catch (const std::exception& error) {
    trace_event(COMPONENT, "voice_engine.background_start_failed",
                Json{{"error_type", error_class_name(error)},
                     {"error", QString::fromUtf8(error.what()).left(TRACE_ERROR_CHARS)}},
                &error);
    return std::nullopt;
  }
  return true;
}

namespace {

// The settings a model check reads, taken on the UI thread; the model it
// makes the configured one is kept for the UI thread to store.
class ModelCheckSettings : public ModelSettingsStore {
 public:
  ModelCheckSettings(QString env, QString model) : _env(std::move(env)), _model(std::move(model)) {}
  QString app_env() const override { return _env; }
  QString transcription_model() const override { return _model; }
  void set_transcription_model(const QString& model_id) override {
    _model = model_id;
    chosen = model_id;
  }
  bool save_settings() override { return true; }

  QString chosen;

 private:
  QString _env;
  QString _model;
};

}  // namespace

void AppController::_start_model_check() {
  if (_model_check_running || _quitting || !model_manager) return;
  _model_check_wanted = false;
  auto settings = std::make_shared<ModelCheckSettings>(_model_settings->app_env(),
                                                       _model_settings->transcription_model());
  // A copy shares the manager's quit flag, so quitting cuts the hashing.
  const ModelManager manager = *model_manager;
  _model_check_running = true;
  trace_event(COMPONENT, "model_check.started");
  const ThreadGroup::Id id = _threads.start(QStringLiteral("ParlovanceModelCheck"), [this, manager, settings] {
    Json payload{{"fields", Json::object()}, {"chosen", ""}};
    try {
      payload["fields"] = manager.resolve_layout(settings.get()).to_dict();
      payload["chosen"] = settings->chosen;
    } catch (const std::exception& error) {
      trace_event(COMPONENT, "model_check.failed", Json{{"error_type", error_class_name(error)}}, &error);
    }
    _put(QStringLiteral("model_check"), std::move(payload));
  });
  if (id == 0) {
    _model_check_running = false;
    trace_event(COMPONENT, "model_check.failed", Json{{"phase", "worker_start"}});
    _tell_runtime_summary({});
  }
}

void AppController::_tell_runtime_summary(const Json& checked_fields) {
  std::optional<Json> summary = std::exchange(_runtime_summary_pending, std::nullopt);
  if (!summary) return;
  if (const QString path = member_text(checked_fields, "transcription_model_path"); !path.isEmpty()) {
    (*summary)["model_available"] = true;
    (*summary)["model_id"] = member_text(checked_fields, "transcription_model_id");
  }
  _console_line(runtime_summary_line(*summary));
}

void AppController::_on_model_check_result(const Json& payload) {
  _model_check_running = false;
  const Json fields = json::member(payload, "fields");
  _tell_runtime_summary(fields);
  if (_quitting) return;
  const QString model_path = member_text(fields, "transcription_model_path");
  trace_event(COMPONENT, "model_check.completed",
              Json{{"model_id", member_text(fields, "transcription_model_id")}, {"usable", !model_path.isEmpty()}});
  if (!model_path.isEmpty()) {
    if (const QString chosen = member_text(payload, "chosen"); !chosen.isEmpty())
      model_manager->_persist_active_model(_model_settings.get(), chosen);
    update_runtime_layout([&](ControllerRuntimeLayout& layout) { merge(layout.fields, fields); });
    if (audio_engine->transcription_model_path.get().isEmpty()) audio_engine->set_transcription_model(model_path, false);
  }
  if (std::exchange(_voice_engine_waits_for_model_check, false)) _start_voice_engine_after_ui();
}

}  // namespace pv
