// The meeting detail view: the header by status, the Summary and Transcript
// tabs rebuilt only when the meeting's content changes, the charts in the
// current theme, and the reveal when a meeting finishes on screen.
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLayoutItem>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/media/audio_file_segments.h"
#include "core/meeting/meeting_store.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"
#include "ui/lists/media_action_button.h"
#include "ui/meetings/meeting_charts.h"
#include "ui/meetings/setup_meetings_page_widget.h"

namespace pv {

namespace meetings_page {

// Each character is read once and its replacement goes straight to the output, so an ampersand
// that belongs to an entity just written is not escaped again. The quote cases make the result fit
// for attribute values as well as for element text.
QString escape_html(const QString& text) {
  QString escaped;
  // Reserves an eighth more than the input, so 800 characters get room for 900; text with more
  // escapes than that still grows the string.
  escaped.reserve(text.size() + text.size() / 8);
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '&':
        escaped += QLatin1String("&amp;");
        break;
      case '<':
        escaped += QLatin1String("&lt;");
        break;
      case '>':
        escaped += QLatin1String("&gt;");
        break;
      case '"':
        escaped += QLatin1String("&quot;");
        break;
      case '\'':
        escaped += QLatin1String("&#x27;");
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Builds one paragraph per segment, its clock in the theme's muted color and then its text.
// Anything but a filled array gives an empty string. The text is escaped because _render_selected
// hands the result to setHtml, which would read it as markup.
QString _transcript_html(const Json& segments) {
  if (!segments.is_array() || segments.empty()) return {};
  const QString muted = theme::theme_qcolor(QStringLiteral("text_muted_alt")).name();
  const QString head =
      QStringLiteral("<p style=\"margin-top:0px; margin-bottom:9px; line-height:145%\"><span style=\"color:") + muted +
      QStringLiteral("\">");
  QString html;
  for (const Json& segment : segments) {
    const Json& start = json::member(segment, "start");
    html += head;
    // A segment whose start is missing or tests as empty gets the clock of second 0 and keeps its
    // place.
    html += audio_file_segments::format_clock(loose_value::tests_empty(start) ? Json(0) : start);
    html += QLatin1String("</span>&nbsp;&nbsp;");
    html += escape_html(loose_value::member_text(segment, "text"));
    html += QLatin1String("</p>");
  }
  return html;
}

}  // namespace meetings_page

namespace {

const QString DOT_SEPARATOR = QStringLiteral(" \u00B7 ");

// Both helpers return by value because the fallback is a temporary. Callers can then read members
// or loop without checking the stored type again.
Json record_or_empty(const Json& value) { return value.is_object() ? value : Json::object(); }
Json list_or_empty(const Json& value) { return value.is_array() ? value : Json::array(); }

}  // namespace

// Called by refresh once _current_id is known to be listed. The header is rewritten on each call,
// while the tabs are filled again only when the render key differs.
void SetupMeetingsPageWidget::_render_selected() {
  const Json meeting = _selected();
  if (meeting.empty()) return;
  const QString id = loose_value::member_text(meeting, "id");
  const QString status = loose_value::member_text(meeting, "status");
  const bool ready = status == QLatin1String(meeting_store::STATUS_READY);
  const auto shown = _shown_status.find(id);
  // Must be worked out before the next line, which overwrites the status that shown points to.
  // Processing followed by ready counts as finished; a meeting already ready when first shown does
  // not.
  const bool just_finished = ready && shown != _shown_status.end() && shown->second != status;
  _shown_status[id] = status;

  title_label->setText(_title(meeting));
  const QString source = loose_value::member_text(meeting, "source") == QLatin1String("live")
                             ? t(QStringLiteral("meetings_source_live"))
                             : t(QStringLiteral("meetings_source_import"));
  QStringList meta;
  for (const QString& part : {_list_meta(meeting), source, loose_value::member_text(meeting, "language").toUpper()})
    if (!part.isEmpty()) meta << part;
  meta_label->setText(meta.join(DOT_SEPARATOR));
  const QString status_text = _status_text(meeting);
  status_label->setText(status_text);
  status_label->setVisible(!status_text.isEmpty());
  // The status decides what can be done: retry only after a failure, delete at any time but during
  // processing, download and the tabs only when ready.
  retry_button->setVisible(status == QLatin1String(meeting_store::STATUS_FAILED));
  download_button->set_state(ready ? QStringLiteral("download") : QStringLiteral("download_disabled"));
  delete_button->setEnabled(status != QLatin1String(meeting_store::STATUS_PROCESSING));
  tab_switch->setVisible(ready);
  tab_stack->setVisible(ready);

  // Sorted keys give equal summaries the same dump whatever order their members arrive in, so a
  // mere reordering does not cause a redraw.
  json_writer::Options sorted = json_writer::compact();
  sorted.sort_keys = true;
  const Json& summary = json::member(meeting, "summary");
  // The chart paths start empty and are added just below. Segments enter the key by their number,
  // not their text.
  RenderKey key{
      id, status, json_writer::dump(summary, sorted), {}, list_or_empty(json::member(meeting, "segments")).size()};
  for (const Json& path : list_or_empty(json::member(meeting, "chart_images")))
    key.chart_images << loose_value::display_text(path);
  // Skipping an unchanged key spares the reader: setHtml would reset the transcript's cursor and
  // selection, and the summary's labels would be replaced, at every refresh.
  if (!_rendered_key || !(*_rendered_key == key)) {
    _rendered_key = std::move(key);
    // A meeting that is not ready passes an empty object, which clears the summary of the meeting
    // shown before.
    _fill_summary(ready ? meeting : Json::object());
    transcript_view->setHtml(ready ? meetings_page::_transcript_html(json::member(meeting, "segments")) : QString());
  }
  // Played last, when both tabs already hold the finished content.
  if (just_finished) _scan->play();
}

// Empties the summary tab, then stacks the overview, the charts and the report's lists in that
// order. A part without content gets no heading, and an empty meeting leaves the tab blank.
void SetupMeetingsPageWidget::_fill_summary(const Json& meeting) {
  // takeAt hands the item over to the caller, hence the delete below, but the item does not own
  // its widget, which needs its own removal. The closing stretch is an item without a widget.
  while (QLayoutItem* item = summary_layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // deleteLater waits for the event loop, so without hiding first the old labels could still
      // be painted among the new ones.
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  if (meeting.empty()) return;
  const Json summary = record_or_empty(json::member(meeting, "summary"));

  auto eyebrow = [this](const QString& title) {
    // Topic headings come from the summary model: plain text only.
    auto* label = new QLabel(title.toUpper(), summary_body);
    label->setObjectName(QStringLiteral("SectionEyebrow"));
    label->setTextFormat(Qt::PlainText);
    // The rule's padding frames the label, and a framed label indents its text.
    label->setIndent(0);
    summary_layout->addWidget(label);
  };
  // The body is rich text, which the line height needs, so callers must pass html_body already
  // escaped.
  auto section = [&](const QString& title, const QString& html_body) {
    eyebrow(title);
    auto* body = new QLabel(QStringLiteral("<div style=\"line-height:145%\">") + html_body + QStringLiteral("</div>"),
                            summary_body);
    body->setObjectName(QStringLiteral("MeetingBody"));
    body->setWordWrap(true);
    body->setTextFormat(Qt::RichText);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    summary_layout->addWidget(body);
  };

  const QString overview = loose_value::member_text(summary, "overview");
  // Trimming only decides whether there is an overview; the text itself is shown untrimmed.
  if (!overview.trimmed().isEmpty())
    section(t(QStringLiteral("meetings_overview")), meetings_page::escape_html(overview));

  const QStringList images = _themed_chart_images(meeting);
  if (!images.isEmpty()) {
    eyebrow(t(QStringLiteral("meetings_charts")));
    for (const QString& path : images) summary_layout->addWidget(new _ChartImage(path, summary_body));
    auto* note = new QLabel(t(QStringLiteral("meetings_charts_note")), summary_body);
    note->setObjectName(QStringLiteral("PageSubtitle"));
    note->setWordWrap(true);
    summary_layout->addWidget(note);
  }

  if (_report.summary_lists) {
    for (const auto& [heading, lines] : _report.summary_lists(summary, _summary_labels())) {
      QStringList escaped;
      // Each line is escaped before joining, so the line breaks put between them remain real
      // markup.
      for (const QString& line : lines) escaped << meetings_page::escape_html(line);
      section(heading, escaped.join(QStringLiteral("<br>")));
    }
  }
  // Takes the spare height, keeping a short summary at the top.
  summary_layout->addStretch(1);
}

// Page 0 is the summary, as added in _build_detail; any other key shows page 1. In the exclusive
// button group, unchecking the current button has no effect until the other one is checked.
void SetupMeetingsPageWidget::_show_tab(const QString& key) {
  const bool summary = key == QLatin1String("summary");
  tab_stack->setCurrentIndex(summary ? 0 : 1);
  for (const auto& [button_key, button] : tab_buttons) button->setChecked(button_key == key);
}

// Pairs each label name with the text key it is looked up by; the two differ, as with meeting and
// meeting_default_title.
meeting_export::Labels SetupMeetingsPageWidget::_summary_labels() const {
  meeting_export::Labels labels;
  const std::pair<const char*, const char*> fields[] = {
      {"meeting", "meeting_default_title"}, {"exported", "meetings_export_exported"}, {"overview", "meetings_overview"},
      {"charts", "meetings_charts"},        {"decisions", "meetings_decisions"},      {"actions", "meetings_actions"},
      {"questions", "meetings_questions"}};
  for (const auto& [field, key] : fields) labels.insert(QLatin1String(field), t(QLatin1String(key)));
  return labels;
}

// ---------------------------------------------------------------- charts

SetupMeetingsPageWidget::ChartContext SetupMeetingsPageWidget::_chart_context(const Json& meeting) const {
  const Json summary = record_or_empty(json::member(meeting, "summary"));
  ChartContext context;
  context.title = loose_value::member_text(summary, "title").trimmed();
  if (context.title.isEmpty()) context.title = t(QStringLiteral("meeting_default_title"));
  // The lookup names are fixed words whatever the interface language; only the text beside them is
  // translated.
  context.badges.insert(QStringLiteral("constaté"), t(QStringLiteral("meeting_badge_verified")));
  context.badges.insert(QStringLiteral("décidé"), t(QStringLiteral("meeting_badge_decided")));
  context.badges.insert(QStringLiteral("objectif"), t(QStringLiteral("meeting_badge_target")));
  // Only the exact value en counts; EN or a missing language gives false.
  context.english = json::string_or(meeting, "language") == QLatin1String("en");
  return context;
}

// Returns paths of chart images for the current theme. The light theme uses the stored files that
// exist; the dark theme uses a sibling file, rendered here on first need.
QStringList SetupMeetingsPageWidget::_themed_chart_images(const Json& meeting) const {
  const Json stored = list_or_empty(json::member(meeting, "chart_images"));
  if (!theme::is_dark_theme()) {
    QStringList images;
    for (const Json& path : stored) {
      const QString text = loose_value::display_text(path);
      if (QFileInfo(text).isFile()) images << text;
    }
    return images;
  }
  const Json charts = list_or_empty(json::member(meeting, "charts"));
  const ChartContext context = _chart_context(meeting);
  QStringList images;
  // Image and chart data belong together by index, so the loop stops at the end of the shorter
  // list.
  for (std::size_t i = 0; i < std::min(stored.size(), charts.size()); ++i) {
    const QString path = loose_value::display_text(stored[i]);
    if (!QFileInfo(path).isFile()) continue;
    // For example, chart1.png leads to chart1-dark.png in the same folder. An existing dark file
    // is reused without rendering.
    const QString dark = setup_widgets::_split_extension(path).first + QStringLiteral("-dark.png");
    try {
      if (!QFileInfo::exists(dark)) {
        // Thrown only to reach the catch below, so a missing renderer and a failed rendering both
        // fall back to the light image.
        if (!_report.render) throw std::runtime_error("no chart renderer");
        _report.render(charts[i], context.title, dark, context.badges, context.english, false, true);
      }
      images << dark;
    } catch (...) {
      // The light card stands in; the next fill tries the dark one again.
      images << path;
    }
  }
  return images;
}

}  // namespace pv
