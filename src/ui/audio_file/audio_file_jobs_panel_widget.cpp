/*
 * Keeps each job twice: as received in _jobs, and as a display copy with ready-made texts in the
 * list item of the same row. A snapshot goes through _set_jobs, which refreshes changed rows in
 * place while the ids and their order stay the same, and otherwise rebuilds the list. Between
 * snapshots, queued marks and progress are written to both copies. A change of the current row
 * comes back through _on_current_item_changed into _selected_job_id, from which a rebuild picks
 * its row again. Errors about the panel or about one job share a single label and a single-shot
 * timer.
 */
#include "ui/audio_file/audio_file_jobs_panel_widget.h"

#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/audio_file/audio_file_job_delegate.h"
#include "ui/audio_file/audio_file_jobs_list.h"
#include "ui/audio_file/audio_file_jobs_widget.h"
#include "ui/kit/setup_widgets.h"

namespace pv {

using namespace audio_file_jobs_widget;

namespace {

// Keys are lower case because _display_job lowers a job's format before the lookup. The map is
// only the starting set; set_option_labels can replace it whole.
const QMap<QString, QString>& default_format_labels() {
  static const QMap<QString, QString> labels = {{QStringLiteral("txt"), QStringLiteral("TXT")},
                                                {QStringLiteral("srt"), QStringLiteral("SRT")},
                                                {QStringLiteral("vtt"), QStringLiteral("VTT")},
                                                {QStringLiteral("json"), QStringLiteral("JSON")},
                                                {QStringLiteral("docx"), QStringLiteral("DOCX")}};
  return labels;
}

// Expects a stage already trimmed and in lower case. For any other stage the result is empty,
// which makes apply_progress leave the record's status as it was.
QString stage_status(const QString& stage) {
  if (stage == QLatin1String("prepare")) return QStringLiteral("preparing");
  if (stage == QLatin1String("transcribe")) return QStringLiteral("transcribing");
  return {};
}

// No estimate becomes a default Json value, so it overwrites the estimate of an earlier message
// instead of leaving it standing.
Json eta_json(std::optional<double> eta_seconds) { return eta_seconds ? Json(*eta_seconds) : Json(); }

// Writes one progress message into a record; progress never moves back.
void apply_progress(Json& record, const QString& stage, const QString& status, int value, const Json& eta) {
  record["stage"] = stage;
  // With 40 stored, a late message of 35 leaves 40. Only mark_queued or a new snapshot brings the
  // number down.
  record["progress"] = std::max<long long>(integer_value(member(record, "progress")), value);
  if (!status.isEmpty()) record["status"] = status;
  record["eta_seconds"] = eta;
}

// Setting progress to 0 matters for a job that runs again: apply_progress keeps the larger number,
// so an old 80 would hide the new run until it passed 80.
void mark_queued(Json& record) {
  record["status"] = "queued";
  record["stage"] = "";
  record["progress"] = 0;
  record["error_code"] = "";
  record["error_message"] = "";
}

QVariant record_variant(Json record) { return QVariant::fromValue(AudioFileJobRecord{std::move(record)}); }

// Returns a copy, so a caller that changes it must store it again with setData. An item without a
// usable record gives an empty object.
Json item_record(const QListWidgetItem* item) {
  const QVariant data = item->data(JOB_DATA_ROLE);
  if (!data.canConvert<AudioFileJobRecord>()) return Json::object();
  Json record = data.value<AudioFileJobRecord>().value;
  return record.is_object() ? record : Json::object();
}

}  // namespace

// Widgets made here without a parent, such as the title, the button and the list, get one when
// they are added to a layout that already belongs to a widget, and are deleted with it. The title
// label must exist before retranslate runs at the end.
AudioFileJobsPanelWidget::AudioFileJobsPanelWidget(Translate translate, QWidget* parent)
    : QWidget(parent), _translate(std::move(translate)), _format_labels(default_format_labels()) {
  setObjectName(QStringLiteral("AudioFileJobsPanel"));
  // A plain QWidget subclass paints a style sheet background only with this attribute.
  setAttribute(Qt::WA_StyledBackground, true);

  _local_error_timer = new QTimer(this);
  _local_error_timer->setSingleShot(true);
  _local_error_timer->setInterval(AUDIO_FILE_ERROR_DISPLAY_MS);
  connect(_local_error_timer, &QTimer::timeout, this, [this] { set_local_error(QString()); });

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 4, 0, 4);
  root->setSpacing(0);

  header_widget = new QWidget(this);
  auto* header = new QHBoxLayout(header_widget);
  // The same JOBS_SCROLLBAR_SHIFT is part of the right margin of the header, the error row and the
  // list viewport. Change them together, or their right edges no longer line up.
  header->setContentsMargins(0, 0, JOBS_SCROLLBAR_SHIFT, 0);
  header->setSpacing(8);
  title_label = new AudioFileStaticTitleLabel(QString());
  title_label->setObjectName(QStringLiteral("AudioFileJobsTitleLabel"));
  title_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  title_label->setCursor(Qt::ArrowCursor);
  title_label->setFixedHeight(44);
  title_label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  header->addWidget(title_label);
  add_button = new AudioFileAddButton();
  add_button->setObjectName(QStringLiteral("AudioFileJobsAddButton"));
  add_button->setCursor(Qt::PointingHandCursor);
  add_button->setFixedSize(setup_card_metrics::MEDIA_ROW_CONTROL_SIZE, setup_card_metrics::MEDIA_ROW_CONTROL_SIZE);
  connect(add_button, &QPushButton::clicked, this, &AudioFileJobsPanelWidget::addRequested);
  header->addWidget(add_button, 0, Qt::AlignLeft | Qt::AlignVCenter);
  header->addStretch(1);
  root->addWidget(header_widget);

  local_error_row = new QWidget(this);
  // The row is never hidden here, so this minimum height also keeps the gap between header and
  // list while there is no message.
  local_error_row->setMinimumHeight(MEDIA_LIST_HEADER_GAP);
  auto* error_layout = new QHBoxLayout(local_error_row);
  error_layout->setContentsMargins(4, 0, 15 + JOBS_SCROLLBAR_SHIFT, 0);
  error_layout->setSpacing(0);
  local_error_label = new QLabel(QString(), local_error_row);
  local_error_label->setObjectName(QStringLiteral("AudioFileLocalError"));
  // Messages can contain job names, and plain text keeps markup characters in them from being
  // rendered.
  local_error_label->setTextFormat(Qt::PlainText);
  local_error_label->setWordWrap(true);
  // The label's width hint is ignored, so a long message wraps within the panel instead of pushing
  // it wider.
  local_error_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  error_layout->addWidget(local_error_label, 1);
  root->insertWidget(1, local_error_row);

  list_widget = new AudioFileJobsList();
  list_widget->setObjectName(QStringLiteral("AudioFileJobsList"));
  list_widget->setProperty("listSurface", true);
  list_widget->setSelectionMode(QAbstractItemView::SingleSelection);
  list_widget->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_widget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_widget->setViewportMargins(0, 0, JOBS_SCROLLBAR_SHIFT, 0);
  list_scroll_fade = new ScrollEdgeFadeController(list_widget, QStringLiteral("surface_page_alt"));
  connect(list_widget, &QListWidget::currentItemChanged, this, &AudioFileJobsPanelWidget::_on_current_item_changed);
  connect(list_widget, &AudioFileJobsList::filesDropped, this, &AudioFileJobsPanelWidget::filesDropped);
  connect(list_widget, &AudioFileJobsList::removeRequested, this, &AudioFileJobsPanelWidget::jobRemoveRequested);
  connect(list_widget, &AudioFileJobsList::actionRequested, this, &AudioFileJobsPanelWidget::jobActionRequested);
  connect(list_widget, &AudioFileJobsList::optionRequested, this, &AudioFileJobsPanelWidget::jobOptionRequested);
  connect(list_widget, &AudioFileJobsList::externalDropActiveChanged, this,
          &AudioFileJobsPanelWidget::externalDropActiveChanged);
  root->addWidget(list_widget, 1);

  setAcceptDrops(true);
  list_widget->set_file_drops_enabled(true);
  retranslate();
}

QString AudioFileJobsPanelWidget::_translate_key(const QString& key) const {
  // Without a translator the key itself comes back, which _status_text treats as a missing
  // translation.
  return _translate ? _translate(key) : key;
}

void AudioFileJobsPanelWidget::retranslate() { _refresh_title(); }

void AudioFileJobsPanelWidget::_refresh_title() {
  title_label->setText(_translate_key(QStringLiteral("audio_file_drop_title")));
  title_label->style()->unpolish(title_label);
  title_label->style()->polish(title_label);
  title_label->setMinimumWidth(0);
}

// A missing status counts as queued. For "queued" the key is "audio_file_job_status_queued"; if
// the translation is empty or just the key again, the raw status word is shown.
QString AudioFileJobsPanelWidget::_status_text(const Json& job) const {
  QString status = text_value(member(job, "status"));
  if (status.isEmpty()) status = QStringLiteral("queued");
  const QString key = QStringLiteral("audio_file_job_status_") + status;
  const QString text = _translate_key(key);
  return !text.isEmpty() && text != key ? text : status;
}

Json AudioFileJobsPanelWidget::_display_job(const Json& job) const {
  Json display = job.is_object() ? job : Json::object();
  display["_ui_status_text"] = _status_text(display);
  display["_ui_eta_prefix"] = _translate_key(QStringLiteral("audio_file_jobs_eta"));
  QString format = text_value(member(display, "export_format"));
  if (format.isEmpty()) format = QStringLiteral("txt");
  format = format.trimmed().toLower();
  // A format of " SRT " is looked up as "srt"; one without a label, say "tsv", is shown as "TSV".
  display["_ui_export_text"] = _format_labels.value(format, format.toUpper());
  return display;
}

QString AudioFileJobsPanelWidget::_job_tooltip(const Json& job) {
  QString tooltip = text_value(member(job, "source_name"));
  if (tooltip.isEmpty()) tooltip = text_value(member(job, "source_value"));
  return tooltip.trimmed();
}

// The row comes from the list and the name from _jobs. If either is missing, or the message is
// blank, the text goes to set_local_error without a name. Otherwise a template such as "{name}:
// {message}" becomes "%1: %2" before both values are filled in.
void AudioFileJobsPanelWidget::set_job_error(const QString& job_id, const QString& message) {
  const int row = list_widget->_row_for_job_id(job_id);
  QString name;
  for (const Json& job : _jobs)
    if (text_value(member(job, "id")) == job_id) {
      name = _job_tooltip(job);
      break;
    }
  if (row < 0 || name.isEmpty() || message.trimmed().isEmpty()) {
    set_local_error(message);
    return;
  }
  // One pass, so a brace in the message or the name is never read as a placeholder.
  set_local_error(_translate_key(QStringLiteral("audio_file_job_message"))
                      .replace(QStringLiteral("{name}"), QStringLiteral("%1"))
                      .replace(QStringLiteral("{message}"), QStringLiteral("%2"))
                      .arg(name, message.trimmed()));
  // The message row grows first, so the row is placed in the list's final room.
  if (layout()) layout()->activate();
  list_widget->scrollToItem(list_widget->item(row), QAbstractItemView::EnsureVisible);
}

void AudioFileJobsPanelWidget::set_local_error(const QString& message) {
  const QString text = message.trimmed();
  // A repeated message returns before the timer is touched, so it does not extend the time left.
  if (text == local_error_label->text()) return;
  local_error_label->setText(text);
  local_error_label->setToolTip(text);
  local_error_label->update();
  if (text.isEmpty()) {
    _local_error_timer->stop();
  } else {
    // Starting a running timer restarts it, so a different message gets the full display time.
    _local_error_timer->start();
  }
}

void AudioFileJobsPanelWidget::set_allowed_extensions(const QStringList& extensions) {
  _allowed_extensions.clear();
  for (const QString& extension : extensions) _allowed_extensions << extension.toLower();
  // The list and the panel each handle drops on their own area, so both need the same lowered
  // extensions.
  list_widget->set_allowed_extensions(_allowed_extensions);
}

// Given labels replace the whole map, so a format left out falls back to its upper-case name. Keys
// are normalized the way _display_job normalizes a format. The jobs themselves are unchanged here,
// so only the relabel flag gets the rows past the equality check in _set_jobs.
void AudioFileJobsPanelWidget::set_option_labels(const std::optional<QMap<QString, QString>>& format_labels) {
  if (format_labels) {
    _format_labels.clear();
    for (auto it = format_labels->begin(); it != format_labels->end(); ++it)
      _format_labels.insert(it.key().trimmed().toLower(), it.value().trimmed());
  }
  if (!_jobs.empty()) _set_jobs(Json(_jobs), true);
}

void AudioFileJobsPanelWidget::set_jobs(const Json& jobs) { _set_jobs(jobs, false); }

void AudioFileJobsPanelWidget::_set_jobs(const Json& jobs, bool relabel) {
  const QString selected = _selected_job_id;
  Json normalized = Json::array();
  if (jobs.is_array())
    for (const Json& job : jobs) normalized.push_back(job.is_object() ? job : Json::object());

  // Ids must match row by row: going from a, b to b, a counts as different and rebuilds the list.
  bool same_ids = list_widget->count() == static_cast<int>(normalized.size());
  for (int row = 0; same_ids && row < list_widget->count(); ++row)
    same_ids = list_widget->item(row)->data(Qt::UserRole).toString() == text_value(member(normalized[row], "id"));

  if (same_ids) {
    // The old jobs are kept for the comparison below. Both arrays have one entry per row, because
    // _jobs and the items are only ever replaced together.
    const Json previous = std::exchange(_jobs, std::move(normalized));
    for (int row = 0; row < list_widget->count(); ++row) {
      QListWidgetItem* item = list_widget->item(row);
      // A row whose job and labels did not change shows the same (progress
      // and queued marks changed the job too); each item change makes the
      // view redo work, so those rows are left alone.
      if (!relabel && previous[row] == _jobs[row]) continue;
      Json display = _display_job(_jobs[row]);
      // The tooltip must be set first, since the next statement moves the record away.
      item->setToolTip(_job_tooltip(display));
      item->setData(JOB_DATA_ROLE, record_variant(std::move(display)));
    }
    list_widget->viewport()->update();
    _refresh_title();
    return;
  }

  // Read before clear, which empties the list and with it the scroll range.
  const int scroll = list_widget->verticalScrollBar()->value();
  _jobs = std::move(normalized);
  // Clearing and choosing a row would otherwise run _on_current_item_changed, overwriting
  // _selected_job_id and emitting jobSelected in the middle of the rebuild. That is why the id is
  // set by hand further down.
  list_widget->blockSignals(true);
  list_widget->clear();
  QListWidgetItem* chosen = nullptr;
  for (const Json& job : _jobs) {
    auto* item = new QListWidgetItem();
    const QString id = text_value(member(job, "id"));
    Json display = _display_job(job);
    item->setData(Qt::UserRole, id);
    item->setSizeHint(QSize(0, AudioFileJobDelegate::ROW_HEIGHT));
    item->setToolTip(_job_tooltip(display));
    item->setData(JOB_DATA_ROLE, record_variant(std::move(display)));
    list_widget->addItem(item);
    // With duplicate ids the last matching row wins.
    if (id == selected) chosen = item;
  }
  // When the selected job is gone, the first row takes over; an empty list leaves no current item
  // and an empty id.
  if (!chosen && list_widget->count() > 0) chosen = list_widget->item(0);
  list_widget->setCurrentItem(chosen);
  list_widget->blockSignals(false);
  _selected_job_id = chosen ? chosen->data(Qt::UserRole).toString() : QString();
  // Lays the rows out now, so the scroll bar has its new range before the position is restored.
  list_widget->doItemsLayout();
  _restore_scroll_position(scroll);
  // Restores once more when the event loop runs, in case the range has changed by then. With the
  // panel as context object, the call is dropped if the panel is destroyed first.
  QTimer::singleShot(0, this, [this, scroll] { _restore_scroll_position(scroll); });
  _refresh_title();
}

void AudioFileJobsPanelWidget::_restore_scroll_position(int value) {
  QScrollBar* bar = list_widget->verticalScrollBar();
  // A saved position of 500 in a list that now scrolls only to 320 ends at 320.
  bar->setValue(std::max(bar->minimum(), std::min(value, bar->maximum())));
}

void AudioFileJobsPanelWidget::mark_job_queued(const QString& job_id) {
  if (job_id.isEmpty()) return;
  // The mark must go into _jobs too. If only the item changed, a next snapshot equal to the old
  // job would be skipped as unchanged and the row would stay queued.
  for (Json& job : _jobs) {
    if (text_value(member(job, "id")) != job_id) continue;
    mark_queued(job);
    break;
  }
  const int row = list_widget->_row_for_job_id(job_id);
  if (row < 0) return;
  QListWidgetItem* item = list_widget->item(row);
  Json data = item_record(item);
  mark_queued(data);
  // The status text is stored ready-made in the record, so it has to be built again after the
  // status changes.
  data["_ui_status_text"] = _status_text(data);
  item->setToolTip(_job_tooltip(data));
  item->setData(JOB_DATA_ROLE, record_variant(std::move(data)));
  list_widget->viewport()->update(list_widget->visualItemRect(item));
}

// Updates the first job with this id and its row, and returns false when the id is empty or no row
// carries it. The stage is normalized first, so " Transcribe " still sets the status
// "transcribing".
bool AudioFileJobsPanelWidget::update_job_progress(const QString& job_id, const QString& stage, int progress,
                                                   std::optional<double> eta_seconds) {
  const QString stage_key = stage.trimmed().toLower();
  if (job_id.isEmpty()) return false;
  const QString status = stage_status(stage_key);
  // Completion shows only through a snapshot.
  const int value = std::max(0, std::min(99, progress));
  const Json eta = eta_json(eta_seconds);
  const Json* matched = nullptr;
  for (Json& job : _jobs) {
    if (text_value(member(job, "id")) != job_id) continue;
    apply_progress(job, stage_key, status, value, eta);
    matched = &job;
    break;
  }
  const int row = list_widget->_row_for_job_id(job_id);
  if (row < 0) return false;
  QListWidgetItem* item = list_widget->item(row);
  Json data = item_record(item);
  // An item without a record starts from the job just updated. Applying the same progress to it
  // again changes nothing.
  if (data.empty() && matched) data = *matched;
  apply_progress(data, stage_key, status, value, eta);
  data["_ui_status_text"] = _status_text(data);
  item->setData(JOB_DATA_ROLE, record_variant(std::move(data)));
  list_widget->viewport()->update(list_widget->visualItemRect(item));
  return true;
}

// Making another row current also emits jobSelected through _on_current_item_changed; if the row
// is already current, it is only scrolled into view.
void AudioFileJobsPanelWidget::focus_job(const QString& job_id) {
  const int row = list_widget->_row_for_job_id(job_id);
  if (row < 0) return;
  QListWidgetItem* item = list_widget->item(row);
  list_widget->setCurrentItem(item);
  list_widget->scrollToItem(item);
}

void AudioFileJobsPanelWidget::_on_current_item_changed(QListWidgetItem* current, QListWidgetItem*) {
  _selected_job_id = current ? current->data(Qt::UserRole).toString() : QString();
  // Losing the current item, or reaching one with an empty id, clears the stored selection without
  // a signal.
  if (!_selected_job_id.isEmpty()) emit jobSelected(_selected_job_id);
}

// Serves both enter and move, so externalDropActiveChanged is emitted on each move even when the
// answer stays the same. Receivers must cope with repeats.
void AudioFileJobsPanelWidget::_drag_over(QDropEvent* event) {
  const bool acceptable = !_local_files_from_drop_event(event, _allowed_extensions, false).isEmpty();
  emit externalDropActiveChanged(acceptable);
  audio_file_jobs_widget::answer_drag(event, acceptable);
}

void AudioFileJobsPanelWidget::dragEnterEvent(QDragEnterEvent* event) { _drag_over(event); }

void AudioFileJobsPanelWidget::dragMoveEvent(QDragMoveEvent* event) { _drag_over(event); }

void AudioFileJobsPanelWidget::dragLeaveEvent(QDragLeaveEvent* event) {
  emit externalDropActiveChanged(false);
  QWidget::dragLeaveEvent(event);
}

void AudioFileJobsPanelWidget::dropEvent(QDropEvent* event) {
  // A drop ends the drag without a leave event, so the active state has to be cleared here as
  // well, whether or not a file is accepted.
  emit externalDropActiveChanged(false);
  const QStringList files = _local_files_from_drop_event(event, _allowed_extensions);
  if (!files.isEmpty()) emit filesDropped(files);
  audio_file_jobs_widget::answer_drag(event, !files.isEmpty());
}

}  // namespace pv
