/*
 * Drives a real list view over a real model and checks its queries, its signals and its frame
 * timer. The fixture builds both anew for each test and hands the view a fake clock, so predicted
 * playback moves when a test advances that clock and not with the time the test takes. Tests put
 * records into the model, ask the delegate where a control of a row lies, and send pointer events
 * there. Those that depend on visibility or input first show the window and wait until it is
 * exposed.
 */
#include "ui/history/history_list_view.h"

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <cmath>

#include "support/fake_clock.h"
#include "support/widget_test.h"
#include "ui/history/history_list_model.h"
#include "ui/history/history_transcript.h"

namespace pv {
namespace {

using namespace history_list;

// Passing false for audio gives a row whose play control answers as unavailable. The text has two
// words and the length is two seconds, which is enough for a timed transcript line.
Json rec(const QString& id, bool audio = true, const QString& title = QStringLiteral("Title")) {
  return {{"id", id.toStdString()},
          {"title", title.toStdString()},
          {"has_audio", audio},
          {"text", "one two"},
          {"duration_seconds", 2}};
}

class HistoryListViewTest : public testing::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    model = std::make_unique<HistoryListModel>();
    const QMap<QString, QString> tips = {{"play", "Play"},
                                         {"pause", "Pause"},
                                         {"waveform", "Seek"},
                                         {"unavailable", "No audio"},
                                         {"busy", "Busy"},
                                         {"download", "Download"},
                                         {"speed", "Speed"},
                                         {"not_typed", "Not typed"},
                                         {"not_typed_no_field", "No field"},
                                         {"not_typed_no_road", "No road"},
                                         {"not_typed_window_closed", "Window closed"},
                                         {"not_typed_paste_failed", "Paste failed"}};
    // The empty rate formatter leaves the view to its own rate text, which the transcript test
    // reads back. The view gets the address of the fixture's clock, so the clock has to outlive
    // it.
    view = std::make_unique<HistoryListView>(tips, nullptr, HistoryListView::RateFormatter{}, &clock);
    // Without a frame or a scroll bar the viewport takes the whole 782 px, so card coordinates do
    // not depend on the widget style. The exact left edge of 512.5 in the speed check counts on
    // that.
    view->setFrameShape(QFrame::NoFrame);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setModel(model.get());
    view->resize(782, 250);
  }
  void TearDown() override {
    // The view goes before the model, because setModel does not take ownership and the view would
    // otherwise be left pointing at a deleted model.
    view.reset();
    model.reset();
    WidgetTest::TearDown();
  }
  // The row rectangle is in viewport coordinates and changes with scrolling and resizing, so the
  // geometry is worked out at each call and should not be kept across either.
  HistoryCardGeometry card(int row) { return HistoryItemDelegate::geometry(view->visualRect(model->index(row, 0))); }
  // fx is the share of the control's width, from 0 at its left edge to 1 at its right. The result
  // is rounded to whole pixels, so 0.25 on the waveform gives a seek close to 0.25 but not exactly
  // that.
  QPoint at(int row, const char* kind, double fx = 0.5) {
    const QRectF r = card(row).rect(QString::fromLatin1(kind));
    return QPointF(r.left() + r.width() * fx, r.center().y()).toPoint();
  }

  testing::FakeClock clock;
  std::unique_ptr<HistoryListModel> model;
  std::unique_ptr<HistoryListView> view;
};

// A small gap between report and prediction is closed by changing the speed, not by a jump: 100 ms
// ahead runs at 1.25, and 40 ms behind at double speed runs at 1.8. A gap of 250 ms still bends
// and 251 ms resyncs. Another rate, another row or an explicit reset resyncs whatever the gap.
TEST_F(HistoryListViewTest, PredictedClockBendsTowardReportsAndResyncs) {
  struct Case {
    const char* name;
    double rate;
    double report_offset;  // reported minus predicted, ms
    const char* id;
    double new_rate;
    bool reset;
    bool resync;
    double clock_rate;
  } cases[] = {{"ahead", 1.0, 100, "a", 1.0, false, false, 1.25},
               {"behind at 2x", 2.0, -40, "a", 2.0, false, false, 1.8},
               {"exactly 250", 1.0, 250, "a", 1.0, false, false, 1.25},
               {"past 250", 1.0, 251, "a", 1.0, false, true, 1.0},
               {"rate change", 1.0, 0, "a", 1.5, false, true, 1.5},
               {"other row", 1.0, 0, "b", 1.0, false, true, 1.0},
               {"reset", 1.0, 30, "a", 1.0, true, true, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset flag makes each case start from 0 ms, whatever rate and anchor the case before it
    // left behind.
    view->sync_playback_clock("a", 0, 60000, c.rate, true);
    view->set_waveform_animation_active(true);
    clock.advance(1.0);
    // One second on the fake clock is 1000 ms at normal speed and 2000 ms at double speed. An
    // empty optional asks for the position now.
    const double predicted = view->playback_position_ms(std::nullopt);
    EXPECT_DOUBLE_EQ(predicted, 1000.0 * c.rate);
    const double reported = predicted + c.report_offset;
    view->sync_playback_clock(c.id, static_cast<qint64>(reported), 60000, c.new_rate, c.reset);
    // When the clock bends, the new anchor is the prediction itself, so the shown position does
    // not jump. On a resync it is the report in whole milliseconds, 1251 in the case past 250.
    EXPECT_DOUBLE_EQ(view->playback_position_at_sync(), c.resync ? std::floor(reported) : predicted);
    EXPECT_NEAR(view->playback_clock_rate(), c.clock_rate, 1e-9);
  }
  // Not playing: the prediction holds; past the duration it is held there.
  view->sync_playback_clock("a", 500, 800, 1.0, true);
  // With the animation off, the five seconds that follow are not added and the position stays at
  // 500.
  view->set_waveform_animation_active(false);
  clock.advance(5.0);
  EXPECT_DOUBLE_EQ(view->playback_position_ms(), 500.0);
  // Elapsed time counts from the sync, not from this switch: 500 ms plus 5000 ms passes the length
  // at once and is cut to 800.
  view->set_waveform_animation_active(true);
  EXPECT_DOUBLE_EQ(view->playback_position_ms(), 800.0);
  // This instant lies 95 seconds before the sync. Negative elapsed time counts as none, so the
  // position is the anchor and not something below it.
  EXPECT_DOUBLE_EQ(view->playback_position_ms(clock.monotonic_seconds() - 100.0), 500.0);
  // Not playing, a report near the held position leaves it; one further away moves it.
  view->set_waveform_animation_active(false);
  // From the held 500, a report of 749 is 249 ms away and is ignored, while 751 is 251 ms away and
  // is taken over.
  for (const auto& [reported, held] : {std::pair{700, 500.0}, {749, 500.0}, {751, 751.0}}) {
    view->sync_playback_clock("a", 500, 800, 1.0, true);
    view->sync_playback_clock("a", reported, 800, 1.0, false);
    EXPECT_DOUBLE_EQ(view->playback_position_ms(), held) << reported;
  }
  // A length of zero is a limit like any other, so the reported 100 ms becomes 0.
  view->sync_playback_clock("a", 100, 0, 1.0, true);
  EXPECT_DOUBLE_EQ(view->playback_position_ms(), 0.0);
}

TEST_F(HistoryListViewTest, FrameTimerRunsOnlyWhileAnAnimatedRowIsOnScreen) {
  Json records = Json::array();
  // Twelve cards do not fit into the 250 px viewport, so scrolling to the end takes r0 off screen
  // and brings r11 on.
  for (int i = 0; i < 12; ++i) records.push_back(rec(QStringLiteral("r%1").arg(i)));
  model->set_records(records);
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  view->sync_playback_clock("r0", 0, 2000, 1.0, true);
  view->set_waveform_animation_active(true);
  EXPECT_TRUE(view->frame_timer_running());
  clock.advance(10.0);
  // The tick is called directly, so the phase follows from the fake clock alone. Ten seconds give
  // 88.6, and the phase wraps at 8π, about 25.13: three whole turns drop out and about 13.20
  // remains.
  view->_advance_waveform_animation();
  EXPECT_NEAR(view->waveform_animation_phase(), std::fmod(88.6, 8 * M_PI), 1e-6);
  // The clock of r0 is still active here. Leaving the screen is enough to stop the timer and put
  // the phase back to 0.
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
  EXPECT_FALSE(view->frame_timer_running());
  EXPECT_EQ(view->waveform_animation_phase(), 0.0);
  // An export animates its row without any playback, and r11 is on screen after the scroll, so the
  // timer starts again.
  view->set_export_animation_active("r11", true);
  EXPECT_TRUE(view->frame_timer_running());
  // Hiding stops the timer but keeps the export state, so showing the view starts it again without
  // a new request.
  view->hide();
  EXPECT_FALSE(view->frame_timer_running());
  view->show();
  EXPECT_TRUE(view->frame_timer_running());
  view->set_export_animation_active("r11", false);
  // An empty id is ignored: it neither starts the timer nor enters the set of busy rows.
  view->set_export_animation_active("", true);
  EXPECT_FALSE(view->frame_timer_running());
  EXPECT_TRUE(view->export_busy_ids().isEmpty());
}

TEST_F(HistoryListViewTest, TranscriptLineAndCopyHighlight) {
  model->set_records(Json::array({rec("a"), rec("b")}));
  int loads = 0;
  const auto loader = [&loads](const QString&) {
    ++loads;
    return std::optional<SpeechTimeline>();
  };
  view->set_transcript(rec("a"), loader);
  // Setting the same record again keeps the line already built, so the loader is not asked a
  // second time.
  view->set_transcript(rec("a"), loader);
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(view->shows_timed_transcript("a"));
  // A search turns the timed line off for a row that is not playing. Once the clock is on this row
  // and the animation is active, playback wins over the search and the line returns.
  view->search_query = "one";
  EXPECT_FALSE(view->shows_timed_transcript("a"));
  view->sync_playback_clock("a", 0, 2000, 1.0, true);
  view->set_waveform_animation_active(true);
  EXPECT_TRUE(view->shows_timed_transcript("a"));
  // Clearing the transcript takes the timed line away even though the clock still runs for this
  // row.
  view->set_transcript(std::nullopt);
  EXPECT_EQ(view->transcript(), nullptr);
  EXPECT_FALSE(view->shows_timed_transcript("a"));

  view->show_copy_feedback("a");
  // Only one row shows the feedback at a time: b takes it over, and a drops to 0 at once instead
  // of fading out.
  view->show_copy_feedback("b");
  // Placing the animation at a set time avoids waiting for it: at 117 ms the highlight is full, at
  // 650 ms it is gone.
  view->copy_animation().setCurrentTime(117);
  EXPECT_NEAR(view->copy_feedback_opacity("b"), 1.0, 0.01);
  EXPECT_EQ(view->copy_feedback_opacity("a"), 0.0);
  view->copy_animation().setCurrentTime(650);
  EXPECT_EQ(view->copy_feedback_opacity("b"), 0.0);
  EXPECT_EQ(view->playback_rate_text(0.75), QString::fromUtf8("0.75\u00D7"));
  EXPECT_EQ(view->playback_rate_text(3.0), QString::fromUtf8("1\u00D7"));
}

TEST_F(HistoryListViewTest, PressAndReleaseOnTheSameControlFire) {
  model->set_records(Json::array({rec("a"), rec("b"), rec("mute", false)}));
  view->resize(782, 400);  // every card whole: making one current scrolls nothing
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  QWidget* port = view->viewport();
  // The spies live through the whole test, so later counts include earlier clicks. The play count
  // of 1 at the end is the click made near the start.
  QSignalSpy play(view.get(), &HistoryListView::playRequested);
  QSignalSpy seek(view.get(), &HistoryListView::seekRequested);
  QSignalSpy copy(view.get(), &HistoryListView::copyRequested);
  QSignalSpy speed(view.get(), &HistoryListView::speedRequested);

  // Off the card before the release: nothing fires.
  QTest::mousePress(port, Qt::LeftButton, {}, at(0, "play"));
  QTest::mouseRelease(port, Qt::LeftButton, {}, QPoint(5, 395));
  EXPECT_EQ(play.count(), 0);
  EXPECT_TRUE(view->pressed_item_id().isEmpty());
  // A right release leaves the control pressed; the next left release decides.
  QTest::mousePress(port, Qt::LeftButton, {}, at(0, "play"));
  QTest::mouseRelease(port, Qt::RightButton, {}, at(0, "play"));
  EXPECT_EQ(view->pressed_item_id(), "a");
  EXPECT_EQ(play.count(), 0);
  QTest::mouseRelease(port, Qt::LeftButton, {}, at(0, "play"));
  EXPECT_EQ(play.count(), 1);

  // Copy leaves the current row alone.
  view->setCurrentIndex(model->index(1, 0));
  QTest::mouseClick(port, Qt::LeftButton, {}, at(0, "copy"));
  EXPECT_EQ(view->currentIndex().row(), 1);
  ASSERT_EQ(copy.count(), 1);
  EXPECT_EQ(copy[0][0].toString(), "a");

  // Waveform: a seek at the press, clamped while dragging, one at release.
  QTest::mousePress(port, Qt::LeftButton, {}, at(0, "waveform", 0.25));
  // The second argument of the signal is the position as a share of the waveform, here a quarter.
  ASSERT_EQ(seek.count(), 1);
  EXPECT_NEAR(seek[0][1].toDouble(), 0.25, 0.01);
  // A move event names no button of its own and carries the held one in its button state, which is
  // what marks it as a drag. At x = 2 the pointer is left of the waveform, so the share is clamped
  // to 0.
  QMouseEvent drag(QEvent::MouseMove, QPointF(2, at(0, "waveform").y()), port->mapToGlobal(QPointF(2, 60)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(port, &drag);
  ASSERT_EQ(seek.count(), 2);
  EXPECT_EQ(seek[1][1].toDouble(), 0.0);
  // The drag belongs to the row where it began. Over the waveform of another row it sends no seek,
  // and neither row moves.
  QMouseEvent other_row(QEvent::MouseMove, QPointF(at(1, "waveform")), port->mapToGlobal(QPointF(at(1, "waveform"))),
                        Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(port, &other_row);
  EXPECT_EQ(seek.count(), 2);
  QTest::mouseRelease(port, Qt::LeftButton, {}, at(0, "waveform", 0.5));
  EXPECT_EQ(seek.count(), 3);

  // A row without audio: current, no signal; its keys go to the list.
  QTest::mouseClick(port, Qt::LeftButton, {}, at(2, "play"));
  EXPECT_EQ(view->currentIndex().row(), 2);
  // A row without audio answers as unavailable where play would be, and so neither the click nor
  // the Space key asks for playback.
  EXPECT_EQ(view->_control_at(at(2, "play")).second, "unavailable");
  EXPECT_EQ(view->_tooltip_at(at(2, "waveform")), "No audio");
  QTest::keyClick(view.get(), Qt::Key_Space);
  EXPECT_EQ(play.count(), 1);

  // The speed anchor: 4 px under the control, halves to even.
  QTest::mouseClick(port, Qt::LeftButton, {}, at(0, "speed"));
  ASSERT_EQ(speed.count(), 1);
  const QRectF s = card(0).speed;
  // The half pixel makes the rounding visible: to even it gives 512, while rounding halves up
  // would give 513.
  EXPECT_EQ(s.left(), 512.5);
  EXPECT_EQ(speed[0][1].toPoint(), port->mapToGlobal(QPoint(512, static_cast<int>(std::nearbyint(s.bottom() + 4.0)))));
}

TEST_F(HistoryListViewTest, BusyRowsKeysAndTooltips) {
  // Sixty wide letters do not fit the title column, so the tool tip has to give the full title.
  // The short title of b fits and gets an empty tip.
  model->set_records(Json::array({rec("a", true, QString(60, QChar('W'))), rec("b")}));
  model->set_export_busy("a", true);
  model->set_playback_state("b", {{"playing", true}});
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  // An export blocks download and delete of its row, while copying the text stays possible.
  EXPECT_EQ(view->_control_at(at(0, "download")).second, "busy");
  EXPECT_EQ(view->_control_at(at(0, "delete")).second, "busy");
  EXPECT_EQ(view->_control_at(at(0, "copy")).second, "copy");
  EXPECT_EQ(view->_tooltip_at(at(0, "download")), "Busy");
  EXPECT_EQ(view->_tooltip_at(at(1, "play")), "Pause");
  // A playback error takes the place of the usual waveform tip, so the user reads the reason
  // there.
  model->set_playback_state("b", {{"playback_error", "It failed"}});
  EXPECT_EQ(view->_tooltip_at(at(1, "waveform")), "It failed");
  const QPoint title_point = card(0).info.topLeft().toPoint() + QPoint(5, 5);
  EXPECT_EQ(view->_tooltip_at(title_point), QString(60, QChar('W')));
  EXPECT_EQ(view->_tooltip_at(card(1).info.topLeft().toPoint() + QPoint(5, 5)), "");

  QSignalSpy play(view.get(), &HistoryListView::playRequested);
  QSignalSpy removed(view.get(), &HistoryListView::deleteRequested);
  QSignalSpy copied(view.get(), &HistoryListView::copyRequested);
  QSignalSpy download(view.get(), &HistoryListView::downloadRequested);
  // The keys act on the current row. Row b is used because a is exporting, and its delete and
  // download controls answer as busy.
  view->setCurrentIndex(model->index(1, 0));
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    QSignalSpy* spy;
  } keys[] = {{Qt::Key_Return, Qt::NoModifier, &play},
              {Qt::Key_Enter, Qt::NoModifier, &play},
              {Qt::Key_Space, Qt::NoModifier, &play},
              {Qt::Key_Delete, Qt::NoModifier, &removed},
              {Qt::Key_C, Qt::ControlModifier, &copied},
              {Qt::Key_Insert, Qt::ControlModifier, &copied},
              {Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, &download}};
  for (const Case& c : keys) {
    // Several keys share one spy, three of them for play, so each press is measured against the
    // count just before it.
    const int before = c.spy->count();
    QTest::keyClick(view.get(), static_cast<Qt::Key>(c.key), c.modifiers);
    EXPECT_EQ(c.spy->count(), before + 1) << c.key;
  }
  // S without its modifiers must not download; the count of 1 comes from Ctrl+Shift+S in the
  // table.
  QTest::keyClick(view.get(), Qt::Key_S);
  EXPECT_EQ(download.count(), 1);
}

// The mark of an untyped dictation says why in its tool tip; a typed one, or
// one of an earlier build that cannot tell, has no mark.
TEST_F(HistoryListViewTest, AnUntypedDictationIsMarkedAndItsTipSaysWhy) {
  struct Case {
    const char* name;
    Json typed;
    const char* reason;
    const char* tip;  // nullptr: no mark
  };
  const Case cases[] = {
      {"no text field", Json(false), "no_field", "No field"},
      {"no keyboard road", Json(false), "no_keyboard_road", "No road"},
      {"no clipboard road", Json(false), "no_clipboard_road", "No road"},
      {"chord failed", Json(false), "chord_failed", "Paste failed"},
      {"window closed before the text", Json(false), "window_closed", "Window closed"},
      {"reason unknown to this build", Json(false), "", "Paste failed"},
      {"typed", Json(true), "", nullptr},
      {"unknown", Json(), "", nullptr},
  };
  Json records = Json::array();
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    Json r = rec(QStringLiteral("r%1").arg(i));
    r["created_at"] = "2025-03-01T09:12:00+00:00";
    // A null value stands for a record that cannot tell whether it was typed. It must stay apart
    // from false, because only false gets a mark.
    r["typed"] = cases[i].typed;
    r["not_typed_reason"] = cases[i].reason;
    records.push_back(r);
  }
  model->set_records(records);
  // As wide as the list in a window of the usual size: the title column
  // there has no room beside the date.
  view->resize(520, 110 * static_cast<int>(std::size(cases)));
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const HistoryCardGeometry g = card(i);
    // The rectangle comes from the same card geometry, font and label as the view uses. An empty
    // one means no mark, and then there is no point at which to ask for a tip.
    const QRectF mark =
        HistoryItemDelegate::not_typed_mark_rect(g, view->font(), records[i], QStringLiteral("Not typed"));
    if (!c.tip) {
      EXPECT_TRUE(mark.isEmpty());
      continue;
    }
    ASSERT_FALSE(mark.isEmpty());
    EXPECT_TRUE(g.transcript.contains(mark));  // at the head of the text line
    EXPECT_EQ(view->_tooltip_at(mark.center().toPoint()), c.tip);
    EXPECT_EQ(view->_tooltip_at((g.info.topLeft() + QPointF(5, 5)).toPoint()), "");  // the title keeps its own
  }
}

}  // namespace
}  // namespace pv
