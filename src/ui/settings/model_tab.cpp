/*
 * Builds the model page: three source cards, a details stack below them and a stack of three model
 * lists. Browsing a source changes just what is shown, while selecting one also calls
 * apply_model_source, and the cards are then set from the stored setting. Progress and outcomes of
 * long operations live in a shared ModelOperationState that timers drain, so a rebuilt page can
 * pick up an operation that still runs. The constructor builds the widgets and fill() loads them
 * once, at once or later. Parts of pages not yet opened are held outside the page and put in when
 * it is first browsed.
 */
#include "ui/settings/model_tab.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QVBoxLayout>
#include <chrono>
#include <thread>
#include <utility>

#include "core/config/settings.h"
#include "core/settings/settings_access.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"
#include "ui/lists/media_action_button.h"
#include "ui/lists/transcription_model_list.h"

namespace pv {

using settings_rows::repolish;
namespace metrics = setup_card_metrics;

namespace {

constexpr double COMBO_POINT_SIZE = 10.5;
// The height of the details stack without the reason line; _sync_model_details_height() adds the
// room for that line.
constexpr int DETAILS_HEIGHT = 84;

// Maps a source to its page in model_details_stack. The numbers must match the order in which
// _build_model_page() adds the pages, which is not the order of the cards in the row. A source
// that is not listed here is browsed as "local".
const std::map<QString, int>& SOURCE_DETAILS_INDEX() {
  static const std::map<QString, int> index{
      {QStringLiteral("local"), 0}, {QStringLiteral("cloud"), 1}, {QStringLiteral("byok_openai"), 2}};
  return index;
}

// The card the tab uses when the window gives none: a frame with a check
// box that selects and a body that browses.
class PlainSourceCard : public QFrame {
 public:
  PlainSourceCard(const QString& mode, const QString& title, std::function<void(const QString&)> browsed)
      : mode(mode), _browsed(std::move(browsed)) {
    setObjectName(QStringLiteral("TranscriptionModeOption"));
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedHeight(52);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    radio = new QCheckBox(title.toUpper());
    layout->addWidget(radio);
  }
  QString mode;
  QCheckBox* radio;

 protected:
  // A left press on the card's body browses the source. A press on the check box is taken by the
  // box itself and does not arrive here, which keeps browsing and selecting apart.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
    event->accept();
    _browsed(mode);
  }

 private:
  std::function<void(const QString&)> _browsed;
};

// Wraps the plain card in the callbacks that the tab uses, so the tab need not know which kind of
// card it has. The two parameters without a name, the icon and the stylesheet, are not used by
// this card.
SourceCard plain_source_card(const QString& mode, const QString& title, const QString&, const QString&,
                             std::function<void(const QString&)> selected,
                             std::function<void(const QString&)> browsed) {
  auto* card = new PlainSourceCard(mode, title, std::move(browsed));
  // clicked() comes from the user and not from setChecked(), so set_selected() below can set the
  // box without selecting the source again.
  QObject::connect(card->radio, &QCheckBox::clicked, card, [card, selected] { selected(card->mode); });
  SourceCard out;
  out.widget = card;
  out.mode = mode;
  out.set_selected = [card](bool on) {
    card->radio->setChecked(on);
    // The stylesheet can match on this property, but Qt does not apply style rules again when a
    // property changes. The repolish makes the new look appear.
    card->setProperty("selected", on);
    repolish(card);
  };
  out.checked = [card] { return card->radio->isChecked(); };
  return out;
}

ComputeSelector plain_compute_selector(const settings_rows::Translate& t, const QString&,
                                       std::function<void(const QString&)> mode_selected,
                                       std::function<void(int)> previewed, std::function<void()> changed) {
  ComputeSelector s;
  auto* panel = new QFrame;
  panel->setObjectName(QStringLiteral("LocalComputePanel"));
  auto* layout = new QHBoxLayout(panel);
  s.panel = panel;
  s.cpu_panel = new QFrame;
  s.gpu_panel = new QFrame;
  auto* cpu_layout = new QHBoxLayout(s.cpu_panel);
  auto* gpu_layout = new QHBoxLayout(s.gpu_panel);
  s.cpu_check = new QCheckBox(t ? t(QStringLiteral("local_compute_cpu")) : QStringLiteral("CPU"));
  s.cpu_threads_slider = new QSlider(Qt::Horizontal);
  // Without tracking, valueChanged is held back until a drag ends. During the drag sliderMoved
  // below gives the preview.
  s.cpu_threads_slider->setTracking(false);
  s.cpu_threads_label = new QLabel;
  s.gpu_check = new QCheckBox;
  s.gpu_status_label = new QLabel;
  cpu_layout->addWidget(s.cpu_check);
  cpu_layout->addWidget(s.cpu_threads_slider, 1);
  cpu_layout->addWidget(s.cpu_threads_label);
  gpu_layout->addWidget(s.gpu_check);
  gpu_layout->addWidget(s.gpu_status_label, 1);
  layout->addWidget(s.cpu_panel, 1);
  layout->addWidget(s.gpu_panel, 1);
  QObject::connect(s.cpu_check, &QCheckBox::clicked, panel, [mode_selected] { mode_selected(QStringLiteral("cpu")); });
  QObject::connect(s.gpu_check, &QCheckBox::clicked, panel, [mode_selected] { mode_selected(QStringLiteral("gpu")); });
  QObject::connect(s.cpu_threads_slider, &QSlider::valueChanged, panel, previewed);
  QObject::connect(s.cpu_threads_slider, &QSlider::sliderMoved, panel, previewed);
  // The choice is reported when the handle is let go, so a drag over many values previews each of
  // them but calls changed once.
  QObject::connect(s.cpu_threads_slider, &QSlider::sliderReleased, panel, changed);
  return s;
}

}  // namespace

// Fills the gaps in the arguments first, so the code below can call the card factory, the compute
// factory and the clock without testing them. The timers come next and the page last.
ModelTab::ModelTab(QWidget* host, ModelTabArgs args) : QObject(host), _host(host), _args(std::move(args)) {
  // Given by the window, the state is shared with earlier pages and with workers that still run. A
  // tab created without one gets an empty state of its own.
  if (!_args.operations) _args.operations = std::make_shared<ModelOperationState>();
  if (!_args.make_source_card) _args.make_source_card = plain_source_card;
  if (!_args.make_compute_selector) _args.make_compute_selector = plain_compute_selector;
  if (!_args.monotonic_seconds)
    _args.monotonic_seconds = [] {
      // The steady clock does not jump when the system time is changed, so differences between two
      // readings stay usable as durations.
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  if (!_args.sleep)
    _args.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  // This timer repeats until it is stopped, while the two below fire once per start and have to be
  // started again for another look.
  _qwen_progress_timer = new QTimer(this);
  _qwen_progress_timer->setInterval(DRAIN_INTERVAL_MS);
  connect(_qwen_progress_timer, &QTimer::timeout, this, &ModelTab::_drain_qwen_progress);
  _qwen_migration_timer = new QTimer(this);
  _qwen_migration_timer->setSingleShot(true);
  _qwen_migration_timer->setInterval(MIGRATION_POLL_MS);
  connect(_qwen_migration_timer, &QTimer::timeout, this, &ModelTab::_refresh_qwen_model_list);
  _qwen_runtime_timer = new QTimer(this);
  _qwen_runtime_timer->setSingleShot(true);
  _qwen_runtime_timer->setInterval(RUNTIME_POLL_MS);
  connect(_qwen_runtime_timer, &QTimer::timeout, this, [this] {
    // A hidden page is refreshed when it is shown again; a shown one whose
    // recognition list is in front still names the assistant's model.
    if (model_catalog_stack && model_catalog_stack->isVisible())
      _refresh_qwen_model_list();
    else
      _qwen_runtime_timer->start();
  });
  _build_model_page();
  // With fill_later the widgets exist but are not loaded, and the owner has to call fill() itself.
  if (!_args.fill_later) fill();
}

double ModelTab::_now() const { return _args.monotonic_seconds(); }

QString ModelTab::_ui_lang() const {
  const QString lang = _args.settings ? _args.settings->settings().ui_lang : QString();
  return lang.isEmpty() ? QStringLiteral("en") : lang;
}

// The pointers lead to members of this tab, so changes made through them reach the real cards. A
// card's widget is null until _build_model_page() has run.
std::vector<SourceCard*> ModelTab::_cards() { return {&local_mode_card, &live_mode_card, &byok_mode_card}; }

// Runs the work through the window's worker and hands the result on if the tab still exists. The
// check covers deliver alone: the work itself may outlive the tab and must not use it. Without
// run_worker nothing starts and deliver is not called.
void ModelTab::_start_worker(const QString& name, std::function<Json()> work,
                             std::function<void(const Json&)> deliver) {
  if (!_args.run_worker) return;
  QPointer<ModelTab> self(this);
  _args.run_worker(name, std::move(work), [self, deliver](const Json& result) {
    if (self && deliver) deliver(result);
  });
}

// Downloads, deletions and assistant operations are read from the shared state, so one started by
// an earlier page counts too. The activation and the key check belong to this tab.
bool ModelTab::has_running_operation() const {
  const ModelOperationState& ops = operations();
  return !ops.download_inflight.isEmpty() || !ops.delete_inflight.isEmpty() || !_model_activation_inflight.isEmpty() ||
         !ops.qwen_operation.isEmpty() || _openai_key_verifying;
}

void ModelTab::_build_model_page() {
  QVBoxLayout* card_layout = settings_rows::create_page_card(
      _host, QStringLiteral("ModelPage"), t(QStringLiteral("model_page_title")), QStringLiteral("model.png"));
  QFont combo_font = _host->font();
  combo_font.setPointSizeF(COMBO_POINT_SIZE);
  // The scroll area joins the page before it is filled: content polished
  // outside the page (a scroll area sizes, and so polishes, what it is
  // given) is polished a second time as it joins, and that was most of the
  // page's first build.
  auto* options_layout = new QVBoxLayout;
  options_layout->setContentsMargins(0, 0, 0, 0);
  options_layout->setSpacing(0);
  QScrollArea* model_scroll = settings_rows::create_tab_scroll_area(
      QStringLiteral("ModelScrollArea"), QStringLiteral("ModelScrollContent"), options_layout, Qt::ScrollBarAlwaysOn);
  card_layout->addWidget(model_scroll, 1);

  QWidget* model_panel = _create_transcription_model_panel(combo_font);
  QWidget* qwen_panel = _create_qwen_model_panel(combo_font);
  QWidget* remote_panel = _create_remote_model_panel(combo_font);
  const QString selection_stylesheet = settings_rows::build_settings_toggle_stylesheet();

  const auto icon = [this](const QString& file) {
    return _args.asset_path ? _args.asset_path({QStringLiteral("models"), file})
                            : theme::assets_dir() + QStringLiteral("/models/") + file;
  };
  const auto selected = [this](const QString& mode) { _on_model_source_selected(mode); };
  const auto browsed = [this](const QString& mode) { _browse_model_source(mode); };
  local_mode_card =
      _args.make_source_card(QStringLiteral("local"), t(QStringLiteral("transcription_mode_local_title")),
                             icon(QStringLiteral("mode_local.png")), selection_stylesheet, selected, browsed);
  live_mode_card =
      _args.make_source_card(QStringLiteral("cloud"), t(QStringLiteral("model_source_cloud_title")),
                             icon(QStringLiteral("mode_cloud.png")), selection_stylesheet, selected, browsed);
  byok_mode_card =
      _args.make_source_card(QStringLiteral("byok_openai"), t(QStringLiteral("model_source_openai_key_title")), icon(QStringLiteral("mode_openai.png")),
                             selection_stylesheet, selected, browsed);
  auto* source_row = new QHBoxLayout;
  source_row->setContentsMargins(0, 0, 0, 0);
  source_row->setSpacing(8);
  // Row order: local, own key, cloud.
  for (SourceCard* c : {&local_mode_card, &byok_mode_card, &live_mode_card}) source_row->addWidget(c->widget, 1);

  // Details pages: local, cloud, own key.
  _create_local_compute_panel(selection_stylesheet);
  struct Detail {
    QWidget* page;
    QVBoxLayout* layout;
    QHBoxLayout* heading;
  };
  std::vector<Detail> details;
  // The order of these headings sets the page numbers: details[0] is local, details[1] cloud and
  // details[2] own key, as SOURCE_DETAILS_INDEX expects.
  for (const QString& heading :
       {t(QStringLiteral("model_local_treatment")), t(QStringLiteral("model_source_cloud_title")),
        t(QStringLiteral("model_source_openai_key_title"))}) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 6, 0, 0);
    layout->setSpacing(8);
    auto* heading_row = new QHBoxLayout;
    auto* title_label = new QLabel(heading);
    title_label->setObjectName(QStringLiteral("ModelSourceHeading"));
    heading_row->addWidget(title_label);
    layout->addLayout(heading_row);
    details.push_back({page, layout, heading_row});
  }
  details[0].layout->addWidget(local_compute.panel);
  // Why a greyed choice cannot be taken, in words under the row.
  local_compute_reason = new QLabel;
  local_compute_reason->setObjectName(QStringLiteral("LocalComputeReason"));
  local_compute_reason->setWordWrap(true);
  local_compute_reason->hide();
  details[0].layout->addWidget(local_compute_reason);
  details[0].heading->addStretch(1);
  local_compute_in_use = new QLabel;
  local_compute_in_use->setObjectName(QStringLiteral("ModelComputeInUse"));
  local_compute_in_use->hide();
  details[0].heading->addWidget(local_compute_in_use);

  details[1].heading->addStretch(1);
  cloud_account_status = new QLabel;
  cloud_account_status->setObjectName(QStringLiteral("ModelCloudStatus"));
  details[1].heading->addWidget(cloud_account_status);
  // A build without the service shows a sentence in place of the account.
  cloud_service_note = new QLabel(t(QStringLiteral("model_cloud_service_none"))
                                      .replace(QStringLiteral("{local}"), t(QStringLiteral("transcription_mode_local_title")))
                                      .replace(QStringLiteral("{key}"), t(QStringLiteral("model_source_openai_key_title"))));
  cloud_service_note->setObjectName(QStringLiteral("ModelCloudServiceNote"));
  cloud_service_note->setWordWrap(true);
  cloud_service_note->hide();
  // The last argument is the place in the page's layout, where 0 is the heading row. The note goes
  // in at 1 and the account panel at 2, and the stretch added later is pushed down behind them.
  _hold_part(details[1].page, cloud_service_note, 1);
  cloud_account_panel = new QWidget;
  auto* account_layout = new QVBoxLayout(cloud_account_panel);
  account_layout->setContentsMargins(0, 0, 0, 0);
  account_layout->setSpacing(8);
  _hold_part(details[1].page, cloud_account_panel, 2);
  auto* credit_row = new QHBoxLayout;
  credit_row->setContentsMargins(0, 0, 0, 0);
  credit_row->addWidget(new QLabel(t(QStringLiteral("model_cloud_credit"))));
  credit_row->addStretch(1);
  cloud_credit_value = new QLabel(QStringLiteral("\u2014"));
  cloud_credit_value->setObjectName(QStringLiteral("ModelCloudCreditValue"));
  credit_row->addWidget(cloud_credit_value);
  account_layout->addLayout(credit_row);
  cloud_quota_bar = new QProgressBar;
  cloud_quota_bar->setObjectName(QStringLiteral("ModelCloudQuotaBar"));
  cloud_quota_bar->setRange(0, 1000);
  cloud_quota_bar->setValue(0);
  cloud_quota_bar->setTextVisible(false);
  cloud_quota_bar->setFixedHeight(8);
  account_layout->addWidget(cloud_quota_bar);
  auto* reset_row = new QHBoxLayout;
  reset_row->setContentsMargins(0, 0, 0, 0);
  auto* reset_label = new QLabel(t(QStringLiteral("model_cloud_next_reset")));
  reset_label->setObjectName(QStringLiteral("ModelCloudResetLabel"));
  reset_row->addWidget(reset_label);
  reset_row->addStretch(1);
  cloud_reset_value = new QLabel(QStringLiteral("\u2014"));
  cloud_reset_value->setObjectName(QStringLiteral("ModelCloudResetValue"));
  reset_row->addWidget(cloud_reset_value);
  account_layout->addLayout(reset_row);

  const AppSettings settings = _args.settings ? _args.settings->settings() : AppSettings{};
  // Starts with the stored key. It is the password echo mode set below that keeps the text from
  // being readable on screen.
  byok_key_input = new QLineEdit(settings.openai_api_key);
  byok_key_input->setObjectName(QStringLiteral("ModelByokKeyInput"));
  byok_key_input->setAccessibleName(t(QStringLiteral("model_byok_api_key")));
  byok_key_input->setEchoMode(QLineEdit::Password);
  byok_key_input->setPlaceholderText(QStringLiteral("sk-..."));
  byok_key_input->setFixedHeight(46);
  // textEdited comes from typing and not from setText(), so code can change the field without
  // running the edit handler.
  connect(byok_key_input, &QLineEdit::textEdited, this, &ModelTab::_on_openai_key_edited);
  connect(byok_key_input, &QLineEdit::returnPressed, this, &ModelTab::_save_openai_key);
  auto* input_panel = new QWidget;
  auto* input_row = new QHBoxLayout(input_panel);
  input_row->setContentsMargins(0, 0, 0, 0);
  input_row->setSpacing(8);
  input_row->addWidget(byok_key_input, 1);
  byok_delete_button =
      new MediaActionButton(nullptr, QStringLiteral("delete"), t(QStringLiteral("model_byok_remove_key")));
  connect(byok_delete_button, &QPushButton::clicked, this, &ModelTab::_remove_openai_key);
  input_row->addWidget(byok_delete_button, 0, Qt::AlignVCenter);
  byok_add_button = new MediaActionButton(nullptr, QStringLiteral("add"), t(QStringLiteral("model_byok_save_key")));
  connect(byok_add_button, &QPushButton::clicked, this, &ModelTab::_save_openai_key);
  input_row->addWidget(byok_add_button, 0, Qt::AlignVCenter);
  _hold_part(details[2].page, input_panel, 1);

  byok_key_message = new QLabel;
  byok_key_message->setObjectName(QStringLiteral("ModelByokKeyMessage"));
  byok_key_message->setWordWrap(true);
  byok_key_message->setContentsMargins(0, 6, 0, 0);
  byok_key_message->hide();

  model_details_stack = new QStackedWidget;
  model_details_stack->setObjectName(QStringLiteral("ModelSourceDetails"));
  model_details_stack->setFixedHeight(DETAILS_HEIGHT);
  for (Detail& d : details) {
    d.layout->addStretch(1);
    model_details_stack->addWidget(d.page);
  }

  auto* catalog_tabs = new QHBoxLayout;
  catalog_tabs->setContentsMargins(0, 0, 0, 0);
  catalog_tabs->setSpacing(8);
  // Each key serves twice, as the name of the catalogue and as the end of its text key:
  // "assistant" gives "model_catalog_assistant".
  for (const QString& key : {QStringLiteral("transcription"), QStringLiteral("assistant")}) {
    auto* button = new ModelCatalogButton(key, t(QStringLiteral("model_catalog_") + key));
    model_catalog_buttons[key] = button;
    connect(button, &ModelCatalogButton::selected, this, &ModelTab::_select_model_catalog);
    catalog_tabs->addWidget(button, 1);
  }
  model_catalog_stack = new QStackedWidget;
  model_catalog_stack->setObjectName(QStringLiteral("ModelCatalogStack"));
  // The order counts: _select_model_catalog() and _sync_model_catalog_height() use 0 for
  // transcription, 1 for the assistant and 2 for the remote list.
  model_catalog_stack->addWidget(model_panel);
  model_catalog_stack->addWidget(qwen_panel);
  model_catalog_stack->addWidget(remote_panel);
  // A row that grows after the catalog was sized (a failure line that
  // wraps) makes its list taller: the stack follows, so nothing is sliced off.
  for (TranscriptionModelList* list : {transcription_model_list, qwen_model_list, remote_model_list})
    if (list) connect(list, &TranscriptionModelList::heightChanged, this, &ModelTab::_sync_model_catalog_height);

  options_layout->addLayout(source_row);
  options_layout->addSpacing(8);
  options_layout->addWidget(model_details_stack);
  // Sits under the details stack and not inside it, because the stack has a fixed height that
  // takes no account of this line.
  options_layout->addWidget(byok_key_message);
  options_layout->addSpacing(8);
  options_layout->addLayout(catalog_tabs);
  options_layout->addSpacing(8);
  options_layout->addWidget(model_catalog_stack);
  options_layout->addStretch(1);
  model_scroll_bar = model_scroll->verticalScrollBar();
  connect(model_scroll_bar, &QScrollBar::rangeChanged, this, &ModelTab::_sync_scrollbar_handle);
  // The signal reports later changes of the range, so the state at the start is set by hand.
  _sync_scrollbar_handle(model_scroll_bar->minimum(), model_scroll_bar->maximum());
  model_scroll_fade = new ScrollEdgeFadeController(model_scroll, QStringLiteral("surface_page"));
}

// Loads the page once; a second call returns at once. The order counts: the viewed source and the
// role are set before _browse_model_source(), which picks the list from them.
void ModelTab::fill() {
  if (std::exchange(_filled, true)) return;
  // The refresh fills the empty list, now in the page: rows made before
  // their list joined it were styled again as it joined.
  _refresh_transcription_model_controls();
  const AppSettings settings = _args.settings ? _args.settings->settings() : AppSettings{};
  _viewed_model_source = settings.model_source;
  _selected_model_role = QStringLiteral("transcription");
  _browse_model_source(_viewed_model_source);
  _refresh_model_source_controls();
  // A page rebuilt while an operation runs picks up its progress and end.
  if (!operations().download_inflight.isEmpty() || !operations().delete_inflight.isEmpty() ||
      !operations().events_empty())
    _model_download_timer->start();
  // Waiting outcomes start the timer too: an operation that ended while no page was there to read
  // it has left its outcome in the queue.
  if (!operations().qwen_operation.isEmpty() || !operations().qwen_outcomes_empty()) _qwen_progress_timer->start();
}

// Marks the scroll bar as empty when there is nothing to scroll, for the stylesheet to match. A
// range of 0 to 0 is empty, 0 to 300 is not.
void ModelTab::_sync_scrollbar_handle(int minimum, int maximum) {
  const bool empty = minimum == maximum;
  const QVariant current = model_scroll_bar->property("empty");
  // Skips the costly repolish when nothing changed. The test for a valid value lets the first call
  // through, as the property does not exist yet.
  if (current.isValid() && current.toBool() == empty) return;
  model_scroll_bar->setProperty("empty", empty);
  repolish(model_scroll_bar);
}

// Keeps a finished part out of its page until _bring_in_held_parts() is called for that page. The
// position is an index in the page's layout, counted with the parts held before it already in
// place.
void ModelTab::_hold_part(QWidget* page, QWidget* part, int position, Qt::Alignment alignment) {
  if (!_held_parts_holder) _held_parts_holder = std::make_unique<QWidget>();
  // A parent that is never shown: a part shown while held stays a child,
  // not a window of its own.
  part->setParent(_held_parts_holder.get());
  _held_parts.push_back({page, part, position, alignment});
}

// Moves the parts held for this page into its layout, in the order they were held. They leave the
// list as they go in, so a later call for the same page finds nothing to do. A page without a box
// layout keeps its parts held.
void ModelTab::_bring_in_held_parts(QWidget* page) {
  if (!page) return;
  auto* layout = qobject_cast<QBoxLayout*>(page->layout());
  if (!layout) return;
  QWidget* before = nullptr;
  for (auto it = _held_parts.begin(); it != _held_parts.end();) {
    if (it->page != page) {
      ++it;
      continue;
    }
    QWidget* part = it->part;
    // isHidden() is also true for a widget that was not shown yet. The attribute tells whether
    // show() or hide() was called on it, so both together mean hidden on purpose. It is read
    // before the move, since a new parent changes the visible state.
    const bool hidden = part->testAttribute(Qt::WA_WState_ExplicitShowHide) && part->isHidden();
    layout->insertWidget(it->position, part, 0, it->alignment);
    // On a page already on screen the part is shown right away. On a hidden page it appears along
    // with the page, and a part hidden on purpose stays hidden in both cases.
    if (!hidden && page->isVisible()) part->show();
    // A part put in late joins the end of the window's tab chain: it goes
    // back after the focusable widget in front of its page.
    if (!before)
      for (QWidget* w = page->previousInFocusChain(); w && w != page->window(); w = w->previousInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && !page->isAncestorOf(w)) {
          before = w;
          break;
        }
    // Collected into a list first because setTabOrder() rewires the very chain that this loop
    // walks.
    std::vector<QWidget*> focusable;
    for (QWidget* w = part; w && (w == part || part->isAncestorOf(w)); w = w->nextInFocusChain())
      if (w->focusPolicy() & Qt::TabFocus) focusable.push_back(w);
    for (QWidget* w : focusable) {
      if (before) QWidget::setTabOrder(before, w);
      // Each widget becomes the anchor of the next: with X in front of the page and A and B in the
      // part, the chain becomes X, A, B. The anchor is kept for the next part, which then follows
      // B.
      before = w;
    }
    it = _held_parts.erase(it);
  }
}

// ---- source cards ----

void ModelTab::_sync_model_details_height() {
  if (!model_details_stack || !local_compute_reason) return;
  // The local details grow by the line under the compute row.
  const bool line = model_details_stack->currentIndex() == SOURCE_DETAILS_INDEX().at(QStringLiteral("local")) &&
                    !local_compute_reason->isHidden();
  // A stack that is not laid out yet can be very narrow, and the wrapped text would then come out
  // far too tall. 240 is the least width used for measuring.
  const int width = std::max(240, model_details_stack->width());
  model_details_stack->setFixedHeight(DETAILS_HEIGHT + (line ? 8 + local_compute_reason->heightForWidth(width) : 0));
}

// Shows a source without choosing it: the settings and the check marks stay as they are. An empty
// or unknown source is shown as "local".
void ModelTab::_browse_model_source(const QString& source) {
  QString selected = source.isEmpty() ? QStringLiteral("local") : source;
  if (!SOURCE_DETAILS_INDEX().contains(selected)) selected = QStringLiteral("local");
  _viewed_model_source = selected;
  for (SourceCard* card : _cards()) {
    if (!card->widget) continue;
    card->widget->setProperty("viewed", card->mode == selected);
    repolish(card->widget);
  }
  if (model_details_stack) {
    const int index = SOURCE_DETAILS_INDEX().at(selected);
    // The held parts go in before the page comes to the front, so it does not appear half empty.
    _bring_in_held_parts(model_details_stack->widget(index));
    model_details_stack->setCurrentIndex(index);
    _sync_model_details_height();
  }
  _sync_openai_key_message();
  // Has to follow the change of _viewed_model_source, which decides between the local lists and
  // the remote one. The role is passed on unchanged, so a user looking at assistant models stays
  // with them when the source changes.
  _select_model_catalog(_selected_model_role);
  _refresh_cloud_details();
  if (selected == QLatin1String("cloud")) _request_cloud_quota();
}

void ModelTab::_on_model_source_selected(const QString& source) {
  _browse_model_source(source);
  if (_args.commands.apply_model_source) _args.commands.apply_model_source(source);
  // The click has already toggled the check box. Setting all the cards from the stored setting
  // corrects that if the source was not accepted, and also when the chosen card was clicked again.
  _refresh_model_source_controls();
}

// The source in the settings, which may differ from _viewed_model_source while the user browses.
// Empty or missing settings read as "local".
QString ModelTab::selected_source() const {
  const QString stored = _args.settings ? _args.settings->settings().model_source : QString();
  return stored.isEmpty() ? QStringLiteral("local") : stored;
}

void ModelTab::_refresh_model_source_controls() {
  // Before the page is built there are no cards, and set_selected would be empty.
  if (!local_mode_card.widget) return;
  const QString source = selected_source();
  for (SourceCard* card : _cards()) card->set_selected(card->mode == source);
  // After the cards: the compute controls read the local card's check box.
  _refresh_local_compute_controls();
  _refresh_openai_key_controls();
  _refresh_cloud_details();
  _request_cloud_quota();
}

// ---- catalogues ----

void ModelTab::_select_model_catalog(const QString& catalog) {
  // Any name other than "assistant" falls back to "transcription", so the role kept below is one
  // of these two.
  const QString selected = catalog == QLatin1String("assistant") ? catalog : QStringLiteral("transcription");
  _selected_model_role = selected;
  for (const auto& [key, button] : model_catalog_buttons) button->set_selected(key == selected);
  if (!model_catalog_stack) return;
  // Local models have a list for each role, while the other sources share the remote list. The
  // role is remembered there too, for the refresh and for a return to the local source.
  if (_viewed_model_source == QLatin1String("local")) {
    if (selected == QLatin1String("transcription")) {
      model_catalog_stack->setCurrentIndex(0);
    } else {
      _bring_in_held_parts(model_catalog_stack->widget(1));
      model_catalog_stack->setCurrentIndex(1);
      _refresh_qwen_model_list();
    }
  } else {
    _bring_in_held_parts(model_catalog_stack->widget(2));
    model_catalog_stack->setCurrentIndex(2);
    _refresh_remote_model_list();
  }
  // Reads the current index of the stack, so it has to come after the page was changed.
  _sync_model_catalog_height();
  _refresh_catalog_button_names();
}

// Sizes the stack to the list in front. Left to itself, a stacked widget asks for the room of its
// largest page, and a short list would have a gap below it.
void ModelTab::_sync_model_catalog_height() {
  if (!model_catalog_stack) return;
  const int index = model_catalog_stack->currentIndex();
  TranscriptionModelList* lists[] = {transcription_model_list, qwen_model_list, remote_model_list};
  if (index < 0 || index > 2 || !lists[index]) return;
  int height = lists[index]->height();
  const auto room_for = [this](const QWidget* shown) {
    if (!shown || shown->isHidden()) return 0;
    // heightForWidth() answers -1 for a widget whose height does not depend on its width, and the
    // size hint is used then. The 10 added below is the gap to the list: a note 30 high beside a
    // list of 300 gives 340.
    const int wrapped = shown->heightForWidth(model_catalog_stack->width());
    return (wrapped >= 0 ? wrapped : shown->sizeHint().height()) + 10;
  };
  if (index == 1) height += room_for(qwen_runtime_notice);
  // The offer above the transcription list and the folder note below it
  // take no room from the list's rows.
  if (index == 0) height += room_for(transcription_model_offer) + room_for(transcription_model_folder_note);
  model_catalog_stack->setFixedHeight(height);
}

}  // namespace pv
