// Construction of the meetings page and its list: rows rebuilt only when
// what they show changes, the selection, and the view the state calls for.
#include "ui/meetings/setup_meetings_page_widget.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QDateTime>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cmath>
#include <exception>

#include "core/common/loose_value.h"
#include "core/diagnostics/diag_trace.h"
#include "core/media/audio_file_segments.h"
#include "core/meeting/meeting_store.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"
#include "ui/lists/media_action_button.h"
#include "ui/meetings/meeting_charts.h"

namespace pv {

using meetings_page::MEETING_ROW_HEIGHT;
using meetings_page::SCROLLBAR_SHIFT;

namespace {

const QString DOT_SEPARATOR = QStringLiteral(" \u00B7 ");

// Rows are MEETING_ROW_HEIGHT high unless their wrapped meta line needs more
// at the list's width.
class MeetingRowDelegate : public QStyledItemDelegate {
 public:
  // The list is both the delegate's parent, which deletes it, and the view it measures rows in.
  explicit MeetingRowDelegate(QListWidget* list) : QStyledItemDelegate(list), _list(list) {}

  // The base hint is the item's own size hint, which refresh sets to MEETING_ROW_HEIGHT. It can
  // only grow here: if the row widget needs 20 pixels more at the viewport's width, the row gets
  // 20 more; if it needs less, the height stays.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize hint = QStyledItemDelegate::sizeHint(option, index);
    QWidget* row = _list->indexWidget(index);
    // An item can be measured before setItemWidget has given it a row; the plain hint serves until
    // then.
    if (!row) return hint;
    // Applies the style sheet's fonts first, as heights taken in the default font could be wrong.
    row->ensurePolished();
    if (row->hasHeightForWidth())
      hint.setHeight(std::max(hint.height(), row->heightForWidth(_list->viewport()->width())));
    return hint;
  }

 private:
  QListWidget* _list;
};

// The scroll areas' viewport margins are protected in Qt.
template <class Base>
class WithViewportMargins : public Base {
 public:
  using Base::Base;
  using Base::setViewportMargins;
};

// The names between at signs are placeholders that themed_stylesheet fills in from the theme.
const char* const MEETING_LIST_TEMPLATE =
    "QListWidget#MeetingList {background: @transparent@; border: none; outline: 0;}"
    "QListWidget#MeetingList::item {background: @transparent@; border: none;}"
    "QListWidget#MeetingList::item:hover, QListWidget#MeetingList::item:selected "
    "{background: @button_light_hover@;}";

// Drops empty parts before joining, so a meeting without a length shows no trailing dot.
QString joined(const QStringList& parts) {
  QStringList kept;
  for (const QString& part : parts)
    if (!part.isEmpty()) kept << part;
  return kept.join(DOT_SEPARATOR);
}

}  // namespace

// Stores the callbacks before _build_page, which already needs _translate for its texts. No list
// is read here: the page shows its first, empty view until refresh is called.
SetupMeetingsPageWidget::SetupMeetingsPageWidget(SetupMeetingsPageArgs args)
    : QWidget(args.parent),
      controller(args.meeting_controller),
      _start_meeting(std::move(args.start_meeting)),
      _export_format(std::move(args.export_format)),
      _translate(std::move(args.translate)),
      _report(std::move(args.report)) {
  // Gives an empty callback a default, so _export_format can be called without a check.
  if (!_export_format) _export_format = [] { return QStringLiteral("pdf"); };
  _build_page();
  // Any change the controller reports runs the full refresh, whose signature and render key keep
  // unchanged content from being rebuilt.
  if (controller) controller->connect_changed(this, [this] { refresh(); });
}

// Without a translator the key itself is shown, so the page still builds.
QString SetupMeetingsPageWidget::t(const QString& key) const { return _translate ? _translate(key) : key; }

void SetupMeetingsPageWidget::_build_page() {
  setObjectName(QStringLiteral("MeetingsPage"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 8, 0, 0);

  auto* card = new QWidget(this);
  card->setObjectName(QStringLiteral("PageCard"));
  card->setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QVBoxLayout(card);
  const auto& m = setup_card_metrics::PAGE_CARD_MARGINS;
  // The right margin gives up SCROLLBAR_SHIFT, and the list, the empty label and the detail's
  // parts add it back on their own. The scroll bars thus sit further right while the content keeps
  // its edge.
  layout->setContentsMargins(m[0], m[1], m[2] - SCROLLBAR_SHIFT, m[3]);
  layout->setSpacing(10);

  auto* header = new PageHeader(t(QStringLiteral("nav_meetings")), QStringLiteral("meetings.png"), card);
  header->setFixedHeight(setup_card_metrics::MEDIA_ROW_CONTROL_SIZE);
  add_button = new MediaActionButton(header, QStringLiteral("add"), t(QStringLiteral("meetings_add")));
  connect(add_button, &QPushButton::clicked, this, [this] { _show_add_menu(); });
  header->add_title_action(add_button);
  layout->addWidget(header);

  // Kept in a local of the derived type because setViewportMargins is public only there; the
  // member meeting_list holds the plain QListWidget.
  auto* list = new WithViewportMargins<QListWidget>(card);
  meeting_list = list;
  meeting_list->setObjectName(QStringLiteral("MeetingList"));
  meeting_list->setFrameShape(QFrame::NoFrame);
  meeting_list->setProperty("listSurface", true);
  meeting_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setViewportMargins(0, 0, SCROLLBAR_SHIFT, 0);
  meeting_list->setStyleSheet(theme::themed_stylesheet(QLatin1String(MEETING_LIST_TEMPLATE)));
  meeting_list->setItemDelegate(new MeetingRowDelegate(meeting_list));
  // A new width rewraps the meta lines: the rows are measured again.
  meeting_list->setResizeMode(QListView::Adjust);
  connect(meeting_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { _open_item(item); });
  // Return and Enter open the current row, as a click does.
  connect(meeting_list, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { _open_item(item); });

  empty_label = new QLabel(t(QStringLiteral("meetings_empty")), card);
  empty_label->setObjectName(QStringLiteral("PageSubtitle"));
  empty_label->setAlignment(Qt::AlignCenter);
  empty_label->setContentsMargins(0, 0, SCROLLBAR_SHIFT, 0);

  view_stack = new QStackedWidget(card);
  // The order matters: refresh selects these by number, 0 for the list, 1 for the detail and 2 for
  // the empty label.
  view_stack->addWidget(meeting_list);
  view_stack->addWidget(_build_detail());
  view_stack->addWidget(empty_label);
  layout->addWidget(view_stack, 1);
  root->addWidget(card);
}

// Builds the detail view without meeting data; _render_selected fills it later. The widget is
// created without a parent and gets one when _build_page adds it to view_stack.
QWidget* SetupMeetingsPageWidget::_build_detail() {
  auto* detail = new QWidget;
  auto* layout = new QVBoxLayout(detail);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);

  auto* head = new QVBoxLayout;
  head->setContentsMargins(0, 0, SCROLLBAR_SHIFT, 0);
  head->setSpacing(8);
  back_button = new QPushButton(QStringLiteral("\u2190 ") + t(QStringLiteral("nav_meetings")), detail);
  back_button->setObjectName(QStringLiteral("HistorySecondaryButton"));
  back_button->setCursor(Qt::PointingHandCursor);
  connect(back_button, &QPushButton::clicked, this, [this] { _close_meeting(); });
  head->addWidget(back_button, 0, Qt::AlignLeft);

  // Titles come from the summary model or a file name: never markup.
  title_label = new QLabel(detail);
  title_label->setObjectName(QStringLiteral("MeetingTitle"));
  title_label->setTextFormat(Qt::PlainText);
  title_label->setWordWrap(true);
  head->addWidget(title_label);

  auto* top = new QHBoxLayout;
  meta_label = new QLabel(detail);
  meta_label->setObjectName(QStringLiteral("PageSubtitle"));
  meta_label->setTextFormat(Qt::PlainText);
  top->addWidget(meta_label, 1);
  retry_button = new QPushButton(t(QStringLiteral("meetings_retry")), detail);
  retry_button->setObjectName(QStringLiteral("HistorySecondaryButton"));
  retry_button->setCursor(Qt::PointingHandCursor);
  connect(retry_button, &QPushButton::clicked, this, [this] { _retry_selected(); });
  top->addWidget(retry_button, 0, Qt::AlignVCenter);
  download_button = new MediaActionButton(detail, QStringLiteral("download"), t(QStringLiteral("meetings_download")));
  connect(download_button, &QPushButton::clicked, this, [this] { _download_summary(); });
  top->addWidget(download_button, 0, Qt::AlignVCenter);
  delete_button = new MediaActionButton(detail, QStringLiteral("delete"), t(QStringLiteral("meetings_delete")));
  connect(delete_button, &QPushButton::clicked, this, [this] { _delete_selected(); });
  top->addWidget(delete_button, 0, Qt::AlignVCenter);
  head->addLayout(top);

  status_label = new QLabel(detail);
  status_label->setObjectName(QStringLiteral("PageSubtitle"));
  status_label->setTextFormat(Qt::PlainText);
  status_label->setWordWrap(true);
  head->addWidget(status_label);

  tab_switch = new QFrame(detail);
  tab_switch->setObjectName(QStringLiteral("DictationTriggerSwitch"));
  tab_switch->setFixedHeight(32);
  auto* switch_layout = new QHBoxLayout(tab_switch);
  switch_layout->setContentsMargins(2, 2, 2, 2);
  switch_layout->setSpacing(2);
  auto* group = new QButtonGroup(tab_switch);
  // Keeps exactly one tab button checked once _show_tab has chosen the first.
  group->setExclusive(true);
  const std::pair<const char*, const char*> tabs[] = {{"summary", "meetings_tab_summary"},
                                                      {"transcript", "meetings_tab_transcript"}};
  for (const auto& [key, text_key] : tabs) {
    auto* button = new QPushButton(t(QLatin1String(text_key)), tab_switch);
    button->setObjectName(QStringLiteral("DictationTriggerOption"));
    button->setCheckable(true);
    button->setCursor(Qt::PointingHandCursor);
    // Measured in the font the window's style sheet gives the button.
    button->ensurePolished();
    // Leaves 40 pixels beside the text, so a label 60 wide gives a button at least 100 wide.
    button->setMinimumWidth(button->fontMetrics().horizontalAdvance(button->text()) + 40);
    // A QString of its own for the lambda and the map, instead of the loop's raw pointer.
    const QString tab_key = QLatin1String(key);
    connect(button, &QPushButton::clicked, this, [this, tab_key] { _show_tab(tab_key); });
    group->addButton(button);
    tab_buttons[tab_key] = button;
    switch_layout->addWidget(button);
  }
  head->addWidget(tab_switch, 0, Qt::AlignLeft);
  layout->addLayout(head);

  tab_stack = new QStackedWidget(detail);
  auto* scroll = new WithViewportMargins<QScrollArea>(tab_stack);
  summary_scroll = scroll;
  summary_scroll->setWidgetResizable(true);
  summary_scroll->setFrameShape(QFrame::NoFrame);
  summary_scroll->setProperty("listSurface", true);
  scroll->setViewportMargins(0, 0, SCROLLBAR_SHIFT, 0);
  summary_body = new QWidget;
  summary_layout = new QVBoxLayout(summary_body);
  summary_layout->setContentsMargins(0, 0, SCROLLBAR_SHIFT, 0);
  summary_layout->setSpacing(10);
  // Set only after the body has its layout, as QScrollArea requires for the content to show.
  summary_scroll->setWidget(summary_body);

  auto* transcript = new WithViewportMargins<QTextEdit>(tab_stack);
  transcript_view = transcript;
  transcript_view->setReadOnly(true);
  transcript_view->setObjectName(QStringLiteral("MeetingTranscript"));
  transcript_view->setFrameShape(QFrame::NoFrame);
  transcript_view->setProperty("listSurface", true);
  transcript->setViewportMargins(0, 0, SCROLLBAR_SHIFT + 4, 0);
  // _show_tab relies on this order, with the summary as page 0 and the transcript as page 1.
  tab_stack->addWidget(summary_scroll);
  tab_stack->addWidget(transcript_view);

  _scroll_fades.push_back(new ScrollEdgeFadeController(summary_scroll, QStringLiteral("surface_page")));
  _scroll_fades.push_back(new ScrollEdgeFadeController(transcript_view, QStringLiteral("surface_page")));
  layout->addWidget(tab_stack, 1);
  _scan = new _ScanReveal(tab_stack);
  // While the tabs are hidden, as for a meeting still in progress, this stretch takes the free
  // height and keeps the header at the top. Once visible, tab_stack takes it through its stretch
  // of 1.
  layout->addStretch(0);
  // Has to come after tab_buttons and both pages exist, since it touches them all.
  _show_tab(QStringLiteral("summary"));
  return detail;
}

// ---------------------------------------------------------------- list

bool SetupMeetingsPageWidget::refresh() {
  // Reads the list again, rebuilds the rows if needed, then picks the view from _current_id.
  // Returns false only when the controller's list call throws; with no controller there is nothing
  // to read, and that counts as success.
  if (!controller) return true;
  Json meetings;
  // Read into a local, so a failed call leaves _meetings, the rows and the current view as they
  // were.
  if (!_guarded("list", [&] { meetings = controller->list(); })) return false;
  if (!meetings.is_array()) meetings = Json::array();
  _meetings = std::move(meetings);

  std::vector<RowSignature> signature;
  signature.reserve(_meetings.size());
  for (const Json& meeting : _meetings) {
    // Holds all that a row shows. The status is listed besides its text because the row's delete
    // button depends on it.
    signature.push_back({loose_value::member_text(meeting, "id"), _title(meeting),
                         joined({_list_meta(meeting), _status_text(meeting)}),
                         loose_value::member_text(meeting, "status")});
  }
  // Progress that does not change the shown percentage rebuilds nothing: 40 and 40.3 both read as
  // 50 percent, so the rows stay.
  if (signature != _list_signature) {
    // Copied, not moved, as the loops below still read signature.
    _list_signature = signature;
    // Keeps the list from emitting its own signals, such as a change of current item, while rows
    // are cleared and added.
    const QSignalBlocker blocker(meeting_list);
    meeting_list->clear();
    for (std::size_t i = 0; i < _meetings.size(); ++i) {
      auto* item = new QListWidgetItem;
      // The id travels with the item, so _open_item needs no row number that a later list could
      // shift.
      item->setData(Qt::UserRole, signature[i].id);
      item->setSizeHint(QSize(0, MEETING_ROW_HEIGHT));
      meeting_list->addItem(item);
      // The view takes ownership of the row widget, and clear above removes it along with its
      // item.
      meeting_list->setItemWidget(item, _list_row(_meetings[i], signature[i].meta));
    }
    // Measured once their widgets are in place.
    if (meeting_list->count() > 0)
      emit meeting_list->itemDelegate()->sizeHintChanged(meeting_list->model()->index(0, 0));
  }

  bool selected_listed = false;
  for (const RowSignature& row : signature) selected_listed |= row.id == _current_id;
  // A selected meeting that is no longer listed, for instance after its deletion, drops the
  // selection and returns the page to the list.
  if (!selected_listed) _current_id.clear();
  if (!_current_id.isEmpty()) {
    // Filled before the switch, so the detail view does not appear with the previous meeting's
    // content.
    _render_selected();
    view_stack->setCurrentIndex(1);
  } else {
    view_stack->setCurrentIndex(_meetings.empty() ? 2 : 0);
  }
  return true;
}

// Builds the widget for one item. The details arrive ready-made from the signature, so what is
// compared and what is shown are the same text.
QWidget* SetupMeetingsPageWidget::_list_row(const Json& meeting, const QString& details) {
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("DictationModeRow"));
  row->setAttribute(Qt::WA_StyledBackground);
  row->setCursor(Qt::PointingHandCursor);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(14, 8, 8, 8);
  layout->setSpacing(7);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  const std::pair<QString, const char*> lines[] = {{_title(meeting), "DictationModeName"},
                                                   {details, "MeetingListMeta"}};
  for (const auto& [text, name] : lines) {
    auto* label = new ElidedTextLabel;
    label->setTextFormat(Qt::PlainText);
    // The row takes no tool tip: the meta line, a failure message included,
    // wraps rather than being cut, and the row grows to hold it.
    if (qstrcmp(name, "MeetingListMeta") == 0) label->setWordWrap(true);
    label->set_full_text(text);
    label->setObjectName(QLatin1String(name));
    // Lets clicks on the text pass through to the row and on to the list, which opens the meeting;
    // the delete button still takes its own.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(label);
  }
  layout->addLayout(texts, 1);
  auto* remove = new MediaActionButton(row, QStringLiteral("delete"), t(QStringLiteral("meetings_delete")));
  remove->setEnabled(loose_value::member_text(meeting, "status") != QLatin1String(meeting_store::STATUS_PROCESSING));
  // Captured by value, so the button names its meeting even after _meetings has been replaced.
  const QString meeting_id = loose_value::member_text(meeting, "id");
  connect(remove, &QPushButton::clicked, this, [this, meeting_id] { _delete_meeting(meeting_id); });
  layout->addWidget(remove, 0, Qt::AlignVCenter);
  return row;
}

// Takes the stored title, else the source file's name without its last extension, else the default
// title.
QString SetupMeetingsPageWidget::_title(const Json& meeting) const {
  const QString title = loose_value::member_text(meeting, "title");
  if (!title.isEmpty()) return title;
  const QString source_name = loose_value::member_text(meeting, "source_name");
  if (!source_name.isEmpty()) {
    const qsizetype dot = source_name.lastIndexOf(QLatin1Char('.'));
    bool only_dots_before = true;
    for (qsizetype i = 0; i < dot; ++i) only_dots_before &= source_name[i] == QLatin1Char('.');
    // standup.mp3 becomes standup and a.tar.gz becomes a.tar. A name with no dot, or with nothing
    // but dots before the last one, such as .notes or ..mp3, is kept whole, since cutting it would
    // leave nothing readable.
    return dot > 0 && !only_dots_before ? source_name.left(dot) : source_name;
  }
  return t(QStringLiteral("meeting_default_title"));
}

// Gives the start in local time: 08:15 UTC is shown as 10:15 where the clock is two hours ahead.
// An empty or unreadable value gives an empty string, which joined then leaves out.
QString SetupMeetingsPageWidget::_started(const Json& meeting) {
  const QString created = loose_value::member_text(meeting, "created_at").trimmed();
  if (created.isEmpty()) return {};
  const QDateTime parsed = QDateTime::fromString(created, Qt::ISODateWithMs);
  if (!parsed.isValid()) return {};
  return parsed.toLocalTime().toString(QStringLiteral("dd/MM HH:mm"));
}

QString SetupMeetingsPageWidget::_list_meta(const Json& meeting) const {
  QString length;
  const std::optional<double> duration = loose_value::float_reading(json::member(meeting, "duration"));
  // A missing, unreadable or zero duration shows no length at all, rather than a clock at zero.
  if (duration && *duration != 0) length = audio_file_segments::format_clock(Json(*duration));
  return joined({_started(meeting), length});
}

// An empty result means nothing to report, as for a ready meeting; _render_selected then hides the
// label.
QString SetupMeetingsPageWidget::_status_text(const Json& meeting) const {
  const QString status = loose_value::member_text(meeting, "status");
  if (status == QLatin1String(meeting_store::STATUS_FAILED)) {
    const QString code = loose_value::member_text(meeting, "error_code");
    // A code without an entry in the table falls through to the general failure text.
    for (const auto& [error_code, text_key] : meetings_page::FAILURE_KEYS)
      if (code == QLatin1String(error_code)) return t(QLatin1String(text_key));
    return t(QStringLiteral("meetings_failed"));
  }
  if (status == QLatin1String(meeting_store::STATUS_READY)) return {};
  const QString stage = loose_value::member_text(meeting, "stage");
  if (stage == QLatin1String("transcribe")) {
    // The transcription step spans the overall progress 0 to 80.
    const double progress = loose_value::float_reading(json::member(meeting, "progress")).value_or(0);
    // Scales to the step's own percentage and cuts the fraction: 50 gives 62.5 and shows 62, while
    // 80 gives 100. An unreadable progress counts as 0.
    const auto percent = static_cast<std::int64_t>(std::trunc(progress * 100 / 80));
    return t(QStringLiteral("meetings_status_transcribe"))
        .replace(QStringLiteral("{progress}"), QString::number(percent));
  }
  // The text key is built from the stage only for these two names; any other stage falls to the
  // waiting text instead of an unknown key.
  if (stage == QLatin1String("summary") || stage == QLatin1String("charts"))
    return t(QStringLiteral("meetings_status_") + stage);
  return t(QStringLiteral("meetings_status_waiting"));
}

// The id is set before refresh, which uses it to choose the view. An id that is not in the list is
// cleared there, and the page shows the list.
void SetupMeetingsPageWidget::open_meeting(const QString& meeting_id) {
  const QString previous = _current_id;
  _current_id = meeting_id;
  _show_tab(QStringLiteral("summary"));
  // A list that cannot be read leaves the earlier selection in place.
  if (!refresh()) _current_id = previous;
}

void SetupMeetingsPageWidget::_open_item(QListWidgetItem* item) {
  if (item) open_meeting(item->data(Qt::UserRole).toString());
}

void SetupMeetingsPageWidget::_close_meeting() {
  // With no selection, refresh goes back to the list, or to the empty label if no meetings are
  // left.
  _current_id.clear();
  refresh();
}

// Returns a copy of the selected entry, or an empty object that callers test with empty(). The
// check for an empty id keeps a meeting stored without one from passing as selected.
Json SetupMeetingsPageWidget::_selected() const {
  for (const Json& meeting : _meetings)
    if (!_current_id.isEmpty() && loose_value::member_text(meeting, "id") == _current_id) return meeting;
  return Json::object();
}

// ---------------------------------------------------------------- errors

bool SetupMeetingsPageWidget::_guarded(const char* action, const std::function<void()>& call) {
  // Catches everything, because an exception must not leave a slot and pass through Qt's event
  // loop. The failure is traced under the action's name, and the caller learns of it by the false
  // result.
  try {
    call();
    return true;
  } catch (const std::exception& error) {
    diag_trace::trace_event("meeting", "page_action_failed", Json{{"action", action}}, &error);
  } catch (...) {
    diag_trace::trace_event("meeting", "page_action_failed", Json{{"action", action}});
  }
  _show_action_error();
  return false;
}

void SetupMeetingsPageWidget::_show_action_error() {
  // The message lasts until _render_selected next writes the meeting's own status into this label.
  status_label->setText(t(QStringLiteral("history_action_error")));
  status_label->setVisible(true);
}

}  // namespace pv
