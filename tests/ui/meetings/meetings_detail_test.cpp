// The meeting detail: the header by status, tabs rebuilt only when the
// content changes, the reveal once per finishing, the transcript document,
// the Summary sections and the chart images in each theme.
#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QVariantAnimation>

#include "meetings_test_support.h"
#include "ui/lists/media_action_button.h"
#include "ui/meetings/meeting_charts.h"
#include "ui/setup/setup_window_widget.h"

namespace pv {
namespace {

using testing::meeting_record;

// Each test follows one path: it fills controller.records with meetings as JSON, makes the page
// read them through open_meeting or refresh, then looks at the widgets the page built. A few tests
// instead call the page's helpers or build _ChartImage directly, without going through a shown
// meeting. Since the page reads the controller again on refresh, editing a record in place and
// refreshing is how a test plays a change in the meeting.
class MeetingDetailTest : public testing::MeetingsPageTest {
 protected:
  // Flattens the Summary tab into strings in layout order, so a test can compare sections, order
  // and text in one go. A label gives "objectName:text" and a chart image gives "chart"; spacers
  // and other widgets add nothing.
  QStringList summary_texts() {
    QStringList texts;
    for (int i = 0; i < page->summary_layout->count(); ++i) {
      QWidget* widget = page->summary_layout->itemAt(i)->widget();
      if (auto* label = qobject_cast<QLabel*>(widget)) texts << label->objectName() + ":" + label->text();
      if (qobject_cast<_ChartImage*>(widget)) texts << "chart";
    }
    return texts;
  }
};

TEST_F(MeetingDetailTest, HeaderFollowsTheStatus) {
  make_page();
  struct Case {
    Json record;
    bool status_shown, retry, download, remove, tabs;
  };
  // A processing meeting offers neither retry, download nor delete; a failed one adds retry and
  // delete; a ready one swaps the status line and retry for download and the tabs.
  const std::vector<Case> cases = {
      {meeting_record("a", "processing", {{"stage", "summary"}}), true, false, false, false, false},
      {meeting_record("a", "failed", {{"error_code", "network"}}), true, true, false, true, false},
      {meeting_record("a", "ready"), false, false, true, true, true},
  };
  for (const Case& c : cases) {
    // The id stays "a" in all cases, so the same page must undo what the previous status showed as
    // well as show the new one.
    controller.records = Json::array({c.record});
    page->open_meeting("a");
    const std::string status = c.record["status"];
    // The page is never shown here, so isVisible() would be false for everything. isVisibleTo asks
    // whether the widget would show if the page did.
    EXPECT_EQ(page->status_label->isVisibleTo(page.get()), c.status_shown) << status;
    EXPECT_EQ(page->status_label->text(), page->_status_text(c.record)) << status;
    EXPECT_EQ(page->retry_button->isVisibleTo(page.get()), c.retry) << status;
    EXPECT_EQ(page->download_button->isEnabled(), c.download) << status;
    EXPECT_EQ(page->download_button->action_kind(), c.download ? "download" : "download_disabled") << status;
    EXPECT_EQ(page->delete_button->isEnabled(), c.remove) << status;
    EXPECT_EQ(page->tab_switch->isVisibleTo(page.get()), c.tabs) << status;
    EXPECT_EQ(page->tab_stack->isVisibleTo(page.get()), c.tabs) << status;
  }
  // Imported, without language: no trailing separator.
  controller.records = Json::array({meeting_record(
      "a", "ready", {{"source", "import"}, {"language", ""}, {"created_at", nullptr}, {"duration", 65}})});
  // Duration 65 gives "1:05". The null start and the empty language must drop out together with
  // their separators, leaving just the clock and the source.
  page->refresh();
  EXPECT_EQ(page->meta_label->text(), QStringLiteral("1:05 \u00B7 ") + text("meetings_source_import"));
}

TEST_F(MeetingDetailTest, TabsRebuildOnlyWhenTheContentChangesAndTheRevealPlaysOnce) {
  make_page();
  // Starting in processing matters: the reveal belongs to the change from processing to ready,
  // which the page can only notice if it has displayed the earlier state.
  controller.records = Json::array({meeting_record("a", "processing", {{"stage", "transcribe"}, {"progress", 10}})});
  page->open_meeting("a");
  EXPECT_EQ(page->summary_layout->count(), 0);
  EXPECT_FALSE(page->_scan->isVisibleTo(page.get()));

  controller.records[0]["progress"] = 50;  // header only
  page->refresh();
  EXPECT_EQ(page->summary_layout->count(), 0);

  // The same id turns ready while it is open, which fills the tabs and starts the reveal.
  controller.records = Json::array({ready_meeting("a")});
  page->refresh();
  EXPECT_TRUE(page->_scan->isVisibleTo(page.get()));
  EXPECT_EQ(page->_scan->_animation->state(), QAbstractAnimation::Running);
  ASSERT_GT(page->summary_layout->count(), 0);
  // A QPointer rather than a raw pointer: if the widget is destroyed it becomes null, so a new
  // widget allocated at the same address cannot pass for the old one.
  QPointer<QWidget> first = page->summary_layout->itemAt(0)->widget();
  // Ended by hand, so that if the reveal is visible further down it can only be because it was
  // played again.
  page->_scan->_animation->stop();
  page->_scan->hide();

  controller.records[0]["progress"] = 100;
  controller.records[0]["summary"] = Json::parse(R"({"decisions":["Ship on Friday"],"overview":"We agreed on the plan.",
                                                      "title":"Weekly sync"})");  // same content, other key order
  page->refresh();
  // The same widget is still in place, so neither the progress value nor the key order counts as a
  // change of content.
  EXPECT_EQ(page->summary_layout->itemAt(0)->widget(), first.data());
  EXPECT_FALSE(page->_scan->isVisibleTo(page.get()));

  // A new segment does change the content. The Summary widgets are replaced too, though only the
  // transcript grew, and the reveal stays hidden because the meeting was already ready.
  controller.records[0]["segments"].push_back(Json{{"start", 4000}, {"text", "More"}});
  page->refresh();
  EXPECT_NE(page->summary_layout->itemAt(0)->widget(), first.data());
  EXPECT_FALSE(page->_scan->isVisibleTo(page.get()));
  EXPECT_TRUE(page->transcript_view->toPlainText().contains("More"));
}

TEST_F(MeetingDetailTest, AMeetingOpenedReadyShowsNoReveal) {
  make_page();
  controller.records = Json::array({ready_meeting("a")});
  page->open_meeting("a");
  // There was no change from processing to ready while this page watched, so nothing is revealed;
  // the Summary tab is simply on.
  EXPECT_FALSE(page->_scan->isVisibleTo(page.get()));
  EXPECT_EQ(page->tab_buttons["summary"]->isChecked(), true);
}

TEST_F(MeetingDetailTest, TabSwitchKeepsOneButtonOn) {
  make_page();
  // page_index is the page expected in tab_stack, 0 for Summary and 1 for the transcript; on is
  // the key of the one button that must be checked after the call.
  struct Case {
    const char* key;
    int page_index;
    const char* on;
  };
  // An unknown key shows the transcript page; the exclusive group keeps the
  // button that was on.
  const Case cases[] = {
      {"transcript", 1, "transcript"}, {"summary", 0, "summary"}, {"summary", 0, "summary"}, {"other", 1, "summary"}};
  // The steps build on each other: "other" expects "summary" to stay checked only because the step
  // before it selected that button. Reordering the cases changes what is expected.
  for (const Case& c : cases) {
    page->_show_tab(QLatin1String(c.key));
    EXPECT_EQ(page->tab_stack->currentIndex(), c.page_index) << c.key;
    for (const auto& [key, button] : page->tab_buttons)
      EXPECT_EQ(button->isChecked(), key == QLatin1String(c.on)) << c.key << " " << key.toStdString();
  }
  page->tab_buttons["transcript"]->click();
  EXPECT_EQ(page->tab_stack->currentIndex(), 1);
  // A checkable button normally toggles off on a second click; here it must stay on.
  page->tab_buttons["transcript"]->click();  // already on
  EXPECT_TRUE(page->tab_buttons["transcript"]->isChecked());
  // Each button keeps at least 40 pixels beyond the width of its own text, so a longer translation
  // is not cut off.
  for (const auto& [key, button] : page->tab_buttons)
    EXPECT_GE(button->minimumWidth(), button->fontMetrics().horizontalAdvance(button->text()) + 40)
        << key.toStdString();
}

TEST_F(MeetingDetailTest, TranscriptDocumentEscapesTextAndWritesClocks) {
  const QString muted = theme::theme_qcolor("text_muted_alt").name();
  // Builds the expected paragraph and inserts the text unchanged, so the cases have to write their
  // escaped characters out themselves.
  auto paragraph = [&](const QString& clock, const QString& text) {
    return QStringLiteral("<p style=\"margin-top:0px; margin-bottom:9px; line-height:145%\"><span style=\"color:") +
           muted + "\">" + clock + "</span>&nbsp;&nbsp;" + text + "</p>";
  };
  struct Case {
    Json segments;
    QString expected;
  };
  // Clocks drop fractions, so 7.9 gives 0:07, and show hours only when needed: 3725 = 3600 + 2 *
  // 60 + 5 gives 1:02:05. A missing or empty start counts as 0:00, a null text as empty, and
  // spaces around a text are kept. No segments at all give an empty document.
  const std::vector<Case> cases = {
      {nullptr, ""},
      {Json::array(), ""},
      {Json::array({Json{{"start", 7.9}, {"text", "Hi"}}, Json{{"start", 3725}, {"text", " bye "}}}),
       paragraph("0:07", "Hi") + paragraph("1:02:05", " bye ")},
      {Json::array({Json{{"text", "a < b & \"c\" 'd'"}}}),
       paragraph("0:00", "a &lt; b &amp; &quot;c&quot; &#x27;d&#x27;")},
      {Json::array({Json{{"start", ""}, {"text", nullptr}}}), paragraph("0:00", "")},
  };
  for (const Case& c : cases) EXPECT_EQ(meetings_page::_transcript_html(c.segments), c.expected) << c.segments.dump();
}

TEST_F(MeetingDetailTest, SummarySectionsInOrderWithTextEscaped) {
  make_page();
  // Two charts, so the expected list holds two "chart" entries between the overview and the
  // topics.
  Json meeting = ready_meeting("a", 2);
  meeting["summary"] = Json{
      {"overview", "Use <b>bold</b> & more"},
      {"topics", Json::array({Json{{"heading", "<i>Budget</i>"}, {"points", Json::array({Json{{"text", "x < y"}}})}}})},
      {"decisions", Json::array({"Ship"})}};
  controller.records = Json::array({meeting});
  page->open_meeting("a");
  const QStringList texts = summary_texts();
  // Headings are upper-cased but not escaped, hence "<I>BUDGET</I>", while bodies are escaped
  // because they are wrapped in a div and read as rich text. The note closes the chart section.
  const QStringList expected = {
      "SectionEyebrow:" + text("meetings_overview").toUpper(),
      "MeetingBody:<div style=\"line-height:145%\">Use &lt;b&gt;bold&lt;/b&gt; &amp; more</div>",
      "SectionEyebrow:" + text("meetings_charts").toUpper(),
      "chart",
      "chart",
      "PageSubtitle:" + text("meetings_charts_note"),
      "SectionEyebrow:<I>BUDGET</I>",
      "MeetingBody:<div style=\"line-height:145%\">• x &lt; y</div>",
      "SectionEyebrow:" + text("meetings_decisions").toUpper(),
      "MeetingBody:<div style=\"line-height:145%\">• Ship</div>",
  };
  EXPECT_EQ(texts, expected);
  // Plain text format is what makes the unescaped headings harmless: markup in a topic's heading
  // is displayed as typed.
  for (QLabel* eyebrow : page->summary_body->findChildren<QLabel*>("SectionEyebrow"))
    EXPECT_EQ(eyebrow->textFormat(), Qt::PlainText);

  // Blank overview, no charts, decisions only: one list section.
  controller.records[0]["summary"] = Json{{"overview", "  \n"}, {"decisions", Json::array({"Ship"})}};
  // With no images the whole chart section goes, its heading and note included.
  controller.records[0]["chart_images"] = Json::array();
  page->refresh();
  // Entries 8 and 9 are the decisions heading and its body, so the blank overview must leave no
  // empty heading behind.
  EXPECT_EQ(summary_texts(), (QStringList{expected[8], expected[9]}));
}

// Under the window's rules a section's heading starts at the left edge of
// the text below it.
TEST_F(MeetingDetailTest, HeadingsStartAtTheirTextsLeftEdge) {
  make_page();
  // The window's stylesheet is applied because its rules for margins and padding can shift a
  // heading; without it the test would measure unstyled labels.
  page->setStyleSheet(SetupWindowWidget::_build_stylesheet());
  Json meeting = ready_meeting("a", 0);
  meeting["summary"] = Json{{"overview", "Budget agreed"}, {"decisions", Json::array({"Ship"})}};
  controller.records = Json::array({meeting});
  page->show();
  page->open_meeting("a");
  // Lets the layout settle after show and open_meeting, so that positions and the rendered image
  // agree.
  QCoreApplication::processEvents();
  const QList<QLabel*> headings = page->summary_body->findChildren<QLabel*>(QStringLiteral("SectionEyebrow"));
  ASSERT_EQ(headings.size(), 2);
  const QImage body = render(page->summary_body);
  for (QLabel* heading : headings) {
    // The heading's rectangle in the coordinates of summary_body, the widget that was rendered.
    const QRect at(heading->mapTo(page->summary_body, QPoint(0, 0)), heading->size());
    // Measures painted pixels and not the label's geometry, since padding inside the label would
    // move the words without moving the label. A negative column stops the test.
    const int words_left = testing::ink_columns(body, at).first;
    ASSERT_GE(words_left, 0) << heading->text().toStdString();
    // The words may begin at most one pixel to the right of the label's left edge.
    EXPECT_LE(words_left - at.left(), 1) << heading->text().toStdString();
  }
}

TEST_F(MeetingDetailTest, ChartImageKeepsItsRatioUpToTheCap) {
  const QString file = path("wide.png");
  QImage(1280, 900, QImage::Format_RGB32).save(file);
  _ChartImage chart(file);
  struct Case {
    int available, width, height;
  };
  // The width is held between 1 and 640, and the height follows from 1280 x 900: 500 * 900 / 1280
  // = 351.6, rounded to 352, and 640 gives 450. With 0 available both sides stay at 1, and 2000 is
  // cut to 640.
  const Case cases[] = {{0, 1, 1}, {500, 500, 352}, {640, 640, 450}, {2000, 640, 450}};
  for (const Case& c : cases) {
    EXPECT_EQ(_ChartImage::_width(c.available), c.width) << c.available;
    EXPECT_EQ(chart.heightForWidth(c.available), c.height) << c.available;
  }
  EXPECT_EQ(chart.sizeHint(), QSize(640, 450));
  EXPECT_TRUE(chart.hasHeightForWidth());
  _ChartImage missing(path("none.png"));
  // An unreadable file has no ratio to keep, so it takes no height.
  EXPECT_EQ(missing.heightForWidth(640), 0);

  // Drawn at the left edge, 640 wide, in a wider widget.
  QImage red(1280, 900, QImage::Format_RGB32);
  red.fill(Qt::red);
  red.save(file);
  // A fresh widget is built after the file was overwritten, so that it loads the red picture.
  _ChartImage shown(file);
  shown.resize(1000, 450);
  const QImage shot = render(&shown);
  // The widget is 1000 wide but the picture ends at 640 x 450: two points just inside opposite
  // corners are red, and x = 700 is already outside.
  EXPECT_EQ(shot.pixelColor(5, 5), QColor(Qt::red));
  EXPECT_EQ(shot.pixelColor(635, 445), QColor(Qt::red));
  EXPECT_NE(shot.pixelColor(700, 200), QColor(Qt::red));
}

TEST_F(MeetingDetailTest, ChartImagesForTheTheme) {
  make_page();
  Json meeting = ready_meeting("a", 3);
  const Json stored = meeting["chart_images"];
  auto at = [&](int i) { return stored[i].get<QString>(); };
  // Path of the dark copy: the last four characters, ".png", give way to "-dark.png", so "x.png"
  // becomes "x-dark.png".
  auto dark = [&](int i) { return at(i).chopped(4) + "-dark.png"; };

  QFile::remove(at(1));
  // In the light theme an image missing from disk is left out of the list.
  EXPECT_EQ(page->_themed_chart_images(meeting), (QStringList{at(0), at(2)}));
  ready_meeting("a", 3);  // all three back on disk

  set_theme("dark");
  // The renderer fails by chart title; "Chart 2" is the one at index 1.
  renderer.failing = {"Chart 2"};
  // The chart whose dark copy could not be drawn falls back to its stored light image, so it still
  // appears.
  EXPECT_EQ(page->_themed_chart_images(meeting), (QStringList{dark(0), at(1), dark(2)}));
  // All three were attempted: the failure in the middle did not stop the last one.
  ASSERT_EQ(renderer.calls.size(), 3u);
  EXPECT_TRUE(renderer.calls[0].dark);
  EXPECT_FALSE(renderer.calls[0].for_export);
  EXPECT_FALSE(QFile::exists(dark(1)));

  // Present copies are used as they are; the failed one is tried again.
  renderer.calls.clear();
  renderer.failing.clear();
  EXPECT_EQ(page->_themed_chart_images(meeting), (QStringList{dark(0), dark(1), dark(2)}));
  ASSERT_EQ(renderer.calls.size(), 1u);
  EXPECT_EQ(renderer.calls[0].path, dark(1));

  // An image without a chart record is not shown.
  meeting["charts"].erase(2);
  // Images and charts are paired by position: with the third chart erased, the third image is
  // dropped though its file exists.
  EXPECT_EQ(page->_themed_chart_images(meeting).size(), 2);
  set_theme("light");
}

TEST_F(MeetingDetailTest, ChartContextTitleBadgesAndNumberLanguage) {
  make_page();
  struct Case {
    Json meeting;
    QString title;
    bool english;
  };
  // The title comes from the summary alone, trimmed; a blank one, or a title stored on the record
  // itself, gives the default. English numbers need the language to be exactly "en", so neither
  // "en-GB" nor "EN" counts.
  const std::vector<Case> cases = {
      {Json{{"summary", {{"title", "  Budget  "}}}, {"language", "en"}}, "Budget", true},
      {Json{{"summary", {{"title", "   "}}}, {"language", "en-GB"}}, text("meeting_default_title"), false},
      {Json{{"title", "Stored"}, {"language", "EN"}}, text("meeting_default_title"), false},
      {Json::object(), text("meeting_default_title"), false},
  };
  for (const Case& c : cases) {
    const auto context = page->_chart_context(c.meeting);
    EXPECT_EQ(context.title, c.title) << c.meeting.dump();
    EXPECT_EQ(context.english, c.english) << c.meeting.dump();
    // The badge keys are the same for every meeting, whatever its language.
    EXPECT_EQ(context.badges.keys(), (QStringList{"constaté", "décidé", "objectif"}));
  }
}

TEST_F(MeetingDetailTest, RevealSweepCoversTheTabsAndFollowsTheirSize) {
  make_page();
  controller.records = Json::array({ready_meeting("a")});
  page->open_meeting("a");
  page->show();
  _ScanReveal* scan = page->_scan;
  scan->play();
  // The reveal lies over tab_stack in that widget's own coordinates and covers it fully.
  EXPECT_EQ(scan->geometry(), page->tab_stack->rect());
  // Moves the sweep part of the way, so that the 0.0 read after the second play() proves a
  // restart.
  scan->_set_progress(0.6);
  scan->play();  // restarts from the top
  EXPECT_EQ(scan->_progress, 0.0);
  // Resizing the stack must move the overlay at once, without waiting for the event loop.
  page->tab_stack->resize(300, 200);
  EXPECT_EQ(scan->geometry(), QRect(0, 0, 300, 200));

  // At 0 the page colour covers everything; at 1 only the line is left at
  // the bottom edge.
  scan->_animation->stop();
  const QColor page_colour = theme::theme_qcolor("surface_page");
  QImage at_start = render(scan);
  // One point in the middle and one near the top, where the sweep begins: both are covered at
  // progress 0.
  EXPECT_EQ(at_start.pixelColor(150, 100), page_colour);
  EXPECT_EQ(at_start.pixelColor(150, 2), page_colour);
  scan->_set_progress(1.0);
  // Drawn on a transparent image without the window background, so alpha 0 means that the reveal
  // painted nothing there. Row 199 is the last of the 200 rows.
  QImage at_end(scan->size(), QImage::Format_ARGB32);
  at_end.fill(Qt::transparent);
  scan->render(&at_end, {}, {}, QWidget::DrawChildren);
  EXPECT_EQ(at_end.pixelColor(150, 100).alpha(), 0);
  EXPECT_GT(at_end.pixelColor(150, 199).alpha(), 0);
}

}  // namespace
}  // namespace pv
