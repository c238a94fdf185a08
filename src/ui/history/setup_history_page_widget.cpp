#include "ui/history/setup_history_page_widget.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaEnum>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/common/loose_value.h"
#include "core/diagnostics/diag_trace.h"
#include "core/history/history_errors.h"
#include "core/history/history_export.h"
#include "core/history/history_media.h"
#include "core/history/history_service.h"
#include "core/history/history_text.h"
#include "ui/audio_file/audio_file_jobs_widget.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"
#include "ui/history/history_list_model.h"
#include "ui/history/history_text_export.h"
#include "ui/history/history_transcript.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"

namespace pv {

using namespace history_list;
using namespace history_page;
using settings::HISTORY_PLAYBACK_RATES;
using settings::normalize_history_playback_rate;

namespace history_page {

const QStringList& HISTORY_RETENTION_VALUE_KEYS() {
  static const QStringList keys = {
      QStringLiteral("history_retention_unlimited"), QStringLiteral("history_retention_24_hours"),
      QStringLiteral("history_retention_7_days"),    QStringLiteral("history_retention_30_days"),
      QStringLiteral("history_retention_90_days"),   QStringLiteral("history_retention_disabled")};
  return keys;
}

}  // namespace history_page

namespace {

class HistoryServiceCalls : public HistoryPageService {
 public:
  explicit HistoryServiceCalls(HistoryService* service) : _service(service) {}
  Json list(const QString& query) override { return _service->list(query); }
  Json get(const QString& item_id) override { return _service->get(item_id); }
  bool delete_item(const QString& item_id) override { return _service->delete_item(item_id); }
  QString audio_path(const QString& item_id) override { return _service->audio_path(item_id); }

 private:
  HistoryService* _service;
};

const QStringList& audio_formats() { return history_export::HISTORY_AUDIO_EXPORT_FORMATS(); }

bool is_export_format(const QString& format) {
  return history_text_export::HISTORY_TEXT_EXPORT_FORMATS().contains(format) || audio_formats().contains(format);
}

QString normalized_format(const QString& value) {
  const QString format = value.trimmed().toLower();
  return format.isEmpty() ? QStringLiteral("txt") : format;
}

Json record_of(const QModelIndex& index) {
  const QVariant value = index.data(HISTORY_RECORD_ROLE);
  return value.canConvert<Json>() ? value.value<Json>() : Json::object();
}

bool empty_record(const Json& record) { return !record.is_object() || record.empty(); }

const Json& no_record() {
  static const Json none = Json::object();
  return none;
}

}  // namespace

std::shared_ptr<HistoryPageService> history_page_service(HistoryService* service) {
  if (!service) return nullptr;
  return std::make_shared<HistoryServiceCalls>(service);
}

// One running export: its cancel flag and whether its work has ended, so
// shutdown can wait for it against one deadline.
struct SetupHistoryPageWidget::ExportJob {
  std::atomic<bool> cancel{false};
  std::mutex lock;  // guards done
  std::condition_variable done_changed;
  bool done = false;
};

SetupHistoryPageWidget::SetupHistoryPageWidget(SetupHistoryPageOptions options, QWidget* parent)
    : QWidget(parent), _options(std::move(options)) {
  _build_page();
}

SetupHistoryPageWidget::~SetupHistoryPageWidget() {
  // The player reads the file object: it lets go of it before the file goes.
  if (history_media_player) {
    history_media_player->stop();
    history_media_player->clear_source();
    delete history_media_player;
    history_media_player = nullptr;
  }
  _history_audio_file.close();
}

QString SetupHistoryPageWidget::t(const QString& key) const {
  return _options.translate ? _options.translate(key) : key;
}

QString SetupHistoryPageWidget::_export_format_label(const QString& format) const {
  return audio_file_jobs_widget::export_format_label(format, [this](const QString& key) { return t(key); });
}

int SetupHistoryPageWidget::_localized_text_width(QWidget* widget, const QStringList& texts,
                                                  const std::optional<QFont>& font) {
  QStringList values = texts;
  if (values.isEmpty()) values << QString();
  widget->ensurePolished();
  const QFontMetrics metrics(font ? *font : widget->font());
  int widest = 0;
  if (std::abs(metrics.horizontalAdvance(QStringLiteral("iiii")) - metrics.horizontalAdvance(QStringLiteral("MMMM"))) <=
      1) {
    for (const QString& value : values) widest = std::max(widest, static_cast<int>(value.size()));
    return widest * HISTORY_FALLBACK_GLYPH_WIDTH;
  }
  for (const QString& value : values) widest = std::max(widest, metrics.horizontalAdvance(value));
  return widest;
}

void SetupHistoryPageWidget::_build_page() {
  const AppSettings settings = _options.settings ? _options.settings() : AppSettings();
  setObjectName(QStringLiteral("HistoryPage"));
  auto* page_layout = new QVBoxLayout(this);
  page_layout->setContentsMargins(0, 8, 0, 0);
  page_layout->setSpacing(0);

  auto* card = new QWidget;
  card->setObjectName(QStringLiteral("PageCard"));
  card->setAttribute(Qt::WA_StyledBackground, true);
  card->setMaximumHeight(setup_card_metrics::PAGE_CARD_HEIGHT);
  card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* card_layout = new QVBoxLayout(card);
  const auto& margins = setup_card_metrics::PAGE_CARD_MARGINS;
  card_layout->setContentsMargins(margins[0], margins[1], margins[2] - HISTORY_SCROLLBAR_SHIFT, margins[3]);
  card_layout->setSpacing(setup_card_metrics::PAGE_HEADER_CONTENT_GAP);

  auto* header = new PageHeader(t(QStringLiteral("history_page_title")), QStringLiteral("history.png"));
  _build_history_search(card);

  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("HistoryBody"));
  body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* body_layout = new QVBoxLayout(body);
  body_layout->setContentsMargins(0, 0, 0, 0);
  body_layout->setSpacing(0);

  const double rate = normalize_history_playback_rate(settings.history_playback_rate);
  _history_model = new HistoryListModel(this, rate);
  const QMap<QString, QString> tooltips = {
      {QStringLiteral("speed"), t(QStringLiteral("history_playback_speed_label"))},
      {QStringLiteral("play"), t(QStringLiteral("history_audio_play"))},
      {QStringLiteral("pause"), t(QStringLiteral("history_audio_pause"))},
      {QStringLiteral("waveform"), t(QStringLiteral("history_audio_play"))},
      {QStringLiteral("unavailable"), t(QStringLiteral("history_audio_unavailable"))},
      {QStringLiteral("format"), t(QStringLiteral("audio_file_export_format_label"))},
      {QStringLiteral("copy"), t(QStringLiteral("overlay_copy"))},
      {QStringLiteral("download"), t(QStringLiteral("audio_file_download"))},
      {QStringLiteral("delete"), t(QStringLiteral("history_delete"))},
      {QStringLiteral("busy"), t(QStringLiteral("audio_file_job_status_preparing"))}};
  history_list = new HistoryListView(
      tooltips, nullptr, [this](double value) { return _history_playback_rate_text(value); }, _options.clock);
  history_list->set_format_labels([this](const QString& format) { return _export_format_label(format); });
  history_list->setObjectName(QStringLiteral("HistoryList"));
  history_list->setProperty("listSurface", true);
  history_list->setModel(_history_model);
  history_list->setSpacing(0);
  history_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  history_list->setViewportMargins(0, 0, HISTORY_SCROLLBAR_SHIFT, 0);
  history_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  history_list->verticalScrollBar()->setSingleStep(18);
  history_list->setAccessibleName(t(QStringLiteral("history_page_title")));
  QStringList described;
  for (const char* key : {"history_audio_play", "audio_file_export_format_label", "overlay_copy", "audio_file_download",
                          "history_delete"})
    described << t(QString::fromLatin1(key));
  history_list->setAccessibleDescription(described.join(QStringLiteral(" \u00B7 ")));
  history_scroll_fade = new ScrollEdgeFadeController(history_list, QStringLiteral("surface_page"));

  connect(history_list->selectionModel(), &QItemSelectionModel::currentChanged, this,
          &SetupHistoryPageWidget::_on_history_selection_changed);
  connect(history_list, &HistoryListView::playRequested, this, &SetupHistoryPageWidget::_play_history_row);
  connect(history_list, &HistoryListView::seekRequested, this, &SetupHistoryPageWidget::_seek_history_row);
  connect(history_list, &HistoryListView::speedRequested, this,
          &SetupHistoryPageWidget::_show_history_playback_rate_menu);
  connect(history_list, &HistoryListView::formatRequested, this,
          &SetupHistoryPageWidget::_show_history_export_format_menu);
  connect(history_list, &HistoryListView::copyRequested, this, &SetupHistoryPageWidget::_copy_history_row);
  connect(history_list, &HistoryListView::downloadRequested, this, &SetupHistoryPageWidget::_download_history_row);
  connect(history_list, &HistoryListView::deleteRequested, this, &SetupHistoryPageWidget::_delete_history_row);
  body_layout->addWidget(history_list);

  history_empty_panel = new QWidget;
  history_empty_panel->setObjectName(QStringLiteral("HistoryEmptyPanel"));
  auto* empty_layout = new QVBoxLayout(history_empty_panel);
  empty_layout->setContentsMargins(24, 24, 24 + HISTORY_SCROLLBAR_SHIFT, 24);
  empty_layout->setSpacing(6);
  history_empty_title = new QLabel(t(QStringLiteral("history_search_empty_title")));
  history_empty_title->setObjectName(QStringLiteral("HistoryEmptyTitle"));
  history_empty_title->setAlignment(Qt::AlignCenter);
  history_empty_subtitle = new QLabel(t(QStringLiteral("history_search_empty_subtitle")));
  history_empty_subtitle->setObjectName(QStringLiteral("HistoryEmptySubtitle"));
  history_empty_subtitle->setAlignment(Qt::AlignCenter);
  history_empty_plain = new QLabel(t(QStringLiteral("history_empty")));
  history_empty_plain->setObjectName(QStringLiteral("PageSubtitle"));
  history_empty_plain->setAlignment(Qt::AlignCenter);
  if (_options.set_uniform_localized_label_height)
    _options.set_uniform_localized_label_height(history_empty_subtitle, 501,
                                                {QStringLiteral("history_search_empty_subtitle")});
  empty_layout->addStretch(1);
  empty_layout->addWidget(history_empty_title, 0, Qt::AlignHCenter);
  empty_layout->addWidget(history_empty_subtitle, 0, Qt::AlignHCenter);
  empty_layout->addWidget(history_empty_plain, 0, Qt::AlignHCenter);
  empty_layout->addStretch(1);
  body_layout->addWidget(history_empty_panel);
  history_empty_panel->hide();

  history_media_player =
      _options.make_player ? _options.make_player(this) : static_cast<HistoryPlayer*>(new QtHistoryPlayer(this));
  connect(history_media_player, &HistoryPlayer::position_changed, this,
          &SetupHistoryPageWidget::_on_history_player_position_changed);
  connect(history_media_player, &HistoryPlayer::duration_changed, this,
          &SetupHistoryPageWidget::_on_history_player_duration_changed);
  connect(history_media_player, &HistoryPlayer::playback_state_changed, this,
          &SetupHistoryPageWidget::_on_history_playback_state_changed);
  connect(history_media_player, &HistoryPlayer::playback_rate_changed, this,
          [this] { _sync_history_playback_clock(true); });
  connect(history_media_player, &HistoryPlayer::media_status_changed, this,
          [this] { _sync_history_playback_clock(false); });
  connect(history_media_player, &HistoryPlayer::error_occurred, this,
          [this](QMediaPlayer::Error error) { _on_history_player_error(error); });
  history_media_player->set_playback_rate(rate);

  history_editor_panel = new QWidget;
  history_editor_panel->setObjectName(QStringLiteral("HistoryEditorPanel"));
  history_editor_panel->setAttribute(Qt::WA_StyledBackground, true);
  history_editor_panel->setFixedHeight(48);
  auto* editor_layout = new QHBoxLayout(history_editor_panel);
  editor_layout->setContentsMargins(10, 6, 10, 6);
  editor_layout->setSpacing(8);
  history_editor_label = new QLabel;
  history_editor_label->setObjectName(QStringLiteral("HistoryEditorLabel"));
  history_editor_label->setWordWrap(false);
  history_editor_label->setTextFormat(Qt::PlainText);
  history_editor_cancel = new QPushButton(t(QStringLiteral("history_cancel")));
  history_editor_cancel->setObjectName(QStringLiteral("HistorySecondaryButton"));
  history_editor_cancel->setFixedHeight(34);
  connect(history_editor_cancel, &QPushButton::clicked, this, &SetupHistoryPageWidget::_cancel_history_editor);
  editor_layout->addWidget(history_editor_label, 1);
  editor_layout->addWidget(history_editor_cancel);
  history_editor_panel->hide();

  history_retention_combo = new CenteredComboBox;
  history_retention_combo->setObjectName(QStringLiteral("GlossaryCombo"));
  for (const char* name : {"strongText", "settingsHover", "fullTextWidth"})
    history_retention_combo->setProperty(name, true);
  history_retention_combo->setFixedHeight(38);
  history_retention_combo->setAccessibleName(t(QStringLiteral("history_retention_label")));
  const QStringList& keys = HISTORY_RETENTION_VALUE_KEYS();
  const int day_values[] = {0, 1, 7, 30, 90};
  for (int row = 0; row < 5; ++row) history_retention_combo->addItem(t(keys[row]), day_values[row]);
  history_retention_combo->insertSeparator(history_retention_combo->count());
  history_retention_combo->addItem(t(keys[5]), QStringLiteral("disabled"));
  const int found = settings.history_enabled ? history_retention_combo->findData(settings.history_retention_days)
                                             : history_retention_combo->findData(QStringLiteral("disabled"));
  history_retention_combo->setCurrentIndex(found >= 0 ? found : 0);
  connect(history_retention_combo, &QComboBox::currentIndexChanged, this, [this] { _save_history_settings_auto(); });
  QStringList labels;
  for (const QString& key : keys)
    labels << (_options.localized_values ? _options.localized_values(key) : QStringList{t(key)});
  QFont measure_font(history_retention_combo->font());
  measure_font.setPixelSize(13);
  measure_font.setBold(true);
  history_retention_combo->setFixedWidth(
      std::max(HISTORY_RETENTION_FIELD_MIN_WIDTH,
               _localized_text_width(history_retention_combo, labels, measure_font) + HISTORY_COMBO_CHROME_WIDTH));

  QWidget* search_panel = history_search_input->parentWidget();
  static_cast<QHBoxLayout*>(search_panel->layout())->addWidget(history_retention_combo, 0);
  card_layout->addWidget(header);
  card_layout->addWidget(search_panel);
  card_layout->addWidget(body, 1);
  auto* editor_row = new QHBoxLayout;
  editor_row->setContentsMargins(0, 0, HISTORY_SCROLLBAR_SHIFT, 0);
  editor_row->addWidget(history_editor_panel);
  card_layout->addLayout(editor_row);
  page_layout->addWidget(card, 1);
  page_layout->addStretch(0);
}

void SetupHistoryPageWidget::_build_history_search(QWidget* card) {
  setStyleSheet(theme::themed_stylesheet(QStringLiteral(
      "QLineEdit#HistorySearchInput { background: @surface_input@; color: @text_input@; "
      "border: 1px solid @border_input@; border-radius: @control_radius@; padding: 0px 11px; font-size: 13px; "
      "selection-background-color: @selection_soft@; selection-color: @text_selection@; }"
      "QLineEdit#HistorySearchInput:focus { border-color: @accent_border_hover@; }")));
  auto* panel = new QWidget(card);
  auto* layout = new QHBoxLayout(panel);
  layout->setContentsMargins(0, 0, HISTORY_SCROLLBAR_SHIFT, 0);
  layout->setSpacing(8);
  history_search_input = new QLineEdit;
  history_search_input->setObjectName(QStringLiteral("HistorySearchInput"));
  history_search_input->setPlaceholderText(t(QStringLiteral("history_search_placeholder")));
  history_search_input->setAccessibleName(t(QStringLiteral("history_search_placeholder")));
  history_search_input->setClearButtonEnabled(true);
  history_search_input->setFixedHeight(38);
  history_search_input->setMinimumWidth(0);
  layout->addWidget(history_search_input, 1);
  _history_search_timer.setSingleShot(true);
  _history_search_timer.setInterval(HISTORY_SEARCH_DEBOUNCE_MS);
  connect(&_history_search_timer, &QTimer::timeout, this, [this] { _refresh_history(); });
  connect(history_search_input, &QLineEdit::textChanged, this, [this] { _history_search_timer.start(); });
  connect(history_search_input, &QLineEdit::returnPressed, this, [this] { _refresh_history(); });
}

// ---- refresh, search and retention ----

void SetupHistoryPageWidget::on_history_updated() {
  _history_dirty = true;
  if (isVisible()) _schedule_history_refresh();
}

void SetupHistoryPageWidget::_schedule_history_refresh() {
  if (!_history_dirty || _history_refresh_scheduled) return;
  _history_refresh_scheduled = true;
  QTimer::singleShot(0, this, [this] { _run_scheduled_history_refresh(); });
}

void SetupHistoryPageWidget::_run_scheduled_history_refresh() {
  _history_refresh_scheduled = false;
  if (_history_dirty && isVisible()) _refresh_history();
}

void SetupHistoryPageWidget::_refresh_history(const QString& preserve_id) {
  if (!history_list) return;
  _history_refresh_scheduled = false;
  _history_search_timer.stop();
  const QString query = history_search_input->text().trimmed();
  history_list->search_query = query;
  const QString selected = preserve_id.isEmpty() ? _history_selected_id : preserve_id;
  if (!_options.history_service) {
    _history_model->set_records(Json::array());
    _show_history_empty_state(QStringLiteral("history_unavailable_title"),
                              QStringLiteral("history_unavailable_subtitle"));
    return;
  }
  Json items;
  try {
    items = _options.history_service->list(query);
  } catch (const std::exception&) {
    _history_model->set_records(Json::array());
    _show_history_empty_state(QStringLiteral("history_error_title"), QStringLiteral("history_error_subtitle"));
    return;
  }
  _history_dirty = false;
  _history_speech_cache.clear();
  ++_history_speech_generation;
  _history_model->set_records(items);
  history_list->viewport()->update();
  if (!_history_player_item_id.isEmpty()) {
    const QModelIndex loaded = _history_model->index_for_id(_history_player_item_id);
    if (!loaded.isValid() || !loaded.data(HISTORY_AUDIO_ENABLED_ROLE).toBool()) _release_history_audio_source();
  }
  if (_history_model->rowCount() == 0) {
    if (!query.isEmpty())
      _show_history_empty_state(QStringLiteral("history_search_empty_title"),
                                QStringLiteral("history_search_empty_subtitle"));
    else
      _show_history_empty_state({}, {});
    return;
  }
  history_empty_panel->hide();
  history_list->show();
  QModelIndex target = _history_model->index_for_id(selected);
  if (!target.isValid()) target = _history_model->index(0, 0);
  if (history_list->currentIndex() == target)
    _on_history_selection_changed(target, QModelIndex());
  else
    history_list->setCurrentIndex(target);
  history_scroll_fade->refresh();
  QTimer::singleShot(0, this, [this] { history_scroll_fade->refresh(); });
}

void SetupHistoryPageWidget::_show_history_empty_state(const QString& title_key, const QString& subtitle_key) {
  ++_history_record_ticket;
  _history_selected_id.clear();
  _history_selected_record.reset();
  history_list->set_transcript(std::nullopt);
  const bool plain = title_key.isEmpty();
  history_empty_title->setText(title_key.isEmpty() ? QString() : t(title_key));
  history_empty_subtitle->setText(subtitle_key.isEmpty() ? QString() : t(subtitle_key));
  history_empty_title->setVisible(!plain);
  history_empty_subtitle->setVisible(!plain);
  history_empty_plain->setVisible(plain);
  history_list->hide();
  history_empty_panel->show();
  _release_history_audio_source();
}

void SetupHistoryPageWidget::_save_history_settings_auto() {
  const QVariant data = history_retention_combo->currentData();
  const bool disabled = data.toString() == QLatin1String("disabled");
  const int days = disabled ? 0 : data.toInt();
  if (_options.apply_history_settings) _options.apply_history_settings(!disabled, days);
}

// ---- selection and playback ----

void SetupHistoryPageWidget::_select_history_item(const QString& item_id) {
  const QModelIndex index = _history_model->index_for_id(item_id);
  if (index.isValid()) history_list->setCurrentIndex(index);
}

void SetupHistoryPageWidget::_on_history_selection_changed(const QModelIndex& current, const QModelIndex&) {
  ++_history_record_ticket;
  if (!current.isValid()) {
    _history_selected_id.clear();
    _history_selected_record.reset();
    history_list->set_transcript(std::nullopt);
    _release_history_audio_source();
    return;
  }
  const QString item_id = current.data(Qt::UserRole).toString();
  if (!_history_player_item_id.isEmpty() && _history_player_item_id != item_id) _release_history_audio_source();
  if (_options.run_worker) {
    // Reading and laying out a long record takes far longer than a frame:
    // a worker does both, the card shows the list row until it arrives, and
    // the line is then re-timed on speech by a second worker.
    _history_selected_id = item_id;
    _history_selected_record.reset();
    if (history_list->transcript_item_id() != item_id) history_list->set_transcript(std::nullopt);
    _start_history_record_read(item_id);
    return;
  }
  Json record;
  if (_options.history_service) {
    try {
      record = _options.history_service->get(item_id);
    } catch (const std::exception&) {
      record = Json();
    }
  }
  if (empty_record(record)) {
    _show_history_empty_state(QStringLiteral("history_error_title"), QStringLiteral("history_error_subtitle"));
    return;
  }
  _history_selected_id = item_id;
  _history_selected_record = std::make_shared<const Json>(std::move(record));
  history_list->set_transcript(*_history_selected_record,
                               [this](const QString& id) { return _history_speech_timeline(id); });
}

// The result of one record read, filled on the worker and read on the UI
// thread after the hand-over.
struct SetupHistoryPageWidget::RecordRead {
  std::shared_ptr<const Json> record;  // null when it could not be read
  std::unique_ptr<HistoryTranscriptLine> line;
};

void SetupHistoryPageWidget::_start_history_record_read(const QString& item_id) {
  if (_history_export_shutdown) return;
  auto result = std::make_shared<RecordRead>();
  // A refresh keeps the line already shown for the item; only its record is read again.
  const bool build_line = history_list->transcript_item_id() != item_id;
  auto work = [service = _options.history_service, item_id, build_line, result]() -> QString {
    // A job that throws delivers nothing, which would leave its read pending.
    try {
      if (!service) return {};
      Json record = service->get(item_id);
      if (!empty_record(record)) result->record = std::make_shared<const Json>(std::move(record));
    } catch (...) {
      result->record.reset();
    }
    try {
      if (result->record && build_line) result->line = std::make_unique<HistoryTranscriptLine>(*result->record);
    } catch (...) {
      result->line.reset();  // the card keeps the list row's text
    }
    return {};
  };
  const quint64 ticket = _history_record_ticket;
  ++_history_record_reads;
  _options.run_worker(
      this, QStringLiteral("ParlovanceHistoryRecord-") + item_id.left(8), std::move(work),
      [this, item_id, ticket, result](const QString&) { _on_history_record_read(item_id, ticket, *result); });
}

void SetupHistoryPageWidget::_on_history_record_read(const QString& item_id, quint64 ticket, RecordRead& result) {
  --_history_record_reads;
  if (_history_export_shutdown || ticket != _history_record_ticket || item_id != _history_selected_id) return;
  if (!result.record) {
    _show_history_empty_state(QStringLiteral("history_error_title"), QStringLiteral("history_error_subtitle"));
    return;
  }
  _history_selected_record = std::move(result.record);
  if (history_list->transcript_item_id() == item_id) return;
  history_list->show_transcript(item_id, std::move(result.line));
  _start_history_speech_retime(item_id, _history_selected_record);
}

const Json& SetupHistoryPageWidget::_selected_history_record() {
  if (_history_selected_record || _history_selected_id.isEmpty() || !_options.history_service)
    return _history_selected_record ? *_history_selected_record : no_record();
  Json record;
  try {
    record = _options.history_service->get(_history_selected_id);
  } catch (const std::exception&) {
    record = Json();
  }
  if (empty_record(record)) return no_record();
  _history_selected_record = std::make_shared<const Json>(std::move(record));
  return *_history_selected_record;
}

// The result of one re-time job, filled on the worker and read on the UI
// thread after the hand-over.
struct SetupHistoryPageWidget::SpeechRetime {
  std::shared_ptr<const SpeechTimeline> timeline;
  bool read = false;  // the job read the timeline (else it came from the cache)
  std::unique_ptr<HistoryTranscriptLine> line;
};

namespace {

// Null when there is no service, no recording, or it cannot be read.
std::shared_ptr<const SpeechTimeline> read_speech_timeline(HistoryPageService* service, const QString& item_id) {
  try {
    if (!service) return nullptr;
    const QString path = service->audio_path(item_id);
    if (path.isEmpty()) return nullptr;
    return std::make_shared<const SpeechTimeline>(history_media::history_speech_frames(path));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

const std::shared_ptr<const SpeechTimeline>* SetupHistoryPageWidget::_cached_speech_timeline(
    const QString& item_id) const {
  for (const auto& [cached_id, timeline] : _history_speech_cache)
    if (cached_id == item_id) return &timeline;
  return nullptr;
}

void SetupHistoryPageWidget::_cache_speech_timeline(const QString& item_id,
                                                    std::shared_ptr<const SpeechTimeline> timeline) {
  // Going back to an item is quick while its timeline is kept; the next
  // refresh starts over.
  if (_cached_speech_timeline(item_id)) return;
  if (_history_speech_cache.size() >= HISTORY_SPEECH_CACHE_SIZE)
    _history_speech_cache.erase(_history_speech_cache.begin());
  _history_speech_cache.emplace_back(item_id, std::move(timeline));
}

std::optional<SpeechTimeline> SetupHistoryPageWidget::_history_speech_timeline(const QString& item_id) {
  if (!_cached_speech_timeline(item_id))
    _cache_speech_timeline(item_id, read_speech_timeline(_options.history_service.get(), item_id));
  const std::shared_ptr<const SpeechTimeline>& timeline = *_cached_speech_timeline(item_id);
  return timeline ? std::optional<SpeechTimeline>(*timeline) : std::nullopt;
}

void SetupHistoryPageWidget::_start_history_speech_retime(const QString& item_id, std::shared_ptr<const Json> record) {
  if (_history_export_shutdown) return;
  auto result = std::make_shared<SpeechRetime>();
  if (const auto* cached = _cached_speech_timeline(item_id)) {
    if (!*cached) return;  // no timeline: the line keeps the record's times
    result->timeline = *cached;
  }
  const quint64 generation = _history_speech_generation;
  for (const auto& [reading_id, asked_in] : _history_speech_reads)
    if (reading_id == item_id && asked_in == generation) return;  // its result re-times the line
  _history_speech_reads.emplace_back(item_id, generation);
  auto work = [service = _options.history_service, item_id, record, result]() -> QString {
    if (!result->timeline) {
      result->timeline = read_speech_timeline(service.get(), item_id);
      result->read = true;
    }
    // A job that throws delivers nothing, which would leave this read pending
    // for the rest of the refresh; keep the record's own times instead.
    try {
      if (result->timeline) result->line = std::make_unique<HistoryTranscriptLine>(*record, result->timeline.get());
    } catch (const std::exception&) {
      result->line.reset();
    }
    return {};
  };
  _options.run_worker(this, QStringLiteral("ParlovanceHistorySpeech-") + item_id.left(8), std::move(work),
                      [this, item_id, generation, result](const QString&) {
                        _on_history_speech_retimed(item_id, generation, *result);
                      });
}

void SetupHistoryPageWidget::_on_history_speech_retimed(const QString& item_id, quint64 generation,
                                                        SpeechRetime& result) {
  std::erase(_history_speech_reads, std::pair{item_id, generation});
  if (_history_export_shutdown) return;
  if (result.read && generation == _history_speech_generation) _cache_speech_timeline(item_id, result.timeline);
  // Dropped unless the item's line is still the one shown.
  if (result.line) history_list->replace_transcript(item_id, std::move(result.line));
}

void SetupHistoryPageWidget::_load_history_audio(const Json& record) {
  const std::optional<double> pending = _history_pending_seek_fraction;
  _release_history_audio_source();
  _history_pending_seek_fraction = pending;
  const QString item_id = record_text(record, "id");
  QString path;
  if (_options.history_service) {
    try {
      path = _options.history_service->audio_path(item_id);
    } catch (const std::exception&) {
      path.clear();
    }
  }
  if (path.isEmpty()) return _set_history_row_player_enabled(item_id, false);
  _history_audio_file.setFileName(path);
  if (!_history_audio_file.open(QIODevice::ReadOnly)) {
    _history_audio_file.setFileName(QString());
    return _set_history_row_player_enabled(item_id, false);
  }
  _history_player_item_id = item_id;
  _history_player_audio_path = path;
  const double seconds = loose_value::float_reading(record.value("duration_seconds", Json())).value_or(0.0);
  _history_player_duration_ms = std::isfinite(seconds) ? std::max<qint64>(0, static_cast<qint64>(seconds * 1000.0)) : 0;
  history_media_player->set_source_device(&_history_audio_file, QUrl::fromLocalFile(path));
  history_media_player->set_playback_rate(_history_model->playback_rate_for_id(item_id));
  _set_history_row_player_enabled(item_id, true);
}

void SetupHistoryPageWidget::_set_history_row_player_enabled(const QString& item_id, bool enabled) {
  if (enabled) {
    _history_model->set_playback_state(item_id, {{QStringLiteral("audio_enabled"), true}});
    return;
  }
  _history_model->set_playback_state(item_id,
                                     {{QStringLiteral("audio_enabled"), false}, {QStringLiteral("playing"), false}});
}

void SetupHistoryPageWidget::_release_history_audio_source() {
  if (!history_media_player) return;
  const QString loaded = _history_player_item_id;
  history_media_player->stop();
  history_media_player->clear_source();
  _history_audio_file.close();
  _history_audio_file.setFileName(QString());
  _history_player_audio_path.clear();
  _history_player_duration_ms = 0;
  _history_player_item_id.clear();
  _history_pending_seek_fraction.reset();
  history_list->sync_playback_clock(QString(), 0, 0, 1.0);
  _history_model->set_playback_state(
      loaded,
      {{QStringLiteral("playing"), false}, {QStringLiteral("progress"), 0.0}, {QStringLiteral("playback_error"), ""}});
  history_list->set_waveform_animation_active(false);
}

void SetupHistoryPageWidget::_play_history_row(const QString& item_id) {
  _select_history_item(item_id);
  if (_history_player_item_id != item_id || _history_player_audio_path.isEmpty())
    _load_history_audio(_selected_history_record());
  if (_history_player_item_id != item_id || _history_player_audio_path.isEmpty()) return;
  if (history_media_player->playback_state() == QMediaPlayer::PlayingState) {
    history_media_player->pause();
    return;
  }
  if (history_media_player->position() >= std::max<qint64>(0, _history_player_duration_ms - 50))
    history_media_player->set_position(0);
  history_media_player->play();
}

void SetupHistoryPageWidget::_seek_history_row(const QString& item_id, double fraction) {
  _select_history_item(item_id);
  fraction = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  _history_model->set_playback_state(item_id, {{QStringLiteral("progress"), fraction}});
  if (_history_player_item_id != item_id || _history_player_audio_path.isEmpty()) {
    _history_pending_seek_fraction = fraction;
    _load_history_audio(_selected_history_record());
  }
  if (_history_player_item_id != item_id || _history_player_audio_path.isEmpty()) return;
  const qint64 length = std::max<qint64>(_history_player_duration_ms, history_media_player->duration());
  if (length <= 0) return;
  history_media_player->set_position(static_cast<qint64>(static_cast<double>(length) * fraction));
  _sync_history_playback_clock(true);
}

void SetupHistoryPageWidget::_on_history_player_duration_changed(qint64 duration_ms) {
  if (duration_ms <= 0) return;
  _history_player_duration_ms = duration_ms;
  if (_history_pending_seek_fraction) {
    const double fraction = *_history_pending_seek_fraction;
    _history_pending_seek_fraction.reset();
    history_media_player->set_position(static_cast<qint64>(static_cast<double>(duration_ms) * fraction));
  }
  _sync_history_playback_clock(true);
}

void SetupHistoryPageWidget::_sync_history_playback_clock(bool reset) {
  history_list->sync_playback_clock(_history_player_item_id, history_media_player->position(),
                                    _history_player_duration_ms, history_media_player->playback_rate(), reset);
  const QMediaPlayer::MediaStatus status = history_media_player->media_status();
  const bool settled = status != QMediaPlayer::NoMedia && status != QMediaPlayer::LoadingMedia &&
                       status != QMediaPlayer::StalledMedia && status != QMediaPlayer::EndOfMedia &&
                       status != QMediaPlayer::InvalidMedia;
  history_list->set_waveform_animation_active(!_history_player_item_id.isEmpty() &&
                                              history_media_player->playback_state() == QMediaPlayer::PlayingState &&
                                              settled);
}

void SetupHistoryPageWidget::_on_history_player_position_changed(qint64 position_ms) {
  _sync_history_playback_clock(false);
  if (history_list->waveform_animation_active()) return;
  const double progress = _history_player_duration_ms > 0
                              ? static_cast<double>(position_ms) / static_cast<double>(_history_player_duration_ms)
                              : 0.0;
  _history_model->set_playback_state(_history_player_item_id, {{QStringLiteral("progress"), progress}});
}

void SetupHistoryPageWidget::_on_history_playback_state_changed(QMediaPlayer::PlaybackState state) {
  const bool playing = state == QMediaPlayer::PlayingState;
  _sync_history_playback_clock(false);
  const double progress = _history_player_duration_ms > 0 ? static_cast<double>(history_media_player->position()) /
                                                                static_cast<double>(_history_player_duration_ms)
                                                          : 0.0;
  _history_model->set_playback_state(_history_player_item_id,
                                     {{QStringLiteral("playing"), playing}, {QStringLiteral("progress"), progress}});
}

void SetupHistoryPageWidget::_on_history_player_error(QMediaPlayer::Error error) {
  if (_history_player_item_id.isEmpty() || _history_player_audio_path.isEmpty()) return;
  const char* name = QMetaEnum::fromType<QMediaPlayer::Error>().valueToKey(error);
  diag_trace::trace_event("history", "playback.failed", Json{{"code", name ? name : "playback_failed"}});
  const QString message = t(QStringLiteral("history_audio_playback_error"));
  _history_model->set_playback_state(
      _history_player_item_id,
      {{QStringLiteral("playing"), false}, {QStringLiteral("playback_error"), message.toStdString()}});
  history_list->set_waveform_animation_active(false);
  _show_history_editor_message(message);
}

void SetupHistoryPageWidget::_set_history_editor_visible(bool visible) { history_editor_panel->setVisible(visible); }

void SetupHistoryPageWidget::_cancel_history_editor() {
  history_editor_label->setToolTip(QString());
  history_editor_cancel->setText(t(QStringLiteral("history_cancel")));
  _set_history_editor_visible(false);
}

void SetupHistoryPageWidget::_show_history_action_error() {
  _show_history_editor_message(t(QStringLiteral("history_action_error")));
}

void SetupHistoryPageWidget::_show_history_editor_message(const QString& message) {
  history_editor_label->setText(message);
  history_editor_label->setToolTip(message);
  history_editor_label->show();
  history_editor_cancel->setText(t(QStringLiteral("history_close")));
  _set_history_editor_visible(true);
}

// ---- playback speed ----

QString SetupHistoryPageWidget::_history_playback_rate_text(double rate) const {
  QString number = QString::number(normalize_history_playback_rate(rate), 'g', 6);
  QString lang = _options.settings ? _options.settings().ui_lang.trimmed().toLower() : QString();
  if (lang.isEmpty()) lang = QStringLiteral("en");
  if (lang != QLatin1String("en")) number.replace(QLatin1Char('.'), QLatin1Char(','));
  return t(QStringLiteral("history_playback_speed_value")).replace(QStringLiteral("{rate}"), number);
}

void SetupHistoryPageWidget::_show_history_playback_rate_menu(const QString& item_id, const QPoint& anchor_global) {
  if (_history_playback_rate_menu && _history_playback_rate_menu->isVisible()) {
    _history_playback_rate_menu->hide();
    return;
  }
  if (!_history_model->index_for_id(item_id).isValid()) return;
  auto* menu = new RoundedMenu(this);
  menu->setObjectName(QStringLiteral("HistoryPlaybackRateMenu"));
  QStringList texts;
  for (const double rate : HISTORY_PLAYBACK_RATES) texts << _history_playback_rate_text(rate);
  menu->setFixedWidth(std::max(HISTORY_PLAYBACK_MENU_MIN_WIDTH,
                               _localized_text_width(menu, texts) + HISTORY_PLAYBACK_MENU_TEXT_PADDING));
  menu->setStyleSheet(menu->styleSheet() +
                      theme::themed_stylesheet(
                          QStringLiteral("QMenu#HistoryPlaybackRateMenu::item {min-width:0px;padding:4px 10px;}")));
  for (std::size_t i = 0; i < HISTORY_PLAYBACK_RATES.size(); ++i) {
    const double rate = normalize_history_playback_rate(HISTORY_PLAYBACK_RATES[i]);
    QAction* action = menu->addAction(texts[static_cast<int>(i)]);
    action->setData(rate);
    connect(action, &QAction::triggered, this,
            [this, item_id, rate] { _set_history_row_playback_rate(item_id, rate); });
  }
  _history_playback_rate_menu = menu;
  connect(menu, &QMenu::aboutToHide, this, [this, menu] {
    if (_history_playback_rate_menu == menu) _history_playback_rate_menu = nullptr;
    menu->deleteLater();
  });
  menu->popup(anchor_global);
}

void SetupHistoryPageWidget::_set_history_row_playback_rate(const QString& item_id, double rate) {
  if (!_history_model->index_for_id(item_id).isValid()) return;
  const double normalized = normalize_history_playback_rate(rate);
  _history_model->set_playback_rate(item_id, normalized);
  _history_model->set_default_playback_rate(normalized);
  if (_options.apply_history_playback_rate) _options.apply_history_playback_rate(normalized);
  if (_history_player_item_id == item_id) history_media_player->set_playback_rate(normalized);
}

// ---- export menu, workers and shutdown ----

void SetupHistoryPageWidget::_show_history_export_format_menu(const QString& item_id, const QPoint& anchor_global) {
  if (_history_export_format_menu && _history_export_format_menu->isVisible()) {
    _history_export_format_menu->hide();
    return;
  }
  auto* menu = new RoundedMenu(this);
  menu->setObjectName(QStringLiteral("HistoryExportFormatMenu"));
  const auto add_entry = [this, menu, &item_id](const QString& format, const QString& label, bool enabled) {
    QAction* action = menu->addAction(label);
    action->setData(format);
    action->setEnabled(enabled);
    connect(action, &QAction::triggered, this,
            [this, item_id, format] { _set_history_row_export_format(item_id, format); });
  };
  for (const QString& format : history_text_export::HISTORY_TEXT_EXPORT_FORMATS())
    add_entry(format, _export_format_label(format), true);
  menu->addSeparator();
  const bool has_recording = _row_flag(item_id, HISTORY_AUDIO_ENABLED_ROLE);
  for (const QString& format : audio_formats()) add_entry(format, _export_format_label(format), has_recording);
  _history_export_format_menu = menu;
  connect(menu, &QMenu::aboutToHide, this, [this, menu] {
    if (_history_export_format_menu == menu) _history_export_format_menu = nullptr;
    menu->deleteLater();
  });
  menu->popup(anchor_global);
}

bool SetupHistoryPageWidget::_row_flag(const QString& item_id, int role) const {
  const QModelIndex index = _history_model->index_for_id(item_id);
  return index.isValid() && index.data(role).toBool();
}

void SetupHistoryPageWidget::_set_history_row_export_format(const QString& item_id, const QString& value) {
  if (!_history_model->index_for_id(item_id).isValid()) return;
  const QString format = normalized_format(value);
  if (!is_export_format(format)) return;
  _history_model->set_export_format(item_id, format);
}

void SetupHistoryPageWidget::_export_history_item(const QString& export_format) {
  if (empty_record(_selected_history_record())) return;
  const QString format = normalized_format(export_format);
  if (!is_export_format(format)) return;
  if (_row_flag(_history_selected_id, HISTORY_EXPORT_BUSY_ROLE)) return;
  const std::shared_ptr<const Json> shared_record = _history_selected_record;
  const Json& record = *shared_record;
  const QString extension = format == QLatin1String("txt_timed") ? QStringLiteral("txt") : format;
  QString title = record_text(record, "title");
  if (title.isEmpty()) title = QStringLiteral("transcription");
  const QString stem = setup_widgets::_split_extension(title).first;
  const bool audio = audio_formats().contains(format);
  const QString filter = audio ? QStringLiteral("%1 (*.%2)").arg(format.toUpper(), format)
                               : t(QStringLiteral("audio_file_export_filter_") + extension);
  setup_widgets::ExportPathRequest request;
  request.title = t(QStringLiteral("audio_file_download_title"));
  request.stem = stem;
  request.extension = QStringLiteral(".") + extension;
  request.name_filter = filter;
  request.fallback_stem = QStringLiteral("transcription");
  request.overwrite_question = t(QStringLiteral("export_overwrite_confirm"));
  const QString destination = setup_widgets::ask_export_path(this, request);
  if (destination.isEmpty()) return;
  const QString item_id = _history_selected_id;
  if (audio) {
    QString source;
    if (_options.history_service) {
      try {
        source = _options.history_service->audio_path(item_id);
      } catch (const std::exception&) {
        source.clear();
      }
    }
    if (source.isEmpty()) return _show_history_action_error();
    _start_history_export_worker(item_id, [source, destination, format](const std::atomic<bool>& cancel) {
      history_export::export_history_audio(source, destination, format, &cancel);
    });
    return;
  }
  const QMap<QString, QString> labels = {
      {QStringLiteral("source"), t(QStringLiteral("docx_export_source"))},
      {QStringLiteral("exported"), t(QStringLiteral("docx_export_date"))},
      {QStringLiteral("transcription"), t(QStringLiteral("docx_export_transcription"))},
      {QStringLiteral("translation"), t(QStringLiteral("docx_export_translation"))}};
  const QString version = _options.generator_version;
  _start_history_export_worker(
      item_id, [shared_record, destination, format, labels, version](const std::atomic<bool>& cancel) {
        history_text_export::_write_history_text_export(
            *shared_record, destination, format, labels, [&cancel] { return cancel.load(); }, version);
      });
}

void SetupHistoryPageWidget::_start_history_export_worker(const QString& item_id,
                                                          std::function<void(const std::atomic<bool>&)> operation) {
  if (_history_export_shutdown || item_id.isEmpty()) return;
  for (const auto& entry : _history_export_threads)
    if (entry.first == item_id) return;
  if (!_options.run_worker) return _show_history_action_error();
  if (!_history_model->set_export_busy(item_id, true)) return;
  history_list->set_export_animation_active(item_id, true);
  auto job = std::make_shared<ExportJob>();
  _history_export_threads.emplace_back(item_id, job);
  const QString name = QStringLiteral("ParlovanceHistoryExport-") + item_id.left(8);
  auto work = [job, operation = std::move(operation)]() -> QString {
    QString code;
    try {
      operation(job->cancel);
    } catch (const HistoryAudioExportCancelled&) {
      code = job->cancel.load() ? QString() : QStringLiteral("history_export_cancelled");
    } catch (const Error& error) {
      code = QString::fromStdString(error.code());
      if (code.isEmpty()) code = QStringLiteral("history_export_failed");
    } catch (const std::exception& error) {
      code = QString::fromUtf8(error.what());
      if (code.isEmpty()) code = QStringLiteral("history_export_failed");
    } catch (...) {
      code = QStringLiteral("history_export_failed");
    }
    {
      std::lock_guard lock(job->lock);
      job->done = true;
    }
    job->done_changed.notify_all();
    return code;
  };
  _options.run_worker(this, name, std::move(work),
                      [this, item_id](const QString& code) { _on_history_audio_export_finished(item_id, code); });
}

void SetupHistoryPageWidget::_on_history_audio_export_finished(const QString& item_id, const QString& error) {
  std::erase_if(_history_export_threads, [&](const auto& entry) { return entry.first == item_id; });
  if (_history_export_shutdown) return;
  _history_model->set_export_busy(item_id, false);
  history_list->set_export_animation_active(item_id, false);
  if (!error.isEmpty()) _show_history_action_error();
}

bool SetupHistoryPageWidget::has_running_operation() const { return !_history_export_threads.empty(); }

void SetupHistoryPageWidget::prepare_shutdown(double timeout) {
  _history_export_shutdown = true;
  for (const auto& entry : _history_export_threads) entry.second->cancel.store(true);
  const double bounded = std::isfinite(timeout) ? std::max(0.0, timeout) : 0.0;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
  for (const auto& entry : _history_export_threads) {
    ExportJob& job = *entry.second;
    std::unique_lock lock(job.lock);
    job.done_changed.wait_until(lock, deadline, [&job] { return job.done; });
  }
  for (const auto& entry : _history_export_threads) {
    _history_model->set_export_busy(entry.first, false);
    history_list->set_export_animation_active(entry.first, false);
  }
  _history_export_threads.clear();
}

// ---- copy, download and delete ----

void SetupHistoryPageWidget::_copy_history_row(const QString& item_id) {
  if (!_options.history_service) return;
  Json record;
  try {
    record = _options.history_service->get(item_id);
  } catch (const std::exception&) {
    return;
  }
  if (empty_record(record)) return;
  const QString recognised = record_text(record, "original_text");
  const QString text = record_text(record, "text");
  QString result = recognised.isEmpty() ? text : recognised;
  const QString query = history::normalize_history_search(history_list->search_query);
  if (!recognised.isEmpty() && !query.isEmpty() && !history_list->shows_timed_transcript(item_id) &&
      !history::normalize_history_search(recognised).contains(query) &&
      history::normalize_history_search(text).contains(query))
    result = text;
  if (result.trimmed().isEmpty()) return;
  QGuiApplication::clipboard()->setText(result);
  history_list->show_copy_feedback(item_id);
}

void SetupHistoryPageWidget::_download_history_row(const QString& item_id) {
  if (!_history_model->index_for_id(item_id).isValid() || _row_flag(item_id, HISTORY_EXPORT_BUSY_ROLE)) return;
  _select_history_item(item_id);
  if (_history_selected_id == item_id) _export_history_item(_history_model->export_format_for_id(item_id));
}

void SetupHistoryPageWidget::_delete_history_row(const QString& item_id) {
  const QString target = item_id;
  if (!_history_model->index_for_id(target).isValid() || _row_flag(target, HISTORY_EXPORT_BUSY_ROLE)) return;
  _select_history_item(target);
  if (_history_selected_id != target || !_options.history_service) return;
  bool deleted = false;
  try {
    _release_history_audio_source();
    deleted = _options.history_service->delete_item(target);
  } catch (const std::exception&) {
    deleted = false;
  }
  if (!deleted) return _show_history_action_error();
  _cancel_history_editor();
  Json remaining = Json::array();
  for (int row = 0; row < _history_model->rowCount(); ++row) {
    const Json record = record_of(_history_model->index(row, 0));
    if (empty_record(record) || record_text(record, "id") == target) continue;
    remaining.push_back(record);
  }
  _history_model->set_records(remaining);
  _history_dirty = true;
  _schedule_history_refresh();
}

}  // namespace pv
