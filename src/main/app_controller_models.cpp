// What local recognition needs (models, assistant runtime), the offer and
// install of missing models with a progress line, the runtime repair, and
// the guard that keeps model-changing operations apart.
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QUrl>
#include <algorithm>

#include "core/assistant/assistant_llama.h"
#include "core/assistant/assistant_model_manager.h"
#include "core/catalog/assistant_catalog.h"
#include "core/catalog/model_catalog.h"
#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/config/product_site.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/engine/silero_vad.h"
#include "core/input/input_manager.h"
#include "core/models/model_manager.h"
#include "core/recording/recording_controller.h"
#include "core/settings/auth_manager.h"
#include "core/settings/auth_model_settings.h"
#include "core/updates/update_controller.h"
#include "main/app_controller.h"
#include "ui/foundations/download_failure_text.h"
#include "ui/foundations/size_text.h"
#include "ui/overlay/overlay.h"
#include "ui/setup/setup_settings_page.h"
#include "ui/setup/setup_window.h"

namespace pv {

using diag_trace::trace_event;
using loose_value::member_text;
using namespace app_controller;

namespace {

const char* COMPONENT = "main";

// A model is called by its catalogue title alone, as the wizard and Models
// call it.
QString display_name(const QString& component) {
  if (const TranscriptionModelSpec* spec = model_catalog::get_transcription_model_spec(component)) return spec->title;
  if (const AssistantModelSpec* spec = assistant_catalog::get_assistant_model_spec(component)) return spec->title;
  return component;
}

std::int64_t size_of(const QString& component) {
  if (const TranscriptionModelSpec* spec = model_catalog::get_transcription_model_spec(component))
    return spec->size_bytes;
  if (const AssistantModelSpec* spec = assistant_catalog::get_assistant_model_spec(component)) return spec->size_bytes;
  return 0;
}

}  // namespace

int app_controller::install_progress_permille(std::int64_t completed_bytes, std::int64_t downloaded_bytes,
                                              std::int64_t total_bytes) {
  if (total_bytes <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(999, (completed_bytes + downloaded_bytes) * 1000 / total_bytes));
}

Json AppController::get_transcription_model_statuses() {
  // Models offers the model the first-run wizard and a dictation offer.
  const TranscriptionModelSpec* offer = model_manager->first_model_offer();
  Json rows = Json::array();
  for (const ModelStatus& status : model_manager->model_statuses(_model_settings.get())) {
    Json row = status.to_dict();
    row["offered"] = offer && offer->id == status.id;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::pair<QString, QStringList> AppController::_local_model_error(const std::optional<Json>& mode, bool translation) {
  if (!_model_source_is_local()) return {};
  const AppSettings settings = auth_manager->settings();
  // The UI thread never hashes: a model only a hash can tell of is checked
  // on a worker, which may also find another model, and the press is told.
  // A file job's own worker may hash.
  const bool ui_thread = QThread::currentThread() == thread();
  if (ui_thread && _model_check_running && audio_engine->transcription_model_path.get().isEmpty())
    return {_t(QStringLiteral("local_model_check_running")), {}};
  QString model_path = model_manager->available_model_path(settings.transcription_model, _model_settings.get());
  if (!model_path.isEmpty() && audio_engine->transcription_model_path.get().isEmpty()) {
    bool unchecked = false;
    model_path = model_manager
                     ->resolve_model_layout(settings.transcription_model, _model_settings.get(),
                                            ui_thread ? ModelHashing::deferred : ModelHashing::allowed, &unchecked)
                     .transcription_model_path;
    if (unchecked) {
      _start_model_check();
      return {_t(QStringLiteral("local_model_check_running")), {}};
    }
    if (!model_path.isEmpty()) audio_engine->set_transcription_model(model_path, false);
  }
  const bool has_mode = mode && !loose_value::tests_empty(*mode);
  const bool assistant_needed = has_mode || translation;
  if (assistant_needed && !assistant_model_manager->migration_done())
    return {_t(QStringLiteral("local_assistant_migration_pending")), {}};
  const bool assistant_missing =
      assistant_needed && !assistant_model_manager->installed_model_ids().contains(settings.qwen_model);
  // The recognition model offered is the one the first-run wizard offers.
  const TranscriptionModelSpec* offer = model_path.isEmpty() ? model_manager->first_model_offer() : nullptr;
  QStringList missing;
  if (model_path.isEmpty()) missing << (offer ? offer->id : QString::fromLatin1(REQUIRED_TRANSCRIPTION_MODEL_ID));
  // The assistant model is offered only where it can be fetched and checked.
  const QString assistant_id = QString::fromLatin1(assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID);
  const auto& rows = assistant_model_manager->catalog();
  const auto assistant_row =
      std::find_if(rows.begin(), rows.end(), [&](const AssistantModelSpec& row) { return row.id == assistant_id; });
  const bool assistant_offered = assistant_missing && assistant_row != rows.end() && assistant_row->downloadable();
  if (assistant_offered) missing << assistant_id;
  const QStringList repair{QString::fromLatin1(LOCAL_RUNTIME_REPAIR)};
  // Without the assistant's server the dictation still runs: its text is
  // pasted as spoken and the bubble says where the server comes from. Only
  // a missing recognition runtime is a repair.
  _repair_assistant_runtime =
      assistant_needed && !assistant_model_manager->runtime().is_available() && model_path.isEmpty();
  if (_repair_assistant_runtime) return {_t(QStringLiteral("local_components_missing")), repair};
  if (missing.isEmpty() && !assistant_missing) {
    // Said before the capture: without the model the server refuses every
    // dictation that skips silence.
    if (!settings.vad_enabled || audio_engine->local_runtime_error.get()) return {};
    const auto reason = silero_vad::silero_vad_model_invalid_reason(audio_engine->silero_vad_model_path);
    if (!reason) return {};
    trace_event(COMPONENT, "local_dictation.vad_model_unavailable", Json{{"reason", *reason}});
    return {_t(QStringLiteral("local_vad_model_missing")), {}};
  }
  if (audio_engine->local_runtime_error.get()) return {_t(QStringLiteral("local_components_missing")), repair};
  // A record of the user's own that cannot be read hides its models: the
  // record is named, not a model that is simply not installed.
  if (assistant_missing) {
    (void)assistant_catalog::rows_with_user_record();
    if (assistant_catalog::user_record_refusal(assistant_id).startsWith(QLatin1String("record_"))) {
      const QString file = QDir::toNativeSeparators(assistant_catalog::user_record_path());
      // A mode's dictation did not happen; without a mode it would.
      if (has_mode)
        return {_t(QStringLiteral("local_mode_record_refused"))
                    .replace(QStringLiteral("{mode}"), member_text(*mode, "name"))
                    .replace(QStringLiteral("{file}"), file)
                    .replace(QStringLiteral("{none}"), _t(QStringLiteral("dictation_mode_none"))),
                {}};
      return {_t(QStringLiteral("assistant_record_refused")).replace(QStringLiteral("{file}"), file), {}};
    }
  }
  // No install offer without a model that can be downloaded and checked: say
  // where we looked and which files would be used instead. A model file that
  // is there but does not match its record is named, not told as a model
  // that is not installed.
  if (model_path.isEmpty() && !offer) return {_no_usable_model_text(), {}};
  if (model_path.isEmpty() && !model_manager->unexpected_model_file(_model_settings.get()).isEmpty())
    return {_no_usable_model_text(), missing};
  QString key;
  if (model_path.isEmpty() && assistant_missing)
    key = QStringLiteral("local_models_missing");
  else if (assistant_missing)
    key = has_mode ? QStringLiteral("local_mode_model_missing") : QStringLiteral("local_translation_model_missing");
  else
    key = QStringLiteral("local_transcription_model_missing");
  const QString mode_name = has_mode ? member_text(*mode, "name") : QString();
  QString text = _t(key).replace(QStringLiteral("{mode}"), mode_name);
  if (assistant_missing && !assistant_offered) text += QLatin1Char(' ') + _t(QStringLiteral("model_not_downloadable"));
  return {text, missing};
}

QString AppController::_no_usable_model_text() {
  return model_manager::no_usable_model_text(
      [this](const QString& key) { return _t(key); }, model_manager->_installed_models_dir(_model_settings.get()),
      model_manager->accepted_model_files(), model_manager->unexpected_model_file(_model_settings.get()));
}

bool AppController::_offer_local_model_install(const QStringList& components, const QString& reason,
                                               const Json& retry) {
  if (_quitting || overlay->is_result_locked()) return true;
  if (audio_engine->recording_active() || recording_controller->pending_session_id() != 0) return false;
  const QString saved_line = json::member(retry, "saved") == Json(true)
                                 ? QLatin1Char('\n') + _t(QStringLiteral("local_choice_audio_saved"))
                                 : QString();
  if (components == QStringList{QString::fromLatin1(LOCAL_RUNTIME_REPAIR)}) {
    overlay->show_choice(reason + QLatin1Char('\n') + _t(QStringLiteral("local_runtime_repair_prompt")) + saved_line,
                         [this](bool accepted) {
                           if (accepted) _open_runtime_repair();
                         },
                         _t(QStringLiteral("local_runtime_repair_action")), QString(), {});
    return true;
  }
  QStringList names;
  QStringList offered;  // each name with its download size
  const QLocale locale = size_text::locale_of(_ui_lang());
  const auto t = [this](const QString& key) { return _t(key); };
  for (const QString& component : components) {
    names << display_name(component);
    const std::int64_t size = size_of(component);
    offered << (size > 0 ? QStringLiteral("%1 (%2)").arg(names.last(), size_text::format_bytes(size, t, locale))
                         : names.last());
  }
  const QString prompt =
      _t(QStringLiteral("local_models_install_prompt")).replace(QStringLiteral("{models}"), offered.join(", "));
  overlay->show_choice(
      reason + QLatin1Char('\n') + prompt + saved_line,
      [this, components, names, retry](bool accepted) {
        if (accepted) _install_required_models(components, names, retry);
      },
      _t(QStringLiteral("local_models_install_action")), QString(), names);
  return true;
}

QString AppController::_source_build_repair_text() {
  QStringList missing;
  if (audio_engine->local_runtime_error.get()) missing << _t(QStringLiteral("local_missing_recognition_server"));
  const AppSettings settings = auth_manager->settings();
  if (model_manager->available_model_path(settings.transcription_model, _model_settings.get()).isEmpty())
    missing << _t(QStringLiteral("local_missing_transcription_model"));
  if (_repair_assistant_runtime) missing << _t(QStringLiteral("local_missing_assistant_runtime"));
  if (missing.isEmpty()) missing << _t(QStringLiteral("local_missing_components"));
  return _t(QStringLiteral("local_runtime_repair_source_build")).replace(QStringLiteral("{missing}"), missing.join(", "));
}

void AppController::_open_runtime_repair() {
  // A source build has no package to fetch: the user installs the parts.
  if (!runtime_settings::is_packaged_runtime()) {
    overlay->show_result(_source_build_repair_text(), true, false, true, {});
    return;
  }
  if (!QDesktopServices::openUrl(QUrl(product_site::WEBSITE_URL() + QStringLiteral("/download"))))
    overlay->show_result(_t(QStringLiteral("assistant_runtime_install_notice")), true, false, true, {});
}

void AppController::_install_required_models(const QStringList& model_ids, const QStringList& names,
                                             const Json& retry) {
  if (_quitting || !_model_source_is_local() || (update_controller && update_controller->is_locked(true))) return;
  try {
    _begin_local_model_operation();
  } catch (const ModelDeleteError&) {
    overlay->show_result(_t(QStringLiteral("local_models_install_busy")), true, false, true, {});
    return;
  }
  _required_install_bytes = 0;
  for (const QString& id : model_ids) _required_install_bytes += size_of(id);
  overlay->show_notice(
      _t(QStringLiteral("local_models_installing")).replace(QStringLiteral("{models}"), names.join(", ")), false, names,
      true);
  if (_threads.start(QStringLiteral("ParlovanceRequiredModelInstall"),
                     [this, model_ids, names, retry] { _run_required_model_install(model_ids, names, retry); }) == 0) {
    trace_event(COMPONENT, "required_models.install_failed", Json{{"phase", "worker_start"}});
    _finish_required_model_install(names, QStringLiteral("local_models_install_failed"), retry);
  }
}

void AppController::_run_required_model_install(const QStringList& model_ids, const QStringList& names,
                                                const Json& retry) {
  std::int64_t total = 0;
  for (const QString& id : model_ids) total += size_of(id);
  std::int64_t completed = 0;
  int last_permille = -1;
  QString failure_key = QStringLiteral("local_models_install_failed");
  QStringList failed = names;
  // The current file's last report: what a failure kept for the next try.
  std::int64_t kept = 0, kept_of = 0;
  // The file that failed and why (model_manager::download_failure's words).
  QString failed_id, failure;
  auto progress = [&](std::int64_t downloaded, std::int64_t file_total, const QString&) {
    kept = downloaded;
    kept_of = file_total;
    // Thrown from inside the transfer, this ends the download at quit.
    if (_quitting) throw Error("required_models_install_stopped", "The model install stopped at quit");
    const int permille = install_progress_permille(completed, downloaded, total);
    if (permille <= last_permille) return;
    last_permille = permille;
    // The whole is told once the models are in use, not when the last byte
    // arrives.
    _put(QStringLiteral("required_models_progress"),
         Json{{"done", std::min(completed + downloaded, total - 1)}, {"total", total}});
  };
  bool all_done = false;
  try {
    for (int i = 0; i < model_ids.size(); ++i) {
      const QString& id = model_ids[i];
      failed = QStringList{names.value(i)};
      if (_quitting) break;
      const bool transcription = model_catalog::get_transcription_model_spec(id) != nullptr;
      failure_key = QStringLiteral("local_models_download_failed");
      failed_id = id;
      kept = kept_of = 0;
      if (transcription)
        commands().download_transcription_model(id, progress);
      else
        commands().download_assistant_model(id, progress);
      failure_key = QStringLiteral("local_models_install_failed");
      progress(size_of(id), size_of(id), id);
      if (_quitting) break;
      if (transcription) {
        const Json result = commands()._activate_transcription_model(id, true);
        if (json::member(result, "ok") != Json(true)) {
          const QString error = member_text(result, "error");
          if (error == QLatin1String("missing_or_invalid") || error == QLatin1String("missing_model_path"))
            trace_event(COMPONENT, "required_models.activation_failed", Json{{"model_id", id}, {"reason", error}});
          break;
        }
        commands()._commit_transcription_model_activation(result);
      } else if (auth_manager->settings().qwen_model != id) {
        assistant_model_manager->activate_model(id);
        audio_engine->refresh_qwen_preload(QStringLiteral("qwen_model_changed"));
      }
      completed += size_of(id);
      if (i == model_ids.size() - 1) all_done = true;
    }
    if (all_done) failure_key.clear();
  } catch (const std::exception& error) {
    const bool download = failure_key == QLatin1String("local_models_download_failed");
    trace_event(COMPONENT, download ? "required_models.download_failed" : "required_models.install_failed",
                Json::object(), &error);
    const bool transcription = model_catalog::get_transcription_model_spec(failed_id) != nullptr;
    if (download)
      failure = transcription ? model_manager::download_failure(error)
                              : download_failure_text::assistant_failure(error, failed_id);
    // A file that failed its check was deleted, and an assistant download
    // starts again from nothing: only a recognition model's cut keeps bytes.
    if (!download || !transcription || failure == QLatin1String("not_verified")) kept = 0;
  } catch (...) {
    // Whatever it was, the install ends as a failure and the guard is freed.
    failure_key = QStringLiteral("local_models_install_failed");
    kept = 0;
    trace_event(COMPONENT, "required_models.install_failed");
  }
  if (failure_key.isEmpty()) kept = 0;
  Json names_json = Json::array();
  for (const QString& name : failed) names_json.push_back(name);
  _put(QStringLiteral("required_models_install"), Json{{"names", names_json},
                                                       {"failure_key", failure_key},
                                                       {"retry", retry},
                                                       {"kept_bytes", kept},
                                                       {"total_bytes", kept_of},
                                                       {"failed_id", failed_id},
                                                       {"failure", failure}});
}

void AppController::_finish_required_model_install(const QStringList& names, const QString& failure_key,
                                                   const Json& retry, std::int64_t kept_bytes,
                                                   std::int64_t total_bytes, const QString& failed_id,
                                                   const QString& failure) {
  _end_local_model_operation();
  if (_quitting) return;
  if (setup_window)
    if (SetupSettingsPage* page = setup_window->settings_page()) {
      page->_populate_transcription_model_list(auth_manager->settings().transcription_model);
      page->_refresh_qwen_model_list();
      // Models tells this attempt on the model's row, and the bytes it kept.
      if (model_catalog::get_transcription_model_spec(failed_id) != nullptr)
        page->note_model_download_elsewhere(failed_id, failure_key == QLatin1String("local_models_download_failed"),
                                            failure, kept_bytes, total_bytes);
    }
  if (!failure_key.isEmpty()) {
    // A download says why it failed, in the words of the wizard and Models,
    // and what it kept for the next try.
    const QString text = download_failure_text::install_failure(
        failure_key, names, failed_id, failure, kept_bytes, total_bytes, size_of(failed_id),
        [this](const QString& key) { return _t(key); }, size_text::locale_of(_ui_lang()));
    overlay->show_result(text, true, false, true, names);
    return;
  }
  if (overlay->set_download_progress(_required_install_bytes, _required_install_bytes)) overlay->close_result();
  if (!(update_controller && update_controller->required) && _model_source_is_local())
    _retry_after_local_recovery(retry);
}

void AppController::_begin_local_model_operation() {
  std::lock_guard lock(_local_model_lock);
  const auto [busy, reason] = commands()._model_change_busy_state();
  if (_local_model_operation_running || _model_activation_running || audio_engine->recording_active() ||
      recording_controller->pending_session_id() != 0 || busy || !reason.isEmpty()) {
    ModelDeleteError refusal("Models cannot be changed during a running operation.");
    refusal.attributes()["parlovance_diagnostics"] = Json{{"code", "local_model_operation_busy"}};
    throw refusal;
  }
  _local_model_operation_running = true;
  std::lock_guard activation(_model_activation_lock);
  ++_model_activation_latest_request_id;
}

void AppController::_end_local_model_operation() {
  std::lock_guard lock(_local_model_lock);
  _local_model_operation_running = false;
}

}  // namespace pv
