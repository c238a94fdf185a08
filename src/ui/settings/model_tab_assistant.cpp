// The remote model list of the cloud and own-key sources, and the local
// assistant models with their download, delete and activation.
#include <QLocale>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>

#include "core/assistant/assistant_errors.h"
#include "core/assistant/assistant_model_manager.h"
#include "core/catalog/assistant_catalog.h"
#include "core/catalog/openai_catalog.h"
#include "core/cloud/cloud_transcription_service.h"
#include "core/config/settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/models/model_manager.h"
#include "core/settings/settings_access.h"
#include "ui/foundations/download_failure_text.h"
#include "ui/foundations/size_text.h"
#include "ui/lists/model_rating_indicator.h"
#include "ui/lists/transcription_model_list.h"
#include "ui/settings/model_tab.h"

namespace pv {

namespace {

// Fills two model lists on the settings page and carries out what the user picks in them. The
// remote list is rebuilt from the viewed source, the selected role and the stored settings, and a
// pick goes to a configure command. The local list is rebuilt from status records; a download,
// delete or activation runs on a worker, which reports through the shared ModelOperationState, and
// _drain_qwen_progress collects progress and outcomes from there. Only one local operation runs at
// a time. Both rebuilds raise a syncing flag so that their own selection changes are not taken for
// the user's.
constexpr int ERROR_TEXT_LIMIT = 240;

// A missing key, a value that is not a string and a record that is not an object all give an empty
// string, so callers test only for emptiness.
QString text_field(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return {};
  const Json& v = record.at(key);
  return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

// Numbers count as well as booleans: 1 is true and 0 is false. A string such as "true" is false,
// as is a missing key.
bool true_field(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return false;
  const Json& v = record.at(key);
  return v.is_boolean() ? v.get<bool>() : (v.is_number() && v.get<double>() != 0.0);
}

int rating_or_50(const Json& record, const char* key) {
  // Json::value throws on anything but an object, so the type is checked first.
  const Json v = record.is_object() ? record.value(key, Json(0)) : Json(0);
  const int n = v.is_number() ? static_cast<int>(v.get<double>()) : 0;
  return n == 0 ? 50 : std::clamp(n, 0, 100);
}

// One row of the remote list before it is added, so that built-in cloud entries and catalog
// entries go through the same loop.
struct RemoteEntry {
  QString id;
  QString title;
  int speed;
  int accuracy;
};

}  // namespace

// ---- remote models ----

void ModelTab::_refresh_remote_model_list() {
  if (!remote_model_list) return;
  const QString source = _viewed_model_source;
  const QString role = _selected_model_role;
  const AppSettings settings = _args.settings ? _args.settings->settings() : AppSettings{};
  // A key of blanks alone counts as no key, even when the verified flag is set.
  const bool verified = !settings.openai_api_key.trimmed().isEmpty() && settings.openai_api_key_verified;
  // Only the own-key source depends on a verified key. Its models are still listed without one,
  // but cannot be chosen.
  remote_model_list->set_selection_enabled(source != QLatin1String("byok_openai") || verified);
  std::vector<RemoteEntry> entries;
  QString active_id;
  if (source == QLatin1String("cloud") && !_cloud_service_available()) {
    // Nothing to choose from a service the build does not have.
    _syncing_remote_models = true;
    remote_model_list->clear();
    _syncing_remote_models = false;
    return;
  }
  if (source == QLatin1String("cloud")) {
    if (role == QLatin1String("transcription")) {
      entries.push_back({QStringLiteral("whisper-large-v3-turbo"),
                         QStringLiteral("Whisper Large v3 Turbo \u00b7 Parlovance Cloud"), 85, 80});
    } else {
      entries.push_back(
          {QString::fromLatin1(cloud_transcription_service::CLOUD_LLM_MODEL), QStringLiteral("Gemma 4 26B"), 100, 100});
    }
    // The cloud source offers one model for each role, so the first entry is also the active one.
    active_id = entries.front().id;
  } else if (source == QLatin1String("byok_openai")) {
    const bool transcription = role == QLatin1String("transcription");
    for (const OpenAIModelSpec& spec :
         transcription ? openai_catalog::OPENAI_TRANSCRIPTION_MODELS() : openai_catalog::OPENAI_ASSISTANT_MODELS())
      entries.push_back({spec.id, spec.title, spec.speed_rating, spec.accuracy_rating});
    active_id = transcription ? settings.openai_transcription_model : settings.openai_assistant_model;
  } else {
    // For any other source the list keeps its present content, as the flag and the rows have not
    // been touched yet.
    return;
  }
  // Held until after setCurrentIndex below, since that call would otherwise come back as a pick
  // and write the setting again.
  _syncing_remote_models = true;
  remote_model_list->clear();
  remote_model_list->addSection(t(QStringLiteral("model_section_remote_available")));
  for (const RemoteEntry& entry : entries) {
    remote_model_list->addItem(entry.title, entry.id);
    const int row = remote_model_list->count() - 1;
    // Remote models have no file on this machine: they are marked installed so they can be used at
    // once, and not deletable. The active mark compares the id with the stored one, so a stored id
    // that is not in the list leaves no row active.
    remote_model_list->setItemDataBatch(row, {{MODEL_ID_ROLE, entry.id},
                                              {MODEL_INSTALLED_ROLE, true},
                                              {MODEL_ACTIVE_ROLE, entry.id == active_id},
                                              {MODEL_DELETABLE_ROLE, false},
                                              {MODEL_SPEED_RATING_ROLE, entry.speed},
                                              {MODEL_ACCURACY_RATING_ROLE, entry.accuracy}});
    if (source == QLatin1String("cloud") && entry.id == QLatin1String("whisper-large-v3-turbo")) {
      // The service's own model reads as fully green whatever its numbers.
      if (_TranscriptionModelRow* card = remote_model_list->entries()[row].card) {
        for (QWidget* indicator :
             {static_cast<QWidget*>(card->speed_value), static_cast<QWidget*>(card->accuracy_value)}) {
          // Setting a dynamic property does not repaint a widget by itself, hence the update that
          // follows.
          indicator->setProperty("forceGreen", true);
          indicator->update();
        }
      }
    }
    if (entry.id == active_id) remote_model_list->setCurrentIndex(row);
  }
  _syncing_remote_models = false;
}

// Only picks in the own-key list change a setting. A cloud pick returns here, because that list
// has nothing to choose between.
void ModelTab::_on_remote_model_selected(int row) {
  if (_syncing_remote_models || _viewed_model_source != QLatin1String("byok_openai")) return;
  const AppSettings settings = _args.settings ? _args.settings->settings() : AppSettings{};
  // The settings are read again at the moment of the pick, as the key may have changed since the
  // list was built. The rebuild moves the selection back to the stored model.
  if (settings.openai_api_key.trimmed().isEmpty() || !settings.openai_api_key_verified) {
    _refresh_remote_model_list();
    return;
  }
  const QString model_id = remote_model_list->itemData(row, MODEL_ID_ROLE).toString();
  // A missing command counts as a refusal, the same as a command that returns false.
  const bool accepted =
      _args.commands.configure_openai_model && _args.commands.configure_openai_model(_selected_model_role, model_id);
  // Runs whether or not the choice was accepted: the rows then show what the settings hold, not
  // what was clicked.
  _refresh_remote_model_list();
  if (accepted) _refresh_catalog_button_names();
}

QWidget* ModelTab::_create_remote_model_panel(const QFont& font) {
  auto* panel = new QWidget;
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  ModelListOptions options;
  // Remote rows have nothing to download or delete, so the list gets texts only for the use and
  // in-use states.
  options.show_actions = false;
  options.show_meta = false;
  remote_model_list =
      new TranscriptionModelList(t(QStringLiteral("model_list_speed")), t(QStringLiteral("model_list_accuracy")),
                                 t(QStringLiteral("model_list_empty")),
                                 {{QStringLiteral("use"), t(QStringLiteral("model_action_use"))},
                                  {QStringLiteral("in_use"), t(QStringLiteral("model_action_in_use"))}},
                                 nullptr, options);
  remote_model_list->setFont(font);
  connect(remote_model_list, &TranscriptionModelList::currentIndexChanged, this, &ModelTab::_on_remote_model_selected);
  _hold_part(panel, remote_model_list, 0, Qt::AlignTop);
  layout->addStretch(1);
  _syncing_remote_models = false;
  return panel;
}

// ---- local assistant models ----

QWidget* ModelTab::_create_qwen_model_panel(const QFont& font) {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("QwenModelPanel"));
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  qwen_runtime_notice = new QLabel(t(QStringLiteral("assistant_runtime_install_notice")));
  qwen_runtime_notice->setWordWrap(true);
  // Starts hidden; _refresh_qwen_model_list decides on each rebuild whether there is something to
  // tell.
  qwen_runtime_notice->hide();
  _hold_part(panel, qwen_runtime_notice, 0);
  ModelListOptions options;
  options.brand_icon = QStringLiteral("qwen.png");
  qwen_model_list =
      new TranscriptionModelList(t(QStringLiteral("assistant_model_speed")), t(QStringLiteral("model_list_accuracy")),
                                 t(QStringLiteral("assistant_model_empty")),
                                 {{QStringLiteral("use"), t(QStringLiteral("model_action_use"))},
                                  {QStringLiteral("in_use"), t(QStringLiteral("model_action_in_use"))},
                                  {QStringLiteral("download"), t(QStringLiteral("model_action_download"))},
                                  {QStringLiteral("delete"), t(QStringLiteral("model_action_delete"))},
                                  {QStringLiteral("not_downloadable"), t(QStringLiteral("model_row_not_downloadable"))}},
                                 nullptr, options);
  qwen_model_list->setFont(font);
  qwen_model_list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Picking a row leads to an activation, while the download and delete signals name their model
  // by id. All three end in _start_qwen_model_operation, which holds the rule of one operation at
  // a time.
  connect(qwen_model_list, &TranscriptionModelList::currentIndexChanged, this, &ModelTab::_on_qwen_model_selected);
  connect(qwen_model_list, &TranscriptionModelList::downloadRequested, this,
          [this](const QString& id) { _start_qwen_model_operation(QStringLiteral("download"), id); });
  connect(qwen_model_list, &TranscriptionModelList::deleteRequested, this,
          [this](const QString& id) { _start_qwen_model_operation(QStringLiteral("delete"), id); });
  _hold_part(panel, qwen_model_list, 1, Qt::AlignTop);
  layout->addStretch(1);
  return panel;
}

// A missing command, an exception or a result that is not an array all give an empty array, so a
// failed status query shows an empty list instead of breaking the page.
Json ModelTab::_qwen_model_statuses() const {
  if (!_args.commands.get_qwen_model_statuses) return Json::array();
  try {
    const Json statuses = _args.commands.get_qwen_model_statuses();
    return statuses.is_array() ? statuses : Json::array();
  } catch (const std::exception& error) {
    // The message is cut to ERROR_TEXT_LIMIT characters as a QString, before the conversion to
    // UTF-8, so the cut does not fall inside a multi-byte sequence.
    diag_trace::trace_event("setup_window", "qwen_models.status_failed",
                            Json{{"error", QString::fromUtf8(error.what()).left(ERROR_TEXT_LIMIT).toStdString()}},
                            &error);
    return Json::array();
  }
}

QString ModelTab::_format_qwen_size(double size_gib) const {
  // The factor is 1024 cubed, the bytes in one GiB: 2.5 becomes 2684354560 bytes. A negative size
  // is shown as zero.
  return size_text::format_bytes(std::llround(std::max(0.0, size_gib) * 1073741824.0),
                                 [this](const QString& key) { return t(key); }, size_text::locale_of(_ui_lang()));
}

// Gives the text for a model that is installed but did not start. Without a runtime it stays
// empty, since the notice above the list already covers that case for all rows.
QString ModelTab::_qwen_start_error_text(const Json& status, bool runtime_available) const {
  if (!runtime_available || !true_field(status, "installed")) return {};
  const QString code = text_field(status, "error");
  QString reason = assistant_fallback::reason_key(code);
  // An error code without a known reason leaves the row without a message; the raw code is not
  // shown.
  if (reason.isEmpty()) return {};
  // This page is Models: the row's words do not send the user here.
  if (reason == QLatin1String("assistant_reason_model_not_loaded")) reason = QStringLiteral("assistant_row_not_loaded");
  // The id takes the place of a missing title, so the sentence still names a model.
  const QString title = text_field(status, "title");
  return t(reason).replace(QStringLiteral("{model}"), title.isEmpty() ? text_field(status, "id") : title);
}

// Returns one sentence for the notice, or an empty string when no record was refused. Refused
// entries are gathered into one comma-separated list, but a refusal of the whole record ends the
// loop at once and drops the names gathered so far.
QString ModelTab::_assistant_record_refusal_text(const Json& statuses) const {
  QStringList models;
  for (const Json& s : statuses) {
    const QString reason = assistant_catalog::user_record_refusal(text_field(s, "id"));
    if (reason.isEmpty()) continue;
    // The whole record: one sentence for all its models.
    if (reason.startsWith(QLatin1String("record_")))
      return t(QStringLiteral("assistant_record_refused"))
          .replace(QStringLiteral("{file}"), assistant_catalog::user_record_path());
    const QString title = text_field(s, "title");
    models << (title.isEmpty() ? text_field(s, "id") : title);
  }
  if (models.isEmpty()) return {};
  return t(QStringLiteral("assistant_record_entry_refused"))
      .replace(QStringLiteral("{models}"), models.join(QStringLiteral(", ")))
      .replace(QStringLiteral("{file}"), assistant_catalog::user_record_path());
}

QString ModelTab::_qwen_download_error_text(const Json& status) const {
  const ModelOperationState& ops = operations();
  const QString id = text_field(status, "id");
  // The shared state remembers one failed download, so at most the row with that id gets a text.
  // The check for an empty id keeps a record without one from matching when nothing has failed, as
  // both would then be empty strings.
  if (id.isEmpty() || id != ops.qwen_download_failed_id) return {};
  const Json size = status.value("size_bytes", Json(0));
  return download_failure_text::assistant_sentence(ops.qwen_download_failure,
                                                   size.is_number() ? size.get<std::int64_t>() : 0,
                                                   [this](const QString& key) { return t(key); },
                                                   size_text::locale_of(_ui_lang()),
                                                   download_failure_text::Resume::download_button);
}

// Rebuilds notice, timers and rows from one fresh status query together with the shared operation
// state. Starting, refusing and finishing an operation all call it, so those methods change the
// state first and leave the drawing to this one.
void ModelTab::_refresh_qwen_model_list() {
  if (!qwen_model_list) return;
  const Json statuses = _qwen_model_statuses();
  bool runtime_available = false, migration_pending = false;
  for (const Json& s : statuses) {
    // The runtime and migration flags come with each model record but concern the whole page, so
    // one record that sets a flag is enough. An empty array leaves both false, which shows the
    // install notice.
    runtime_available = runtime_available || true_field(s, "runtime_available");
    migration_pending = migration_pending || true_field(s, "migration_pending");
  }
  QString notice = t(migration_pending ? QStringLiteral("local_assistant_migration_pending")
                                       : QStringLiteral("assistant_runtime_install_notice"));
  // A record of the user's that was refused is told here, where its models
  // would have shown, instead of only in the trace.
  const QString refused = _assistant_record_refusal_text(statuses);
  // The refusal goes on a second line under a migration or install notice. When neither applies,
  // it replaces the default text, which would otherwise announce a missing runtime that is
  // present.
  if (!refused.isEmpty())
    notice = migration_pending || !runtime_available ? notice + QLatin1Char('\n') + refused : refused;
  qwen_runtime_notice->setText(notice);
  qwen_runtime_notice->setVisible(migration_pending || !runtime_available || !refused.isEmpty());
  // Choosing, downloading and deleting need no server: only a rewrite does.
  qwen_model_list->setEnabled(!migration_pending);
  if (migration_pending) _qwen_migration_timer->start();
  _follow_assistant_runtime(statuses);

  const ModelOperationState& ops = operations();
  _syncing_qwen_models = true;
  // Lowers the flag even if a rebuild step throws. Left raised, it would make
  // _on_qwen_model_selected ignore every later pick.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{_syncing_qwen_models};
  qwen_model_list->clear();
  int active_row = -1;
  // Two passes over the same records put installed models first and the others after them, each
  // group in the order of the status array. A group without members gets no heading.
  for (const bool installed_section : {true, false}) {
    // The pointers refer into statuses, which is const and outlives the loop, so they stay valid.
    std::vector<const Json*> members;
    for (const Json& s : statuses)
      if (true_field(s, "installed") == installed_section) members.push_back(&s);
    if (members.empty()) continue;
    qwen_model_list->addSection(t(installed_section ? QStringLiteral("assistant_models_installed")
                                                    : QStringLiteral("assistant_models_available")));
    for (const Json* s : members) {
      const QString id = text_field(*s, "id");
      const QString title = text_field(*s, "title");
      qwen_model_list->addItem(title.isEmpty() ? id : title, id);
      // The new row is the last one, so its index comes from the list. A counter over members
      // would start again with the second section.
      const int row = qwen_model_list->count() - 1;
      // The operation state holds an empty id when nothing runs, so a record without an id must
      // not be compared with it.
      const bool running = !id.isEmpty() && ops.qwen_operation_model_id == id;
      const auto progress_it = ops.qwen_progress.find(id);
      // Looked up with find, because operator[] would add an entry for each model shown.
      const double progress = progress_it == ops.qwen_progress.end() ? 0.0 : progress_it->second;
      const Json size_bytes = s->value("size_bytes", Json(0));
      const Json size_gib = s->value("size_gib", Json(0.0));
      qwen_model_list->setItemDataBatch(
          row, {{MODEL_ID_ROLE, id},
                {MODEL_INSTALLED_ROLE, true_field(*s, "installed")},
                {MODEL_ACTIVE_ROLE, true_field(*s, "active")},
                {MODEL_DELETABLE_ROLE, true_field(*s, "deletable")},
                {MODEL_DOWNLOADING_ROLE, running && ops.qwen_operation == QLatin1String("download")},
                {MODEL_DELETING_ROLE, running && ops.qwen_operation == QLatin1String("delete")},
                {MODEL_ACTIVATING_ROLE, running && ops.qwen_operation == QLatin1String("activate")},
                {MODEL_PROGRESS_ROLE, running && ops.qwen_operation == QLatin1String("download") ? progress : 0.0},
                {MODEL_DELETE_PROGRESS_ROLE, running && ops.qwen_operation == QLatin1String("delete") ? progress : 0.0},
                {MODEL_SPEED_RATING_ROLE, rating_or_50(*s, "speed_rating")},
                {MODEL_ACCURACY_RATING_ROLE, rating_or_50(*s, "quality_rating")},
                {MODEL_SIZE_MIB_ROLE, (size_bytes.is_number() ? size_bytes.get<double>() : 0.0) / 1048576.0},
                {MODEL_SIZE_TEXT_ROLE, _format_qwen_size(size_gib.is_number() ? size_gib.get<double>() : 0.0)},
                {MODEL_START_ERROR_ROLE, _qwen_start_error_text(*s, runtime_available)},
                {MODEL_DOWNLOAD_ERROR_ROLE, _qwen_download_error_text(*s)}});
      // Only a file that can be fetched and checked is offered.
      if (s->contains("downloadable"))
        qwen_model_list->setItemDataBatch(row, {{MODEL_DOWNLOADABLE_ROLE, true_field(*s, "downloadable")}});
      if (true_field(*s, "active")) active_row = row;
    }
  }
  // Done while the flag is still raised, otherwise showing the active model would start an
  // activation of it.
  if (active_row >= 0) qwen_model_list->setCurrentIndex(active_row);
  _refresh_catalog_button_names();
  _syncing_qwen_models = false;
  _sync_model_catalog_height();
}

// Keeps the runtime timer going only while the runtime is missing and no migration is pending. An
// empty status array counts as a missing runtime, so the timer also runs after a failed query.
void ModelTab::_follow_assistant_runtime(const Json& statuses) {
  bool runtime_available = false, migration_pending = false;
  for (const Json& s : statuses) {
    runtime_available = runtime_available || true_field(s, "runtime_available");
    migration_pending = migration_pending || true_field(s, "migration_pending");
  }
  if (!migration_pending && !runtime_available)
    _qwen_runtime_timer->start();
  else
    _qwen_runtime_timer->stop();
}

void ModelTab::_on_qwen_model_selected(int row) {
  // Two cases are dropped: index changes made by a rebuild, and picks made while an operation is
  // running.
  if (_syncing_qwen_models || !operations().qwen_operation.isEmpty()) return;
  const QString id = qwen_model_list->itemData(row, MODEL_ID_ROLE).toString();
  if (!id.isEmpty()) _start_qwen_model_operation(QStringLiteral("activate"), id);
}

// Checks that the operation can run, marks it in the shared state, redraws, then hands it to a
// worker. The marks stay until _on_qwen_model_finished clears them, and no other operation starts
// before that.
void ModelTab::_start_qwen_model_operation(const QString& operation, const QString& model_id) {
  ModelOperationState& ops = operations();
  if (!_args.run_worker) return;
  if (!ops.qwen_operation.isEmpty()) {
    // One operation at a time: a download asked for meanwhile says why it
    // does not start.
    if (operation == QLatin1String("download") && model_id != ops.qwen_operation_model_id) {
      ops.qwen_download_failed_id = model_id;
      ops.qwen_download_failure = QString::fromLatin1(model_manager::DOWNLOAD_BUSY);
      _refresh_qwen_model_list();
    }
    return;
  }
  std::function<Json(const QString&)> call;
  // The worker holds the state through this shared pointer and does not capture the page, so the
  // state outlives a page that is closed during a long download.
  std::shared_ptr<ModelOperationState> state = _args.operations;
  if (operation == QLatin1String("download") && _args.commands.download_assistant_model) {
    auto download = _args.commands.download_assistant_model;
    call = [download, state, model_id](const QString& id) {
      return download(id, [state, model_id](std::int64_t done, std::int64_t total, const QString& reported) {
        // Called before every recorded report, so a download meets the stop check each time it
        // reports progress.
        state->check_not_stopping();
        // A report without a model name is booked under the requested id, which is the key the row
        // looks up.
        state->record_qwen_progress(reported.isEmpty() ? model_id : reported, done, total);
      });
    };
  } else if (operation == QLatin1String("delete") && _args.commands.delete_assistant_model) {
    call = _args.commands.delete_assistant_model;
  } else if (operation == QLatin1String("activate") && _args.commands.activate_qwen_model) {
    call = _args.commands.activate_qwen_model;
  }
  // Leaves before any state is marked. Marking an operation that has no command to run would block
  // all later ones, as no outcome would come to clear it.
  if (!call) return;
  ops.qwen_operation = operation;
  ops.qwen_operation_model_id = model_id;
  // A new download takes away the earlier failure text; delete and activate leave it on its row.
  if (operation == QLatin1String("download")) ops.qwen_download_failed_id.clear();
  ops.qwen_progress[model_id] = 0.0;
  ops.forget_qwen_progress(model_id);
  _refresh_qwen_model_list();
  if (operation == QLatin1String("download"))
    diag_trace::trace_event("setup_window", "qwen_models.download_requested",
                            Json{{"model_id", model_id.toStdString()}});
  // Every operation ends through the shared state, so a page rebuilt
  // meanwhile still finishes it.
  _qwen_progress_timer->start();
  // The operation becomes the end of the worker's name with a capital first letter: "download"
  // gives "ParlovanceQwenModelDownload".
  QString name = operation;
  if (!name.isEmpty()) name[0] = name[0].toUpper();
  _args.run_worker(
      QStringLiteral("ParlovanceQwenModel") + name,
      [state, call, model_id]() -> Json {
        Json payload{{"model_id", model_id.toStdString()}};
        try {
          payload["result"] = call(model_id);
          payload["ok"] = true;
        } catch (const std::exception& error) {
          payload["ok"] = false;
          payload["error"] = QString::fromUtf8(error.what()).left(ERROR_TEXT_LIMIT).toStdString();
          payload["failure"] = download_failure_text::assistant_failure(error, model_id).toStdString();
        } catch (...) {
          // Any failure ends the operation, or every later one is refused.
          payload["ok"] = false;
          payload["error"] = "unknown error";
        }
        // The outcome travels through the state, not through the return value, which is why the
        // result is an empty Json and the completion callback does nothing.
        state->put_qwen_outcome(payload);
        return Json();
      },
      [](const Json&) {});
}

// Moves worker reports into the page. Progress comes first and outcomes last, because finishing
// removes the model's progress entry and a late report would bring it back.
void ModelTab::_drain_qwen_progress() {
  ModelOperationState& ops = operations();
  for (const auto& [id, pair] : ops.take_qwen_progress()) {
    // A total of at least 1 keeps the division defined, and done is held between 0 and total: 300
    // of 1200 gives 0.25.
    const std::int64_t total = std::max<std::int64_t>(1, pair.second);
    const std::int64_t done = std::clamp<std::int64_t>(pair.first, 0, total);
    const double fraction = static_cast<double>(done) / static_cast<double>(total);
    ops.qwen_progress[id] = fraction;
    // Only the progress role of the existing row is changed, which is far cheaper than a rebuild
    // with its status query. Without a list or a matching row, the fraction is still kept for the
    // next rebuild.
    const int row = qwen_model_list ? qwen_model_list->findData(id, MODEL_ID_ROLE) : -1;
    if (row >= 0) qwen_model_list->setItemDataBatch(row, {{MODEL_PROGRESS_ROLE, fraction}});
  }
  while (std::optional<Json> outcome = ops.take_qwen_outcome()) _on_qwen_model_finished(*outcome);
}

void ModelTab::_on_qwen_model_finished(const Json& payload) {
  ModelOperationState& ops = operations();
  const Json data = payload.is_object() ? payload : Json::object();
  QString model_id = text_field(data, "model_id");
  // A payload without an id is put down to the running operation, so this must be read before the
  // state is cleared.
  if (model_id.isEmpty()) model_id = ops.qwen_operation_model_id;
  // Copied before the clear below, since the failure handling and the trace still need the name.
  const QString operation = ops.qwen_operation;
  _qwen_progress_timer->stop();
  // Takes the reports still waiting, so that none of them is left to be applied after this
  // operation has ended.
  for (const auto& [id, pair] : ops.take_qwen_progress()) {
    const std::int64_t total = std::max<std::int64_t>(1, pair.second);
    ops.qwen_progress[id] = static_cast<double>(std::clamp<std::int64_t>(pair.first, 0, total)) / total;
  }
  ops.forget_qwen_progress(model_id);
  ops.qwen_operation.clear();
  ops.qwen_operation_model_id.clear();
  ops.qwen_progress.erase(model_id);
  // Only a boolean true counts as success; a missing or differently typed value is a failure.
  const bool ok = data.value("ok", Json(false)) == Json(true);
  // A refusal that waited for this operation is over with it.
  if (ops.qwen_download_failure == QLatin1String(model_manager::DOWNLOAD_BUSY)) ops.qwen_download_failed_id.clear();
  // A download that failed says why on its row, as a recognition model's does.
  if (!ok && operation == QLatin1String("download")) {
    ops.qwen_download_failed_id = model_id;
    ops.qwen_download_failure = text_field(data, "failure");
  }
  // Comes after the state is cleared and the failure is noted, so the row loses its running marks
  // and gains its error text in the same redraw.
  _refresh_qwen_model_list();
  if (ok) return;
  diag_trace::trace_event(
      "setup_window",
      ("qwen_models." + (operation.isEmpty() ? QStringLiteral("operation") : operation) + "_failed").toStdString(),
      Json{{"model_id", model_id.toStdString()},
           {"error", text_field(data, "error").left(ERROR_TEXT_LIMIT).toStdString()}});
}

}  // namespace pv
