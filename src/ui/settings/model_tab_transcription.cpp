// The local transcription model list: rebuild and in-place row updates, the
// installed selection, the download and delete workers with their drain,
// and activation requests and outcomes.
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <cmath>
#include <limits>

#include "core/catalog/openai_catalog.h"
#include "core/config/model_speeds.h"
#include "core/config/settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/models/model_manager.h"
#include "core/net/connectivity.h"
#include "core/net/http_sessions.h"
#include "core/settings/settings_access.h"
#include "ui/foundations/download_failure_text.h"
#include "ui/foundations/download_numbers.h"
#include "ui/foundations/size_text.h"
#include "ui/kit/setup_components.h"
#include "ui/lists/transcription_model_list.h"
#include "ui/settings/model_tab.h"
#include "ui/setup/setup_controls.h"

namespace pv {

namespace {

// These limits count QString characters and cut the texts written to trace events, so a long error
// does not swell the trace. What the user sees is not cut by them.
constexpr int ERROR_TRACE_LIMIT = 240;
constexpr int REASON_TRACE_LIMIT = 120;

// Booleans, null, arrays and objects all give an empty text, so a truth value has to be read with
// flag() and not through this.
QString scalar_text(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_number_integer()) return QString::number(value.get<std::int64_t>());
  if (value.is_number_float()) return QString::number(value.get<double>());
  return {};
}

// A missing key and a record that is no object read as an empty text. Callers can therefore chain
// it on whatever a lookup returned, including the empty object that stands for "not found".
QString field(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) ? scalar_text(record.at(key)) : QString();
}

// Truth as the status records mean it: missing, false, 0, "" and null are false.
bool flag(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return false;
  const Json& v = record.at(key);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// A rating: a false value shows as 50; fractions are cut; a text must be a
// whole number; the result is clamped to 0..100.
int rating(const Json& record, const char* key) {
  // value() throws on anything but an object, hence the test first. A missing key gives 50, the
  // same as a false value.
  const Json v = record.is_object() ? record.value(key, Json(50)) : Json(50);
  std::optional<long long> number;
  if (v.is_null() || v == Json(false) || v == Json(0) || v == Json("")) {
    number = 50;
  } else if (v.is_number_integer()) {
    number = v.get<long long>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // Converting a double outside the range of long long is undefined, so NaN, infinity and huge
    // values leave the number unset and end up as 50.
    if (std::isfinite(d) && std::fabs(d) < 9e18) number = static_cast<long long>(d);
  } else if (v.is_boolean()) {
    number = 1;
  } else if (v.is_string()) {
    bool ok = false;
    // " 72 " gives 72, while "7.5" is not a whole number, fails to parse and ends up as 50.
    const long long n = QString::fromStdString(v.get<std::string>()).trimmed().toLongLong(&ok);
    if (ok) number = n;
  }
  // Clamped while still a long long, before the narrowing to int: 130 gives 100, -5 gives 0, and
  // 87.9 has already been cut to 87.
  return static_cast<int>(std::clamp<long long>(number.value_or(50), 0, 100));
}

// The result is finite and never negative, whatever the record holds. " 141.5 " is read as 141.5;
// a text that is no number, a negative size and a missing key all give 0.
double size_mib(const Json& record) {
  const Json v = record.is_object() ? record.value("size_mib", Json(0.0)) : Json(0.0);
  double size = 0.0;
  if (v.is_number()) {
    size = v.get<double>();
  } else if (v.is_string()) {
    bool ok = false;
    size = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
    if (!ok) size = 0.0;
  }
  return std::isfinite(size) ? std::max(0.0, size) : 0.0;
}

ModelRoleValues to_roles(const std::map<int, QVariant>& values) {
  ModelRoleValues out;
  for (const auto& [role, value] : values) out.insert(role, value);
  return out;
}

// The model id role is tried first. A row where it is unset or empty still yields the text it
// holds under Qt::UserRole.
QString row_id(const TranscriptionModelList* list, int row) {
  const QVariant id = list->itemData(row, MODEL_ID_ROLE);
  if (id.isValid() && !id.toString().isEmpty()) return id.toString();
  return list->itemData(row, Qt::UserRole).toString();
}

}  // namespace

// The timer is made first and left stopped; starting a download or a delete starts it, and the
// drain stops it. The panel is returned without a parent, for the caller to place. From top to
// bottom it holds the offer, the list and the folder note, and the first and last stay hidden
// until _refresh_transcription_model_folder_note() decides on them.
QWidget* ModelTab::_create_transcription_model_panel(const QFont& font) {
  _model_download_timer = new QTimer(this);
  _model_download_timer->setInterval(DRAIN_INTERVAL_MS);
  connect(_model_download_timer, &QTimer::timeout, this, &ModelTab::_drain_model_download_events);
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("LocalModelPanel"));
  // Lets the style sheet paint the background of a plain QWidget.
  panel->setAttribute(Qt::WA_StyledBackground, true);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  const ModelRowLabels labels{{QStringLiteral("use"), t(QStringLiteral("model_action_use"))},
                              {QStringLiteral("in_use"), t(QStringLiteral("model_action_in_use"))},
                              {QStringLiteral("download"), t(QStringLiteral("model_action_download"))},
                              {QStringLiteral("delete"), t(QStringLiteral("model_action_delete"))},
                              {QStringLiteral("not_downloadable"), t(QStringLiteral("model_row_not_downloadable"))},
                              {QStringLiteral("size_megabytes"), t(QStringLiteral("size_megabytes"))},
                              {QStringLiteral("size_gigabytes"), t(QStringLiteral("size_gigabytes"))}};
  transcription_model_list =
      new TranscriptionModelList(t(QStringLiteral("model_list_speed")), t(QStringLiteral("model_list_accuracy")),
                                 t(QStringLiteral("model_list_empty")), labels);
  transcription_model_list->setFont(font);
  // Numbers in the rows follow the language of the interface, which may differ from the system's.
  transcription_model_list->setLocale(size_text::locale_of(_ui_lang()));
  transcription_model_list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // A change of the current row can start an activation through this connection. Code here that
  // moves the selection on its own therefore blocks the list's signals first.
  connect(transcription_model_list, &TranscriptionModelList::currentIndexChanged, this,
          &ModelTab::_on_transcription_model_changed);
  connect(transcription_model_list, &TranscriptionModelList::downloadRequested, this,
          &ModelTab::_download_transcription_model);
  connect(transcription_model_list, &TranscriptionModelList::deleteRequested, this,
          &ModelTab::_delete_transcription_model);
  transcription_model_offer = new QWidget(panel);
  transcription_model_offer->setObjectName(QStringLiteral("ModelOffer"));
  transcription_model_offer->setAttribute(Qt::WA_StyledBackground, true);
  auto* offer_layout = new QHBoxLayout(transcription_model_offer);
  offer_layout->setContentsMargins(12, 10, 12, 10);
  offer_layout->setSpacing(12);
  transcription_model_offer_note = new QLabel;
  transcription_model_offer_note->setObjectName(QStringLiteral("ModelOfferNote"));
  transcription_model_offer_note->setWordWrap(true);
  offer_layout->addWidget(transcription_model_offer_note, 1);
  transcription_model_offer_button = new QPushButton(t(QStringLiteral("model_action_download")));
  transcription_model_offer_button->setObjectName(QStringLiteral("AssistantPrimaryButton"));
  transcription_model_offer_button->setCursor(Qt::PointingHandCursor);
  transcription_model_offer_button->setMinimumHeight(32);
  // The window's rule for this name sets no padding: room beside the words.
  transcription_model_offer_button->setStyleSheet(QStringLiteral("padding: 0px 14px;"));
  connect(transcription_model_offer_button, &QPushButton::clicked, this, [this] {
    // A copy: the start hides the offer, which clears the member.
    const QString id = _offered_transcription_model_id;
    _download_transcription_model(id);
  });
  offer_layout->addWidget(transcription_model_offer_button, 0, Qt::AlignVCenter);
  transcription_model_offer->hide();
  layout->addWidget(transcription_model_offer, 0, Qt::AlignTop);
  layout->addWidget(transcription_model_list, 0, Qt::AlignTop);
  transcription_model_folder_note = new QLabel(panel);
  transcription_model_folder_note->setObjectName(QStringLiteral("ModelFolderNote"));
  transcription_model_folder_note->setWordWrap(true);
  transcription_model_folder_note->setTextInteractionFlags(Qt::TextSelectableByMouse);
  transcription_model_folder_note->hide();
  layout->addWidget(transcription_model_folder_note, 0, Qt::AlignTop);
  layout->addStretch(1);
  return panel;
}

// Returns an array in every case, so callers loop over it without a check. No model API, an answer
// of another type and an exception all look like an empty catalog; the exception also leaves a
// trace.
Json ModelTab::_transcription_model_statuses() const {
  if (!_args.model_api) return Json::array();
  try {
    const Json statuses = _args.model_api->get_transcription_model_statuses();
    return statuses.is_array() ? statuses : Json::array();
  } catch (const std::exception& error) {
    diag_trace::trace_event("setup_window", "models.status_failed",
                            Json{{"error", QString::fromUtf8(error.what()).left(ERROR_TRACE_LIMIT).toStdString()}},
                            &error);
    return Json::array();
  }
}

Json ModelTab::_transcription_model_spec_data(const Json& status) {
  return Json{{"speed", rating(status, "speed_rating")},
              {"accuracy", rating(status, "accuracy_rating")},
              {"size_mib", size_mib(status)}};
}

namespace {

// The text key of a failed download: the cause the user can act on, when
// the network names one.
// The row values of one status, as the rebuild and the in-place update
// write them.
ModelRoleValues status_roles(const Json& status, const ModelOperationState& ops, const QString& activation_inflight,
                             const QString& error_text, const QString& speed_text, bool in_place) {
  // The flags come from the status, but what is running comes from the shared operation state and
  // the activation id, matched by model id. A row thus shows its download or delete even when its
  // status says nothing of it.
  const QString id = field(status, "id");
  const Json spec = Json{{"speed", rating(status, "speed_rating")},
                         {"accuracy", rating(status, "accuracy_rating")},
                         {"size_mib", size_mib(status)}};
  // A model without an entry has no progress and reads as 0.
  const auto progress = [](const std::map<QString, double>& map, const QString& key) {
    const auto it = map.find(key);
    return it == map.end() ? 0.0 : it->second;
  };
  ModelRoleValues v;
  v.insert(MODEL_ID_ROLE, id);
  v.insert(MODEL_INSTALLED_ROLE, flag(status, "installed"));
  // Written when the status says something about it and left untouched otherwise, so a missing key
  // is not turned into "not downloadable".
  if (status.contains("downloadable")) v.insert(MODEL_DOWNLOADABLE_ROLE, flag(status, "downloadable"));
  v.insert(MODEL_ACTIVE_ROLE, flag(status, "active"));
  // The test for an empty id matters: with nothing in flight the in-flight id is empty too, and a
  // status without an id would show as downloading. The same guard stands on the error, activating
  // and deleting values.
  v.insert(MODEL_DOWNLOADING_ROLE, !id.isEmpty() && id == ops.download_inflight);
  v.insert(MODEL_PROGRESS_ROLE, progress(ops.download_progress_by_id, id));
  v.insert(MODEL_DOWNLOAD_ERROR_ROLE, !id.isEmpty() && id == ops.download_failed_id ? error_text : QString());
  // A running download's bytes, under its title.
  const auto seen = ops.download_seen_by_id.find(id);
  v.insert(MODEL_DOWNLOAD_TEXT_ROLE,
           !id.isEmpty() && id == ops.download_inflight && seen != ops.download_seen_by_id.end() ? seen->second.text
                                                                                                 : QString());
  v.insert(MODEL_MEASURED_SPEED_ROLE, speed_text);
  v.insert(MODEL_ACTIVATING_ROLE, !id.isEmpty() && id == activation_inflight);
  // An in-place update takes the delete action away while a model is being activated. The rebuild
  // writes the plain flag, and the in-place pass that follows it puts the restriction on.
  v.insert(MODEL_DELETABLE_ROLE, flag(status, "deletable") && (!in_place || activation_inflight.isEmpty()));
  v.insert(MODEL_DELETING_ROLE, !id.isEmpty() && id == ops.delete_inflight);
  v.insert(MODEL_DELETE_PROGRESS_ROLE, progress(ops.delete_progress_by_id, id));
  v.insert(MODEL_SPEED_RATING_ROLE, spec["speed"].get<int>());
  v.insert(MODEL_ACCURACY_RATING_ROLE, spec["accuracy"].get<int>());
  v.insert(MODEL_SIZE_MIB_ROLE, spec["size_mib"].get<double>());
  if (in_place) v.insert(Qt::ToolTipRole, QString());
  return v;
}

}  // namespace

// Rebuilds the list and picks its current row. The wanted model is the argument, or else the
// current row, and it must be installed. Failing that, the active installed model is taken, then
// the first installed one. With nothing installed no row is chosen here.
void ModelTab::_populate_transcription_model_list(const QString& selected_model_id) {
  if (!transcription_model_list) return;
  QString wanted =
      !selected_model_id.isEmpty() ? selected_model_id : transcription_model_list->currentData().toString();
  const Json statuses = _transcription_model_statuses();
  QStringList installed;
  for (const Json& s : statuses)
    if (flag(s, "installed")) installed << field(s, "id");
  if (!installed.contains(wanted)) wanted.clear();
  if (wanted.isEmpty()) {
    for (const Json& s : statuses)
      if (flag(s, "active") && flag(s, "installed")) {
        wanted = field(s, "id");
        break;
      }
    if (wanted.isEmpty() && !installed.isEmpty()) wanted = installed.first();
  }
  const Json speeds = _measured_speeds();
  {
    // Clearing, adding and selecting would each announce a new current row, and the handler would
    // take that for the user's choice and request an activation. The signals stay blocked until
    // the selection stands.
    const QSignalBlocker blocker(transcription_model_list);
    transcription_model_list->clear();
    // Installed models come first, then the ones that can be had; a section without members gets
    // no heading.
    for (const bool installed_section : {true, false}) {
      Json members = Json::array();
      for (const Json& s : statuses)
        if (flag(s, "installed") == installed_section) members.push_back(s);
      if (members.empty()) continue;
      transcription_model_list->addSection(
          t(installed_section ? QStringLiteral("model_section_installed") : QStringLiteral("model_section_available")));
      for (const Json& s : members) {
        const QString id = field(s, "id");
        QString title = field(s, "title");
        if (title.isEmpty()) title = id;
        transcription_model_list->addItem(title, id);
        // The row just added is the last one, so count() - 1 addresses it even though the headings
        // take up rows as well.
        transcription_model_list->setItemDataBatch(
            transcription_model_list->count() - 1,
            status_roles(s, operations(), _model_activation_inflight, _download_failure_text(),
                         _measured_speed_text(speeds, id), false));
      }
    }
    const int row = wanted.isEmpty() ? -1 : transcription_model_list->findData(wanted);
    if (row >= 0) {
      transcription_model_list->setCurrentIndex(row);
      const QString current = row_id(transcription_model_list, row);
      // Remembers nothing but an installed model, as this id is the first choice when the
      // selection has to be put back.
      if (installed.contains(current)) _last_selected_transcription_model_id = current;
    }
  }
  // A second pass over the same statuses brings in what only the in-place form writes: no delete
  // action during an activation, and a cleared tooltip.
  _sync_transcription_model_list_rows(std::optional<Json>(statuses));
  _sync_model_catalog_height();
}

// An empty object means no current row, or a current id the statuses do not know; callers test for
// it with empty(). Handing in the statuses spares another query and keeps the answer in step with
// the caller's own data.
Json ModelTab::_selected_transcription_model_status(const std::optional<Json>& statuses) const {
  if (!transcription_model_list) return Json::object();
  const QString current = transcription_model_list->currentData().toString();
  if (current.isEmpty()) return Json::object();
  const Json list = statuses ? *statuses : _transcription_model_statuses();
  for (const Json& s : list)
    if (field(s, "id") == current) return s;
  return Json::object();
}

// The last chosen model wins as long as it is still installed, then the active one, then the first
// installed. With A and B installed, B active and A chosen last, this gives A. An empty text means
// nothing is installed.
QString ModelTab::_installed_transcription_model_fallback_id() const {
  const Json statuses = _transcription_model_statuses();
  QStringList installed;
  for (const Json& s : statuses)
    if (flag(s, "installed")) installed << field(s, "id");
  if (!_last_selected_transcription_model_id.isEmpty() && installed.contains(_last_selected_transcription_model_id))
    return _last_selected_transcription_model_id;
  for (const Json& s : statuses)
    if (flag(s, "active") && flag(s, "installed")) return field(s, "id");
  return installed.isEmpty() ? QString() : installed.first();
}

// Takes the current row back to an installed model, for example after a click on one that is not
// downloaded. With the signals blocked this does not count as a choice and activates nothing.
void ModelTab::_restore_installed_transcription_model_selection() {
  if (!transcription_model_list) return;
  const QString id = _installed_transcription_model_fallback_id();
  const int row = id.isEmpty() ? -1 : transcription_model_list->findData(id);
  if (row < 0) return;
  {
    const QSignalBlocker blocker(transcription_model_list);
    transcription_model_list->setCurrentIndex(row);
  }
  _last_selected_transcription_model_id = id;
}

// Updates the existing rows without adding, removing or moving any. A model that became installed
// or was deleted changes section, and that needs _populate_transcription_model_list().
void ModelTab::_sync_transcription_model_list_rows(const std::optional<Json>& statuses) {
  if (!transcription_model_list) return;
  std::map<QString, Json> by_id;
  // Keyed by id so that each row finds its status whatever the order; if two statuses share an id,
  // the later one counts.
  for (const Json& s : statuses ? *statuses : _transcription_model_statuses()) by_id[field(s, "id")] = s;
  const QString error_text = _download_failure_text();
  const Json speeds = _measured_speeds();
  for (int row = 0; row < transcription_model_list->count(); ++row) {
    // Section headings are rows too, but they stand for no model.
    if (role_flag(transcription_model_list->itemData(row, MODEL_SECTION_ROLE))) continue;
    const QString id = row_id(transcription_model_list, row);
    const auto it = by_id.find(id);
    // A row whose model is no longer reported gets a status with just its id. It then reads as not
    // installed, not active and not deletable, with ratings of 50 and size 0.
    Json status = it == by_id.end() ? Json{{"id", id.toStdString()}} : it->second;
    transcription_model_list->setItemDataBatch(
        row, status_roles(status, operations(), _model_activation_inflight, error_text,
                          _measured_speed_text(speeds, id), true));
  }
  transcription_model_list->update();
}

Json ModelTab::_measured_speeds() const {
  return _args.settings ? _args.settings->settings().local_model_speeds : Json::object();
}

QString ModelTab::_measured_speed_text(const Json& speeds, const QString& model_id) const {
  const std::optional<model_speeds::Speed> speed = model_speeds::measured(speeds, model_id);
  if (!speed) return {};
  // Whole seconds from ten on; below, the tenth tells models apart.
  const double value = speed->audio_seconds_per_second;
  const QLocale locale = size_text::locale_of(_ui_lang());
  const QString number = value >= 10 ? locale.toString(qRound64(value)) : locale.toString(value, 'f', 1);
  return speed->gpu_name.isEmpty()
             ? t(QStringLiteral("model_speed_on_cpu")).replace(QStringLiteral("{speed}"), number)
             : t(QStringLiteral("model_speed_on_gpu"))
                   .replace(QStringLiteral("{speed}"), number)
                   .replace(QStringLiteral("{name}"),
                            // The device's name wraps as one word.
                            format_gpu_display_name(speed->gpu_name).replace(u' ', QChar(0x00A0)));
}

// Gathers what it needs in one pass over the statuses, then settles the offer and after it the
// folder note, as the note depends on whether the offer is shown.
void ModelTab::_refresh_transcription_model_folder_note(const Json& statuses) {
  if (!transcription_model_folder_note) return;
  QString folder;
  QStringList accepted;
  QString unexpected;
  QString unexpected_title;
  bool any_installed = false;
  // The model the program offers (the first-run wizard's).
  const Json* offer = nullptr;
  // The exact byte count is preferred. Without it the size in MiB is converted: 141.5 becomes
  // 148373504 bytes.
  const auto size_bytes = [](const Json& s) {
    const Json bytes = s.value("size_bytes", Json());
    return bytes.is_number() ? bytes.get<double>() : s.value("size_mib", 0.0) * 1048576.0;
  };
  for (const Json& s : statuses) {
    any_installed = any_installed || flag(s, "installed");
    // The folder is taken from the first status that has a path.
    if (folder.isEmpty() && !field(s, "path").isEmpty()) folder = QFileInfo(field(s, "path")).path();
    // A model with a checksum adds its file name to the ones the note lists as accepted.
    if (!field(s, "sha256").isEmpty()) accepted << field(s, "filename");
    // The first file with unexpected bytes is named, together with the title of its model; later
    // ones are passed over.
    if (unexpected.isEmpty() && !field(s, "unexpected_path").isEmpty()) {
      unexpected = field(s, "unexpected_path");
      unexpected_title = field(s, "title");
    }
    // Points into the caller's statuses, which outlive this call; the first model both offered and
    // downloadable is kept.
    if (!offer && flag(s, "offered") && flag(s, "downloadable")) offer = &s;
  }
  // A download under way is the offer taken: its row shows how far it is.
  const bool offered = !any_installed && offer && operations().download_inflight.isEmpty();
  transcription_model_offer->setVisible(offered);
  // The offer's button reads this id when clicked, so it is set and cleared together with the
  // offer's visibility.
  _offered_transcription_model_id = offered ? field(*offer, "id") : QString();
  if (offered) {
    const QString size = size_text::format_bytes(std::llround(size_bytes(*offer)),
                                                 [this](const QString& key) { return t(key); },
                                                 size_text::locale_of(_ui_lang()));
    const QString name = QStringLiteral("%1 (%2)").arg(field(*offer, "title"), size);
    QString note = t(QStringLiteral("model_none_installed_offer")).replace(QStringLiteral("{model}"), name);
    // Bytes an earlier download kept (the wizard's, cut or left behind) are
    // where the download goes on.
    if (const std::int64_t kept = offer->value("kept_bytes", std::int64_t{0}); kept > 0)
      note += QLatin1Char(' ') +
              t(QStringLiteral("model_offer_kept_bytes"))
                  .replace(QStringLiteral("{size}"),
                           size_text::format_bytes(
                               kept, [this](const QString& key) { return t(key); }, size_text::locale_of(_ui_lang())));
    transcription_model_offer_note->setText(note);
    const ModelOperationState& ops = operations();
    // Being offered already means that no download is running, so here it is a running delete that
    // greys the button.
    transcription_model_offer_button->setEnabled(ops.download_inflight.isEmpty() && ops.delete_inflight.isEmpty());
    // The visible text says just "download"; the accessible name adds which model and how large it
    // is.
    transcription_model_offer_button->setAccessibleName(t(QStringLiteral("model_action_download")) + QLatin1Char(' ') + name);
  }
  // A file with other bytes is named even beside the offer: the download
  // replaces it.
  if (any_installed || folder.isEmpty() || (offered && unexpected.isEmpty())) {
    transcription_model_folder_note->hide();
  } else {
    transcription_model_folder_note->setText(model_manager::no_usable_model_text(
        [this](const QString& key) { return t(key); }, folder, accepted, unexpected, unexpected_title));
    transcription_model_folder_note->show();
  }
  _sync_model_catalog_height();
}

// One set of statuses serves the button names, the notes and the rows. If the current row has no
// status, the list is rebuilt, and the statuses are read again so that the selection is judged on
// fresh data.
void ModelTab::_refresh_transcription_model_controls(const std::optional<Json>& statuses) {
  Json current = statuses ? *statuses : _transcription_model_statuses();
  _refresh_catalog_button_names(current);
  _refresh_transcription_model_folder_note(current);
  Json selected = _selected_transcription_model_status(current);
  if (selected.empty()) {
    _populate_transcription_model_list();
    current = _transcription_model_statuses();
    selected = _selected_transcription_model_status(current);
  }
  // With still nothing selected there is no need for this pass: the rebuild above has already
  // updated the rows.
  if (!selected.empty()) _sync_transcription_model_list_rows(current);
}

// The source being viewed decides where the names come from. Cloud and the user's own OpenAI key
// return early; what follows them is the local case.
void ModelTab::_refresh_catalog_button_names(const std::optional<Json>& statuses) {
  if (model_catalog_buttons.empty()) return;
  // at() throws for a missing key, so a map that is not empty must hold both buttons.
  ModelCatalogButton* transcription = model_catalog_buttons.at(QStringLiteral("transcription"));
  ModelCatalogButton* assistant = model_catalog_buttons.at(QStringLiteral("assistant"));
  const AppSettings settings = _args.settings ? _args.settings->settings() : AppSettings{};
  if (_viewed_model_source == QLatin1String("cloud")) {
    // A build without the service has no cloud model to name.
    const bool available = _cloud_service_available();
    transcription->set_model_name(available ? QStringLiteral("Whisper Large v3 Turbo") : QStringLiteral("\u2014"));
    assistant->set_model_name(available ? QStringLiteral("Gemma 4 26B") : QStringLiteral("\u2014"));
    return;
  }
  if (_viewed_model_source == QLatin1String("byok_openai")) {
    // An id the catalog does not list is shown as it is, so the button is never left blank for an
    // unknown model.
    const auto title = [](const std::vector<OpenAIModelSpec>& catalog, const QString& id) {
      for (const OpenAIModelSpec& spec : catalog)
        if (spec.id == id) return spec.title;
      return id;
    };
    transcription->set_model_name(
        title(openai_catalog::OPENAI_TRANSCRIPTION_MODELS(), settings.openai_transcription_model));
    assistant->set_model_name(title(openai_catalog::OPENAI_ASSISTANT_MODELS(), settings.openai_assistant_model));
    return;
  }
  const Json list = statuses ? *statuses : _transcription_model_statuses();
  Json model = Json::object();
  for (const Json& s : list)
    if (flag(s, "active") && flag(s, "installed")) {
      model = s;
      break;
    }
  // With no active installed model, the one named in the settings is looked up. Its title is still
  // shown just when it is installed; otherwise the button says that no model is installed.
  if (model.empty())
    for (const Json& s : list)
      if (field(s, "id") == settings.transcription_model) {
        model = s;
        break;
      }
  transcription->set_model_name(flag(model, "installed") ? field(model, "title")
                                                         : t(QStringLiteral("model_none_installed")));
  // Without its server the assistant runs no model, whichever is chosen.
  QString assistant_title;
  const Json assistant_rows = _qwen_model_statuses();
  bool assistant_runs = false;
  // One row that reports the runtime is enough to count the server as there.
  for (const Json& s : assistant_rows) assistant_runs = assistant_runs || flag(s, "runtime_available");
  // The button says it whichever list is shown, so it follows the server too.
  _follow_assistant_runtime(assistant_rows);
  for (const Json& s : assistant_rows)
    if (assistant_runs && flag(s, "active")) {
      assistant_title = field(s, "title");
      break;
    }
  assistant->set_model_name(assistant_title.isEmpty() ? t(QStringLiteral("model_none_active")) : assistant_title);
}

// Changes a single row in place, which lets the drain show progress without rebuilding the list.
// Returns false when there is no list or no row for the model, as can happen when a report comes
// for a model that is not listed.
bool ModelTab::_set_transcription_model_row_data(const QString& model_id, const std::map<int, QVariant>& values) {
  if (!transcription_model_list) return false;
  int row = transcription_model_list->findData(model_id, MODEL_ID_ROLE);
  if (row < 0) row = transcription_model_list->findData(model_id);
  if (row < 0) return false;
  return transcription_model_list->setItemDataBatch(row, to_roles(values));
}

// Runs when the current row changes with signals on. A model that is not installed sends the
// selection back, one that needs activating is requested, and one already in use is just
// remembered.
void ModelTab::_on_transcription_model_changed() {
  const Json statuses = _transcription_model_statuses();
  const Json selected = _selected_transcription_model_status(std::optional<Json>(statuses));
  const QString id = field(selected, "id");
  if (!id.isEmpty() && !flag(selected, "installed")) {
    _restore_installed_transcription_model_selection();
    return;
  }
  // Being active is not enough while another activation runs. If A is active, B is being activated
  // and the user returns to A, A has to be requested again, or B would take over when it finishes.
  if (!id.isEmpty() &&
      (!flag(selected, "active") || (!_model_activation_inflight.isEmpty() && _model_activation_inflight != id))) {
    _apply_transcription_model(id);
    return;
  }
  if (!id.isEmpty()) _last_selected_transcription_model_id = id;
  _refresh_transcription_model_controls(std::optional<Json>(statuses));
}

// Asks for the activation and does not wait for it; the outcome arrives in
// on_transcription_model_activation_finished(). A request id of 0 means the request was not taken,
// and the list is rebuilt on the fallback model.
void ModelTab::_apply_transcription_model(const QString& model_id) {
  if (model_id.isEmpty() || !_args.model_api) return;
  const std::int64_t request_id = _args.model_api->request_transcription_model_activation(model_id);
  if (request_id != 0) {
    on_transcription_model_activation_requested(model_id, request_id);
    return;
  }
  _populate_transcription_model_list(_installed_transcription_model_fallback_id());
  _refresh_transcription_model_controls();
  diag_trace::trace_event("setup_window", "models.apply_blocked_busy", Json{{"model_id", model_id.toStdString()}});
}

namespace {

// Moves the current row without announcing it, so following an activation does not request
// another. An unknown id or a row that is already current changes nothing.
void move_selection(TranscriptionModelList* list, const QString& id) {
  if (!list) return;
  const int row = list->findData(id);
  if (row < 0 || row == list->currentIndex()) return;
  const QSignalBlocker blocker(list);
  list->setCurrentIndex(row);
}

}  // namespace

// Records the running activation before touching the list, because the rows read the in-flight id
// to show which model is being activated. An empty model id or a request id that is not positive
// is ignored.
void ModelTab::on_transcription_model_activation_requested(const QString& model_id, std::int64_t request_id) {
  if (model_id.isEmpty() || request_id <= 0) return;
  _model_activation_inflight = model_id;
  _model_activation_request_id = request_id;
  _last_selected_transcription_model_id = model_id;
  move_selection(transcription_model_list, model_id);
  _refresh_transcription_model_controls();
}

// Closes the activation that on_transcription_model_activation_requested() opened, and is the
// place where the in-flight id is cleared.
void ModelTab::on_transcription_model_activation_finished(const Json& payload) {
  const Json data = payload.is_object() ? payload : Json::object();
  const Json request_value = data.value("request_id", Json(0));
  const std::int64_t request = request_value.is_number() ? request_value.get<std::int64_t>() : 0;
  // An answer to an earlier request is dropped: with request 5 running, the outcome of 4 changes
  // nothing. An answer without an id reads as 0 and is taken as meant for the current one.
  if (request != 0 && request != _model_activation_request_id) return;
  // A superseded request has neither succeeded nor failed, so the selection stays and no failure
  // is traced.
  if (flag(data, "superseded")) {
    _model_activation_inflight.clear();
    _model_activation_request_id = 0;
    _refresh_transcription_model_controls();
    return;
  }
  const QString id = field(data, "model_id");
  _model_activation_inflight.clear();
  _model_activation_request_id = 0;
  if (flag(data, "ok")) {
    _last_selected_transcription_model_id = id;
    move_selection(transcription_model_list, id);
  } else {
    diag_trace::trace_event(
        "setup_window", "models.apply_failed",
        Json{{"model_id", id.toStdString()}, {"reason", field(data, "error").left(REASON_TRACE_LIMIT).toStdString()}});
    // Forget the failed model first, so the rebuild selects the model that
    // is really in use.
    if (_last_selected_transcription_model_id == id) _last_selected_transcription_model_id.clear();
    _populate_transcription_model_list(_installed_transcription_model_fallback_id());
  }
  _refresh_transcription_model_controls();
}

// ---- download and delete ----

namespace {

// An empty object stands for an unknown id, and flag() reads it as false throughout.
Json status_of(const Json& statuses, const QString& id) {
  for (const Json& s : statuses)
    if (field(s, "id") == id) return s;
  return Json::object();
}

// The drain calls value() on the event's result, which throws on anything but an object; this
// makes sure it gets one.
Json result_copy(const Json& result) { return result.is_object() ? result : Json::object(); }

}  // namespace

// Marks the download as in flight, hands the work to a worker and returns. Progress and outcome
// come back through the shared operation state, which _drain_model_download_events() reads on the
// timer.
void ModelTab::_download_transcription_model(const QString& model_id) {
  ModelOperationState& ops = operations();
  // A second click on the model already being downloaded is ignored and does not show the busy
  // message.
  if (model_id.isEmpty() || model_id == ops.download_inflight) return;
  if (!ops.download_inflight.isEmpty() || !ops.delete_inflight.isEmpty()) {
    // One model operation at a time: the row says why nothing starts.
    ops.download_failed_id = model_id;
    ops.download_failure = QString::fromLatin1(model_manager::DOWNLOAD_BUSY);
    // A refusal has no bytes to report, so the counts of an earlier failure are cleared from the
    // sentence.
    ops.download_failure_kept = ops.download_failure_total = 0;
    _sync_transcription_model_list_rows();
    return;
  }
  // The row may be out of date: a model that is installed by now is activated and not fetched
  // again.
  if (flag(status_of(_transcription_model_statuses(), model_id), "installed")) {
    _apply_transcription_model(model_id);
    return;
  }
  if (!_args.model_api || !_args.run_worker) {
    diag_trace::trace_event("setup_window", "models.download_unavailable", Json{{"model_id", model_id.toStdString()}});
    return;
  }
  diag_trace::trace_event("setup_window", "models.download_requested", Json{{"model_id", model_id.toStdString()}});
  // The state is complete before the worker starts: the old failure is gone, the row stands at the
  // start mark, and reports left from an earlier run are forgotten and cannot be drained as
  // progress of this one.
  ops.download_failed_id.clear();
  ops.download_inflight = model_id;
  ops.download_progress_by_id[model_id] = START_PROGRESS;
  ops.download_seen_by_id.erase(model_id);
  ops.forget_download_progress(model_id);
  _restore_installed_transcription_model_selection();
  _refresh_transcription_model_controls();
  // The worker captures the state and the API but not this, so it does not touch the tab or its
  // widgets. The shared pointer keeps the state alive for it; the API is a plain pointer and has
  // to outlive the work.
  std::shared_ptr<ModelOperationState> state = _args.operations;
  ModelApi* api = _args.model_api;
  _args.run_worker(
      QStringLiteral("ParlovanceModelDownload"),
      [state, api, model_id]() -> Json {
        // The last report, on this thread: what a failure kept.
        std::int64_t last_done = 0, last_total = 0;
        try {
          const Json result = api->download_transcription_model(
              model_id, [state, &last_done, &last_total](std::int64_t done, std::int64_t total, const QString& reported) {
                last_done = done;
                last_total = total;
                // Checked before the report is recorded. An exception thrown here that passes
                // through the download call ends in the handlers below, like any other failure.
                state->check_not_stopping();
                state->record_download_progress(reported, done, total);
              });
          state->put_event(
              Json{{"type", "done"}, {"model_id", model_id.toStdString()}, {"result", result_copy(result)}});
        } catch (const std::exception& error) {
          // Carries what the drain needs to word the failure: the error for the trace, the failure
          // kind and the bytes kept for the sentence, and the connectivity issue for the network
          // report.
          state->put_event(Json{{"type", "error"},
                                {"model_id", model_id.toStdString()},
                                {"error", error.what()},
                                {"failure", model_manager::download_failure(error).toStdString()},
                                {"kept_bytes", last_done},
                                {"total_bytes", last_total},
                                {"connectivity_issue", connectivity::connectivity_issue({}, &error)}});
        } catch (...) {
          // Without an event the download would stay in flight and block every later one.
          state->put_event(Json{{"type", "error"},
                                {"model_id", model_id.toStdString()},
                                {"error", "unexpected error"},
                                {"connectivity_issue", ""}});
        }
        // The outcome has already gone into the event queue, so the return value is empty and the
        // completion callback does nothing with it.
        return Json();
      },
      [](const Json&) {});
  // An event put before the first tick waits in the queue until the drain takes it.
  _model_download_timer->start();
}

// Worded afresh from the stored failure at each call, so it follows the current interface
// language. It speaks of the last failure alone; status_roles() puts it on the row of the failed
// model.
QString ModelTab::_download_failure_text() const {
  const ModelOperationState& ops = operations();
  return download_failure_text::sentence(
      model_manager::download_error_key(ops.download_failure), ops.download_failure_kept, ops.download_failure_total,
      [this](const QString& k) { return t(k); }, size_text::locale_of(_ui_lang()),
      download_failure_text::Resume::download_button);
}

// Follows the same path as a download, with one difference: while another operation runs it does
// nothing and leaves no message on the row.
void ModelTab::_delete_transcription_model(const QString& model_id) {
  ModelOperationState& ops = operations();
  if (model_id.isEmpty() || !ops.download_inflight.isEmpty() || !ops.delete_inflight.isEmpty()) return;
  // Asks for fresh statuses and does not rely on what the row shows, which may be older than the
  // last change.
  if (!flag(status_of(_transcription_model_statuses(), model_id), "deletable")) return;
  if (!_args.model_api || !_args.run_worker) return;
  diag_trace::trace_event("setup_window", "models.delete_requested", Json{{"model_id", model_id.toStdString()}});
  ops.delete_inflight = model_id;
  ops.delete_progress_by_id[model_id] = START_PROGRESS;
  ops.forget_delete_progress(model_id);
  _refresh_transcription_model_controls();
  std::shared_ptr<ModelOperationState> state = _args.operations;
  ModelApi* api = _args.model_api;
  // Copied out so that the worker measures and waits without reaching into the tab.
  const auto now = _args.monotonic_seconds;
  const auto sleep = _args.sleep;
  _args.run_worker(
      QStringLiteral("ParlovanceModelDelete"),
      [state, api, model_id, now, sleep]() -> Json {
        const double start = now();
        Json result;
        try {
          result = api->delete_transcription_model(
              model_id, [state](std::int64_t done, std::int64_t total, const QString& reported) {
                state->check_not_stopping();
                state->record_delete_progress(reported, done, total);
              });
        } catch (const std::exception& error) {
          // A failed delete is reported at once; the minimum showing time applies to a successful
          // one.
          state->put_event(
              Json{{"type", "delete_error"}, {"model_id", model_id.toStdString()}, {"error", error.what()}});
          return Json();
        } catch (...) {
          state->put_event(
              Json{{"type", "delete_error"}, {"model_id", model_id.toStdString()}, {"error", "unexpected error"}});
          return Json();
        }
        // A delete that is over at once still shows its progress briefly.
        const double remainder = DELETE_MINIMUM_SECONDS - (now() - start);
        // A delete that took 0.2 seconds sleeps for DELETE_MINIMUM_SECONDS less 0.2. The done
        // event comes after the sleep, so the row stays marked as deleting that long. During a
        // stop the wait is left out, so it does not hold up the shutdown.
        if (remainder > 0 && !state->stopping()) sleep(remainder);
        state->put_event(
            Json{{"type", "delete_done"}, {"model_id", model_id.toStdString()}, {"result", result_copy(result)}});
        return Json();
      },
      [](const Json&) {});
  _model_download_timer->start();
}

// Runs on each drain, with or without a new report, because the line is worked out from the
// current time as well as from the bytes.
void ModelTab::_show_download_numbers(const std::map<QString, ModelOperationState::Progress>& reports) {
  ModelOperationState& ops = operations();
  if (ops.download_inflight.isEmpty()) return;
  const double now = _now();
  // Creates the entry on the first tick of a download; it is erased when the download ends or
  // starts anew.
  ModelOperationState::DownloadSeen& seen = ops.download_seen_by_id[ops.download_inflight];
  if (const auto report = reports.find(ops.download_inflight); report != reports.end())
    seen.pace.report(report->second.first, report->second.second, now);
  const QString text = download_numbers::line(
      seen.pace, now, [this](const QString& key) { return t(key); }, size_text::locale_of(_ui_lang()));
  // An empty line leaves the text already shown in place, and an unchanged one skips the row
  // update.
  if (text.isEmpty()) return;
  if (text == seen.text) return;
  seen.text = text;
  _set_transcription_model_row_data(ops.download_inflight, {{MODEL_DOWNLOAD_TEXT_ROLE, text}});
}

// Takes progress first and events second. A last report that arrives together with the end of its
// operation is then applied before the event erases the entry; the other way round it would bring
// the entry back.
void ModelTab::_drain_model_download_events() {
  ModelOperationState& ops = operations();
  // A download's first report is where it starts: a fresh one (0) keeps
  // the start mark, a resumed one shows the bytes already there.
  const auto apply = [this](const std::map<QString, ModelOperationState::Progress>& snapshot,
                            std::map<QString, double>& by_id, int role, double least) {
    for (const auto& [id, pair] : snapshot) {
      // A total of at least 1 avoids a division by zero, and the bytes done are held between 0 and
      // the total. 50 of 200 gives 0.25; 0 of 0 gives 0, which a download lifts to its start mark.
      const std::int64_t total = std::max<std::int64_t>(1, pair.second);
      const std::int64_t done = std::clamp<std::int64_t>(pair.first, 0, total);
      if (id.isEmpty()) continue;
      const double fraction = std::max(least, static_cast<double>(done) / static_cast<double>(total));
      by_id[id] = fraction;
      _set_transcription_model_row_data(id, {{role, fraction}});
    }
  };
  // Kept in a variable because two readers need the same snapshot: the progress bars and the line
  // of numbers.
  const std::map<QString, ModelOperationState::Progress> downloaded = ops.take_download_progress();
  apply(downloaded, ops.download_progress_by_id, MODEL_PROGRESS_ROLE, START_PROGRESS);
  _show_download_numbers(downloaded);
  apply(ops.take_delete_progress(), ops.delete_progress_by_id, MODEL_DELETE_PROGRESS_ROLE, 0.0);

  // Empties the queue in one tick, so an outcome is not left waiting for the next.
  while (std::optional<Json> event = ops.take_event()) {
    const QString kind = field(*event, "type");
    const QString id = field(*event, "model_id");
    // A refusal that waited for this operation is over with it.
    if (kind != QLatin1String("error") && ops.download_failure == QLatin1String(model_manager::DOWNLOAD_BUSY))
      ops.download_failed_id.clear();
    if (kind == QLatin1String("done")) {
      if (ops.download_failed_id == id) ops.download_failed_id.clear();
      ops.download_inflight.clear();
      ops.download_progress_by_id.erase(id);
      ops.download_seen_by_id.erase(id);
      ops.forget_download_progress(id);
      // A full rebuild, because the model moves from the available section to the installed one.
      // The selection goes to the fallback model, so a finished download does not by itself
      // replace an installed model chosen before.
      _populate_transcription_model_list(_installed_transcription_model_fallback_id());
      _refresh_transcription_model_controls();
      // Only a real download used the network.
      const Json status = event->value("result", Json::object()).value("status", Json(""));
      if (status != Json("already_installed") && _args.commands.report_connectivity_success)
        _args.commands.report_connectivity_success(QStringLiteral("model_download"));
    } else if (kind == QLatin1String("error")) {
      // The failure is stored before the refresh further down, which words the row's message from
      // these fields. An event without a failure kind or byte counts leaves an empty text and
      // zeros.
      ops.download_failed_id = id;
      ops.download_failure = field(*event, "failure");
      ops.download_failure_kept = event->value("kept_bytes", std::int64_t{0});
      ops.download_failure_total = event->value("total_bytes", std::int64_t{0});
      ops.download_inflight.clear();
      ops.download_progress_by_id.erase(id);
      ops.download_seen_by_id.erase(id);
      ops.forget_download_progress(id);
      const QString error = field(*event, "error");
      diag_trace::trace_event(
          "setup_window", "models.download_failed",
          Json{{"model_id", id.toStdString()}, {"error", error.left(ERROR_TRACE_LIMIT).toStdString()}});
      const QString issue = field(*event, "connectivity_issue");
      if (!issue.isEmpty() && _args.commands.report_connectivity_failure)
        _args.commands.report_connectivity_failure(issue, error, QStringLiteral("model_download"));
      // Refreshing is enough here, as a failed download does not move the model to the other
      // section.
      _refresh_transcription_model_controls();
    } else if (kind == QLatin1String("delete_done")) {
      ops.delete_inflight.clear();
      ops.delete_progress_by_id.erase(id);
      ops.forget_delete_progress(id);
      // Forgets the deleted model. The rebuild gets no wanted id: if the deleted model was the
      // current row, it is no longer installed, and the active or the first installed one takes
      // its place.
      if (_last_selected_transcription_model_id == id) _last_selected_transcription_model_id.clear();
      _populate_transcription_model_list();
      _refresh_transcription_model_controls();
    } else if (kind == QLatin1String("delete_error")) {
      // Clearing the in-flight id comes before the refresh, so the row stops showing the delete
      // and new operations are accepted again.
      ops.delete_inflight.clear();
      ops.delete_progress_by_id.erase(id);
      ops.forget_delete_progress(id);
      diag_trace::trace_event("setup_window", "models.delete_failed",
                              Json{{"model_id", id.toStdString()},
                                   {"error", field(*event, "error").left(ERROR_TRACE_LIMIT).toStdString()}});
      _refresh_transcription_model_controls();
    }
  }
  // The queue is checked as well as the two ids: an event put after the loop ended would otherwise
  // wait until some later operation started the timer again.
  if (ops.download_inflight.isEmpty() && ops.delete_inflight.isEmpty() && ops.events_empty())
    _model_download_timer->stop();
}

}  // namespace pv
