// The history page: its layout, the list's refresh, search and retention.
#include "ui/history/setup_history_page_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "core/history/history_service.h"
#include "ui/audio_file/audio_file_jobs_widget.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/setup_constants.h"
#include "ui/foundations/theme.h"
#include "ui/history/history_list_model.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"

namespace pv {

using namespace history_list;
using namespace history_page;
using settings::normalize_history_playback_rate;

namespace history_page {

// The order is a contract with _build_page: the first five keys pair by index with the day counts
// 0, 1, 7, 30 and 90, and the sixth is the disabled entry. A new period has to be added in both
// places.
const QStringList& HISTORY_RETENTION_VALUE_KEYS() {
  static const QStringList keys = {
      QStringLiteral("history_retention_unlimited"), QStringLiteral("history_retention_24_hours"),
      QStringLiteral("history_retention_7_days"),    QStringLiteral("history_retention_30_days"),
      QStringLiteral("history_retention_90_days"),   QStringLiteral("history_retention_disabled")};
  return keys;
}

}  // namespace history_page

namespace {

// Forwards the page's calls to the history service through the interface, so the page can also be
// given another implementation. The service is not owned and must outlive this object, which may
// be held for longer than the page by a worker started in read_history_ahead.
class HistoryServiceCalls : public HistoryPageService {
 public:
  explicit HistoryServiceCalls(HistoryService* service) : _service(service) {}
  Json list(const QString& query) override { return _service->list(query); }
  Json get(const QString& item_id) override { return _service->get(item_id); }
  bool delete_item(const QString& item_id) override { return _service->delete_item(item_id); }
  QString audio_path(const QString& item_id) override { return _service->audio_path(item_id); }
  bool repairing() override { return _service->repairing(); }

 private:
  HistoryService* _service;
};

}  // namespace

// Without a service the result is null, which _refresh_history shows as an unavailable history.
std::shared_ptr<HistoryPageService> history_page_service(HistoryService* service) {
  if (!service) return nullptr;
  return std::make_shared<HistoryServiceCalls>(service);
}

// Builds the widgets and connects them, but reads no records; the list stays empty until a refresh
// or read_history_ahead fills it.
SetupHistoryPageWidget::SetupHistoryPageWidget(SetupHistoryPageOptions options, QWidget* parent)
    : QWidget(parent), _options(std::move(options)) {
  _build_page();
}

SetupHistoryPageWidget::~SetupHistoryPageWidget() {
  // The player reads the file object: it lets go of it before the file goes.
  if (history_media_player) {
    history_media_player->stop();
    history_media_player->clear_source();
    // Deleted here rather than left to Qt's parent and child cleanup, which runs in the QWidget
    // destructor after this class's members, the audio file among them, are gone. Handlers called
    // by stop and clear_source also still find the page whole.
    delete history_media_player;
    history_media_player = nullptr;
  }
  _history_audio_file.close();
}

// Without a translator the key itself is shown.
QString SetupHistoryPageWidget::t(const QString& key) const {
  return _options.translate ? _options.translate(key) : key;
}

QString SetupHistoryPageWidget::_export_format_label(const QString& format) const {
  return audio_file_jobs_widget::export_format_label(format, [this](const QString& key) { return t(key); });
}

// Returns the width of the widest text in pixels, or 0 for an empty list. The font is the given
// one, or else the widget's own, which is read only after ensurePolished so that a style sheet's
// font is already applied.
int SetupHistoryPageWidget::_localized_text_width(QWidget* widget, const QStringList& texts,
                                                  const std::optional<QFont>& font) {
  QStringList values = texts;
  if (values.isEmpty()) values << QString();
  widget->ensurePolished();
  const QFontMetrics metrics(font ? *font : widget->font());
  int widest = 0;
  // When four narrow and four wide letters measure the same to within a pixel, the metrics say
  // nothing about letter shapes, so the width is estimated from the character count times a fixed
  // glyph width. A fixed-pitch font takes this path too.
  if (std::abs(metrics.horizontalAdvance(QStringLiteral("iiii")) - metrics.horizontalAdvance(QStringLiteral("MMMM"))) <=
      1) {
    for (const QString& value : values) widest = std::max(widest, static_cast<int>(value.size()));
    return widest * HISTORY_FALLBACK_GLYPH_WIDTH;
  }
  for (const QString& value : values) widest = std::max(widest, metrics.horizontalAdvance(value));
  return widest;
}

// The order of the steps matters: the search row exists before the retention box joins it, the
// model before the view's selection is connected, and the list before the player whose signals
// update it. Widgets made without a parent get one when their layout takes them in.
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
  // The card gives up part of its right margin, and the list's viewport, the search row, the
  // notice, the empty panel and the editor row each add the same amount back. The scroll bar can
  // so stand in the margin while the contents keep a common right edge; a new row needs the same
  // shift.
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

  // One normalized rate goes to both the model and the player, so the speed shown and the speed
  // heard start out equal.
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
      {QStringLiteral("busy"), t(QStringLiteral("audio_file_job_status_preparing"))},
      {QStringLiteral("not_typed"), t(QStringLiteral("history_not_typed"))},
      {QStringLiteral("not_typed_no_field"), t(QStringLiteral("history_not_typed_no_field"))},
      {QStringLiteral("not_typed_no_road"), t(QStringLiteral("history_not_typed_no_road"))},
      {QStringLiteral("not_typed_window_closed"), t(QStringLiteral("history_not_typed_window_closed"))},
      {QStringLiteral("not_typed_paste_failed"), t(QStringLiteral("history_not_typed_paste_failed"))}};
  history_list = new HistoryListView(
      tooltips, nullptr, [this](double value) { return _history_playback_rate_text(value); }, _options.clock);
  history_list->set_format_labels([this](const QString& format) { return _export_format_label(format); });
  history_list->setObjectName(QStringLiteral("HistoryList"));
  history_list->setProperty("listSurface", true);
  // The model has to be set before the selection is connected below: setModel gives the view a new
  // selection model, and a connection to the earlier one would stay silent.
  history_list->setModel(_history_model);
  history_list->setSpacing(0);
  history_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  history_list->setViewportMargins(0, 0, HISTORY_SCROLLBAR_SHIFT, 0);
  history_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  history_list->verticalScrollBar()->setSingleStep(18);
  history_list->setAccessibleName(t(QStringLiteral("history_page_title")));
  // Names the actions of a row for assistive tools, in one text joined by middle dots.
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
  history_repair_notice = new QLabel(t(QStringLiteral("history_repairing")));
  history_repair_notice->setObjectName(QStringLiteral("PageSubtitle"));
  history_repair_notice->setWordWrap(true);
  // Its words start where the search field and the rows start.
  history_repair_notice->setContentsMargins(0, 8, HISTORY_SCROLLBAR_SHIFT, 8);
  // Hidden until _show_history_items learns from the service that a repair is running.
  history_repair_notice->hide();
  body_layout->addWidget(history_repair_notice);
  body_layout->addWidget(history_list);

  // The panel shares the body with the list, and only one of the two is shown at a time. It has
  // two looks: a title with a subtitle for searches and errors, or the single plain line for a
  // history without items. _show_history_empty_state switches between them.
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
          [this](HistoryPlayer::Error error) { _on_history_player_error(error); });
  // Set after the signals are connected, so a rate change the player reports already reaches the
  // playback clock.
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
  // Plain text keeps anything that looks like markup from being interpreted as rich text.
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
  // The row's data is what gets saved: a number of days, where 0 stands for no limit, or the
  // string "disabled" for the last entry.
  for (int row = 0; row < 5; ++row) history_retention_combo->addItem(t(keys[row]), day_values[row]);
  // The separator takes up an index of its own: days are rows 0 to 4, the separator is 5 and the
  // disabled entry is 6. Look entries up by their data, not by their place in the list of keys.
  history_retention_combo->insertSeparator(history_retention_combo->count());
  history_retention_combo->addItem(t(keys[5]), QStringLiteral("disabled"));
  const int found = settings.history_enabled ? history_retention_combo->findData(settings.history_retention_days)
                                             : history_retention_combo->findData(QStringLiteral("disabled"));
  // A stored day count that is not on offer, such as 14, is not found and shows as the first
  // entry, unlimited. The stored value stays as it is until the user picks another entry.
  history_retention_combo->setCurrentIndex(found >= 0 ? found : 0);
  // Connected only after the initial index is set; otherwise merely building the page would write
  // the settings back.
  connect(history_retention_combo, &QComboBox::currentIndexChanged, this, [this] { _save_history_settings_auto(); });
  // The box gets a fixed width that fits the longest of all entries, including every variant
  // localized_values supplies, so choosing another entry never resizes it or the search field
  // beside it.
  QStringList labels;
  for (const QString& key : keys)
    labels << (_options.localized_values ? _options.localized_values(key) : QStringList{t(key)});
  // Measured explicitly in bold at 13 pixels instead of in the box's current font, which could
  // come out narrower and cut the text off.
  QFont measure_font(history_retention_combo->font());
  measure_font.setPixelSize(13);
  measure_font.setBold(true);
  history_retention_combo->setFixedWidth(
      std::max(HISTORY_RETENTION_FIELD_MIN_WIDTH,
               _localized_text_width(history_retention_combo, labels, measure_font) + HISTORY_COMBO_CHROME_WIDTH));

  // _build_history_search keeps no pointer to its panel, so it is reached through the search
  // field, which the layout has made its child. The cast relies on that panel having a
  // QHBoxLayout.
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

// Creates the search field in a panel of its own, which _build_page later completes with the
// retention box, and sets up the two timers behind a delayed refresh. The style sheet is set on
// the page itself but its rules match only the search field's object name.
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
  history_search_input->setProperty(setup_constants::TRANSIENT_INPUT, true);
  history_search_input->setPlaceholderText(t(QStringLiteral("history_search_placeholder")));
  history_search_input->setAccessibleName(t(QStringLiteral("history_search_placeholder")));
  history_search_input->setClearButtonEnabled(true);
  history_search_input->setFixedHeight(38);
  history_search_input->setMinimumWidth(0);
  layout->addWidget(history_search_input, 1);
  // Every change of the text restarts this single-shot timer, so several letters typed quickly
  // lead to one search once the typing pauses.
  _history_search_timer.setSingleShot(true);
  _history_search_timer.setInterval(HISTORY_SEARCH_DEBOUNCE_MS);
  connect(&_history_search_timer, &QTimer::timeout, this, [this] { _refresh_history(); });
  // Runs once per start; _show_history_items starts it again as long as the repair goes on. On a
  // hidden page the scheduled refresh does nothing and the chain ends, but the dirty mark remains
  // for a later refresh.
  _history_repair_timer.setSingleShot(true);
  _history_repair_timer.setInterval(HISTORY_REPAIR_REFRESH_MS);
  connect(&_history_repair_timer, &QTimer::timeout, this, [this] {
    _history_dirty = true;
    _schedule_history_refresh();
  });
  connect(history_search_input, &QLineEdit::textChanged, this, [this] { _history_search_timer.start(); });
  // Return searches at once, and _refresh_history stops the waiting timer so that the same search
  // does not run twice.
  connect(history_search_input, &QLineEdit::returnPressed, this, [this] { _refresh_history(); });
}

// ---- refresh, search and retention ----

void SetupHistoryPageWidget::on_history_updated() {
  // The mark asks for a new read, while the counter lets read_history_ahead notice that its list
  // was overtaken. A hidden page only records the change and reads nothing.
  _history_dirty = true;
  ++_history_changes;
  if (isVisible()) _schedule_history_refresh();
}

void SetupHistoryPageWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A list filled while the page was hidden could not prepare the player, because that needs a
  // visible page, so it is tried again here.
  _prepare_player_if_playable();
}

// Prepares the player at most once. The flag is set only after a playable row has been found, so a
// page that has none yet tries again with the next list or the next showing.
void SetupHistoryPageWidget::_prepare_player_if_playable() {
  if (_player_prepare_asked || !isVisible() || !_history_model) return;
  // The player brings the whole media stack (Qt Multimedia, FFmpeg and its
  // codecs' libraries) into the program for good: only for a page that
  // shows something to play.
  bool playable = false;
  for (int row = 0; row < _history_model->rowCount() && !playable; ++row)
    playable = _history_model->index(row).data(HISTORY_AUDIO_ENABLED_ROLE).toBool();
  if (!playable) return;
  _player_prepare_asked = true;
  // Posted events, the page's paint among them, go before a zero timer.
  QTimer::singleShot(0, this, [this] {
    if (history_media_player) history_media_player->prepare();
  });
}

// Several updates arriving before the event loop runs again share one refresh: the first sets the
// flag and the others return here.
void SetupHistoryPageWidget::_schedule_history_refresh() {
  if (!_history_dirty || _history_refresh_scheduled) return;
  _history_refresh_scheduled = true;
  QTimer::singleShot(0, this, [this] { _run_scheduled_history_refresh(); });
}

void SetupHistoryPageWidget::_run_scheduled_history_refresh() {
  // Cleared before the checks, so that a page hidden in the meantime can schedule again later. If
  // a direct refresh has already read the list, the dirty mark is gone and nothing is read twice.
  _history_refresh_scheduled = false;
  if (_history_dirty && isVisible()) _refresh_history();
}

// Reads the list right away, whether or not it is marked dirty. A preserve_id takes the place of
// the current selection as the row to select afterwards; it falls back to the first row when the
// new list does not contain it.
void SetupHistoryPageWidget::_refresh_history(const QString& preserve_id) {
  if (!history_list) return;
  // This read covers whatever was scheduled or still waiting in the search timer, so both are
  // called off.
  _history_refresh_scheduled = false;
  _history_search_timer.stop();
  const QString query = history_search_input->text().trimmed();
  history_list->search_query = query;
  const QString selected = preserve_id.isEmpty() ? _history_selected_id : preserve_id;
  // Without a service the dirty mark is left standing, since nothing has been read.
  if (!_options.history_service) {
    _history_model->set_records(Json::array());
    _show_history_empty_state(QStringLiteral("history_unavailable_title"),
                              QStringLiteral("history_unavailable_subtitle"));
    return;
  }
  // Stays without a value when the service throws, which keeps a failed read apart from a history
  // that is merely empty.
  std::optional<Json> items;
  try {
    items = _options.history_service->list(query);
  } catch (const std::exception&) {
  }
  _show_history_items(items, query, selected);
}

// Reads the unfiltered list through a worker before the page is visited, and only if something has
// changed. Any failure is swallowed and the dirty mark stays, so the next refresh reads again.
void SetupHistoryPageWidget::read_history_ahead() {
  if (!_options.run_worker || !_options.history_service || !_history_dirty || !history_list) return;
  // Shared by both callbacks: the worker's part fills it and the closing part reads it. The
  // worker's part captures only this and the service, not the page, so it touches no widget.
  auto items = std::make_shared<std::optional<Json>>();
  // Compared when the result arrives. If the count was 4 at the start and an update has made it 5,
  // the list may lack that change and is thrown away.
  const quint64 changes = _history_changes;
  _options.run_worker(
      this, QStringLiteral("ParlovanceHistoryAhead"),
      [service = _options.history_service, items] {
        try {
          *items = service->list(QString());
        } catch (...) {
          items->reset();  // the visit reads it again and tells the failure
        }
        return QString();
      },
      [this, items, changes](const QString&) {
        // Read by a visit meanwhile, or out of date, or searched for.
        if (!*items || !_history_dirty || changes != _history_changes ||
            !history_search_input->text().trimmed().isEmpty())
          return;
        _show_history_items(*items, QString(), _history_selected_id);
      });
}

// Shows the outcome of either kind of read: no value means that the read failed. With a value, the
// service must exist, as it is asked about a running repair; both callers have checked that. A
// failed read leaves the dirty mark, so a later refresh tries again.
void SetupHistoryPageWidget::_show_history_items(const std::optional<Json>& items, const QString& query,
                                                 const QString& selected) {
  if (!items) {
    _history_model->set_records(Json::array());
    history_repair_notice->hide();
    _show_history_empty_state(QStringLiteral("history_error_title"), QStringLiteral("history_error_subtitle"));
    return;
  }
  _history_dirty = false;
  // The items of a history being repaired come in as they are found.
  const bool repairing = _options.history_service->repairing();
  history_repair_notice->setVisible(repairing);
  // An active timer is left running, because restarting it with each refresh could keep putting
  // off the next look at the repair.
  if (repairing && !_history_repair_timer.isActive()) _history_repair_timer.start();
  _history_speech_cache.clear();
  ++_history_speech_generation;
  _history_model->set_records(*items);
  history_list->viewport()->update();
  _prepare_player_if_playable();
  // The loaded recording is let go when its item is no longer listed, be it deleted or filtered
  // out by the search, or when it has no playable audio any more. Otherwise it would go on without
  // a row to control it.
  if (!_history_player_item_id.isEmpty()) {
    const QModelIndex loaded = _history_model->index_for_id(_history_player_item_id);
    if (!loaded.isValid() || !loaded.data(HISTORY_AUDIO_ENABLED_ROLE).toBool()) _release_history_audio_source();
  }
  // An empty list means different things: with a query the search found nothing, without one there
  // is no history yet, which gets the plain line.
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
  // Setting the index that is already current emits no signal, so the handler is called directly;
  // without that, the selected record would not be loaded anew after the list has changed.
  if (history_list->currentIndex() == target)
    _on_history_selection_changed(target, QModelIndex());
  else
    history_list->setCurrentIndex(target);
  history_scroll_fade->refresh();
  // Refreshed once more after the pending events, when the view has laid out its new rows and the
  // scroll range is up to date.
  QTimer::singleShot(0, this, [this] { history_scroll_fade->refresh(); });
}

// An empty title key selects the plain line, and other keys fill the title and subtitle. The
// selection is forgotten as well, so when a search without results is cleared, the list starts at
// its first row instead of the one selected before.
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
  // With the list hidden there is no row left to pause or stop the sound, so the recording is let
  // go.
  _release_history_audio_source();
}

// The entry's data tells the cases apart: 30 reads as "30" and is passed on as enabled with 30
// days. Disabled and unlimited both pass 0 days, so the receiver has to go by the flag, and the
// period chosen earlier is not handed over when history is switched off.
void SetupHistoryPageWidget::_save_history_settings_auto() {
  const QVariant data = history_retention_combo->currentData();
  const bool disabled = data.toString() == QLatin1String("disabled");
  const int days = disabled ? 0 : data.toInt();
  if (_options.apply_history_settings) _options.apply_history_settings(!disabled, days);
}

}  // namespace pv
