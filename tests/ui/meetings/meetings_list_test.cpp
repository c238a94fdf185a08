// The meeting list: row texts, rows kept while nothing visible changes, the
// selection and the view, the add menu, import and delete, and controller
// failures that stay on the status line.
#include <gtest/gtest.h>
#include <time.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>

#include "core/config/interface_texts.h"
#include "meetings_test_support.h"
#include "support/trace_capture.h"
#include "ui/kit/setup_components.h"
#include "ui/lists/media_action_button.h"

namespace pv {
namespace {

using testing::meeting_record;

// Most tests edit controller.records, refresh and read the rows back; others go through clicks and
// the controller's change notice. That notice is queued, so such tests run the event loop before
// they look at its effect. The view_stack indexes used throughout are 0 for the list, 1 for the
// detail and 2 for the empty state.
class MeetingListTest : public testing::MeetingsPageTest {
 protected:
  // The widget set on a row. A rebuild replaces it, so fetch it again after a refresh that may
  // change the row.
  QWidget* row_widget(int row) { return page->meeting_list->itemWidget(page->meeting_list->item(row)); }
  MediaActionButton* row_delete(int row) { return row_widget(row)->findChild<MediaActionButton*>(); }
  // Reads the full text, since the label may display a shortened one.
  QString row_meta(int row) {
    return row_widget(row)->findChild<ElidedTextLabel*>(QStringLiteral("MeetingListMeta"))->full_text();
  }
};

TEST_F(MeetingListTest, StatusTextByStatusStageAndProgress) {
  make_page();
  struct Case {
    Json record;
    QString expected;
  };
  const QString transcribe = text(QStringLiteral("meetings_status_transcribe"));
  // Works on a copy, because QString::replace changes the string it is called on.
  auto percent = [&](int value) { return QString(transcribe).replace("{progress}", QString::number(value)); };
  // Transcription fills the first 80 points of progress, so the row shows progress * 100 / 80 with
  // the fraction dropped: 40 gives 50, 79 gives 98 (98.75) and 79.9 gives 99 (99.875). A number
  // stored as text counts as that number. An empty stage reads as waiting, and an empty error code
  // takes the general failure text.
  const std::vector<Case> cases = {
      {meeting_record("a", "processing", {{"stage", "transcribe"}, {"progress", 0}}), percent(0)},
      {meeting_record("a", "processing", {{"stage", "transcribe"}, {"progress", 40}}), percent(50)},
      {meeting_record("a", "processing", {{"stage", "transcribe"}, {"progress", 79}}), percent(98)},
      {meeting_record("a", "processing", {{"stage", "transcribe"}, {"progress", 80}}), percent(100)},
      {meeting_record("a", "processing", {{"stage", "transcribe"}, {"progress", 79.9}}), percent(99)},
      {meeting_record("a", "processing", {{"stage", "transcribe"}, {"progress", "40"}}), percent(50)},
      {meeting_record("a", "processing", {{"stage", "summary"}}), text("meetings_status_summary")},
      {meeting_record("a", "processing", {{"stage", "charts"}}), text("meetings_status_charts")},
      {meeting_record("a", "processing", {{"stage", ""}}), text("meetings_status_waiting")},
      {meeting_record("a", "ready"), QString()},
      {meeting_record("a", "failed", {{"error_code", "quota_exceeded"}}), text("meetings_failed_quota")},
      {meeting_record("a", "failed", {{"error_code", "no_result"}}), text("meetings_failed_no_result")},
      {meeting_record("a", "failed", {{"error_code", "source_missing"}}), text("meetings_failed_source")},
      {meeting_record("a", "failed", {{"error_code", "network"}}), text("meetings_failed_network")},
      {meeting_record("a", "failed", {{"error_code", "service"}}), text("meetings_failed_service")},
      {meeting_record("a", "failed", {{"error_code", "unsupported_media"}}), text("meetings_failed_format")},
      {meeting_record("a", "failed", {{"error_code", "generic"}}), text("meetings_failed")},
      {meeting_record("a", "failed", {{"error_code", ""}}), text("meetings_failed")},
  };
  for (const Case& c : cases) EXPECT_EQ(page->_status_text(c.record), c.expected) << c.record.dump();
  // Without the placeholder percent() would return the same text for every value, and the cases
  // above would prove nothing about the numbers.
  EXPECT_TRUE(transcribe.contains("{progress}"));
}

// A failed meeting's row says why in every language: each text the row can
// show goes on past the words they all open with, the one for a failure
// nobody foresaw too.
TEST_F(MeetingListTest, EveryFailedRowSaysWhyInEveryLanguage) {
  QStringList keys = {QStringLiteral("meetings_failed")};
  // Taking the keys from the page's own table means that a newly added failure is checked here
  // without touching the test.
  for (const auto& failure : meetings_page::FAILURE_KEYS) keys << QLatin1String(failure.text_key);
  for (const char* language : {"en", "fr", "es", "it", "de"}) {
    SCOPED_TRACE(language);
    const auto table = interface_texts::_load_locale_file(QString::fromLatin1(language),
                                                          QStringLiteral(PARLOVANCE_SOURCE_ROOT "/src/ui/i18n"));
    QStringList texts;
    // A key missing from a language gives an empty text, which then has no reason left and fails
    // below.
    for (const QString& key : keys) texts << table.value(key, {});
    // Finds the opening that all texts share by shortening the first one until each text starts
    // with it. For example, "Failed: no network" and "Failed: file missing" leave "Failed: ".
    QString shared = texts.front();
    for (const QString& text : texts)
      while (!text.startsWith(shared)) shared.chop(1);
    for (int i = 0; i < keys.size(); ++i) {
      const QString reason = texts[i].mid(shared.size());
      // What follows the shared opening must hold at least two words of two or more characters, so
      // punctuation or a single word is not enough.
      EXPECT_GE(reason.count(QRegularExpression(QStringLiteral("\\w{2,}"))), 2)
          << keys[i].toStdString() << ": " << texts[i].toStdString();
    }
  }
}

TEST_F(MeetingListTest, TitleFallsBackToFileNameThenDefault) {
  make_page();
  struct Case {
    const char* title;
    const char* source_name;
    QString expected;
  };
  // A title wins over the file name. Otherwise only the last extension is removed, and not when
  // nothing but dots would remain before it: ".wav" and "..wav" stay whole.
  const Case cases[] = {
      {"Board review", "x.wav", "Board review"},
      {"", "Interview.final.m4a", "Interview.final"},
      {"", ".wav", ".wav"},
      {"", "..wav", "..wav"},
      {"", "notes", "notes"},
      {"", "", text("meeting_default_title")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(page->_title(meeting_record("a", "ready", {{"title", c.title}, {"source_name", c.source_name}})),
              c.expected)
        << c.source_name;
}

TEST_F(MeetingListTest, StartedInLocalTimeAndMetaLine) {
  // Fixes the time zone so that the expected hours do not depend on the machine; tzset makes the C
  // library read the variable again.
  env.set("TZ", QStringLiteral("Europe/Paris"));
  tzset();
  make_page();
  struct Case {
    Json created_at;
    QString expected;
  };
  // Paris is two hours ahead of UTC in July, so 12:30 becomes 14:30, and one hour ahead in
  // December, so 23:59 on the 31st becomes 00:59 on 1 January. A date that cannot be read, or
  // none, gives an empty text.
  const std::vector<Case> cases = {
      {"2026-07-01T12:30:05+00:00", "01/07 14:30"},  // summer time
      {"2026-12-31T23:59:00+00:00", "01/01 00:59"},  // into the next year
      {"2026-01-05T08:00:00", "05/01 08:00"},        // no offset: already local
      {"yesterday", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(page->_started(Json{{"created_at", c.created_at}}), c.expected);

  Json long_one = meeting_record("a", "ready", {{"created_at", "2026-07-01T12:30:05+00:00"}, {"duration", 3725}});
  EXPECT_EQ(page->_list_meta(long_one), QStringLiteral("01/07 14:30 \u00B7 1:02:05"));
  // A zero duration, even one stored as text, is left out along with its separator.
  long_one["duration"] = "0";
  EXPECT_EQ(page->_list_meta(long_one), QStringLiteral("01/07 14:30"));

  controller.records = Json::array(
      {meeting_record("a", "failed", {{"created_at", "2026-07-01T12:30:05+00:00"}, {"error_code", "generic"}})});
  page->refresh();
  // For a failed meeting the reason joins the same line, after the start.
  EXPECT_EQ(row_meta(0), QStringLiteral("01/07 14:30 \u00B7 ") + text("meetings_failed"));
  // Put back, with a second tzset, so that tests run later in this process do not stay on Paris
  // time.
  env.unset("TZ");
  tzset();
}

TEST_F(MeetingListTest, AFailureMessageWrapsAndItsRowGrowsToHoldIt) {
  make_page();
  // The second row is the control: it has no long message and must keep the standard height at
  // every width.
  controller.records = Json::array({meeting_record("a", "failed", {{"error_code", "unsupported_media"}}),
                                    meeting_record("b", "ready")});
  page->refresh();
  page->show();
  // Runs pending events first, because a row's height is only right once the resize and the layout
  // have been handled.
  const auto row_height = [&](int row) {
    QCoreApplication::processEvents();
    return page->meeting_list->visualItemRect(page->meeting_list->item(row)).height();
  };
  const auto meta = [&](int row) { return row_widget(row)->findChild<ElidedTextLabel*>("MeetingListMeta"); };
  struct Case {
    int page_width;
    bool wraps;
  };
  // Narrow, wide, then narrow again: the row must shrink back when the message fits on one line
  // and grow once more afterwards.
  for (const Case c : {Case{340, true}, Case{2400, false}, Case{340, true}}) {
    page->resize(c.page_width, 600);
    const int failed = row_height(0);
    if (c.wraps)
      EXPECT_GT(failed, meetings_page::MEETING_ROW_HEIGHT) << c.page_width;
    else
      EXPECT_EQ(failed, meetings_page::MEETING_ROW_HEIGHT) << c.page_width;
    // The list item and the widget inside it must agree on the height, or the text would be cut or
    // leave a gap.
    EXPECT_EQ(row_widget(0)->height(), failed) << c.page_width;
    // The displayed text equals the full one, so the message was wrapped and not shortened.
    EXPECT_EQ(meta(0)->text(), meta(0)->full_text()) << c.page_width;
    // The label is at least as tall as its wrapped text needs at its present width.
    EXPECT_GE(meta(0)->height(), meta(0)->heightForWidth(meta(0)->width())) << c.page_width;
    EXPECT_EQ(row_height(1), meetings_page::MEETING_ROW_HEIGHT) << c.page_width;
  }
}

TEST_F(MeetingListTest, RowsAreRebuiltOnlyWhenWhatTheyShowChanges) {
  make_page();
  EXPECT_EQ(page->view_stack->currentIndex(), 0);  // before the first refresh
  page->refresh();
  EXPECT_EQ(page->view_stack->currentIndex(), 2);  // no meetings: empty state
  EXPECT_EQ(page->meeting_list->count(), 0);

  controller.records = Json::array(
      {meeting_record("b", "processing", {{"stage", "transcribe"}, {"progress", 40}}), meeting_record("a", "ready")});
  page->refresh();
  ASSERT_EQ(page->meeting_list->count(), 2);
  EXPECT_EQ(page->view_stack->currentIndex(), 0);
  // Each item carries its meeting's id under Qt::UserRole, and the rows keep the controller's
  // order.
  EXPECT_EQ(page->meeting_list->item(0)->data(Qt::UserRole).toString(), "b");
  EXPECT_EQ(page->meeting_list->item(0)->sizeHint().height(), meetings_page::MEETING_ROW_HEIGHT);
  QPointer<QWidget> first = row_widget(0);

  // 40.5 * 100 / 80 = 50.6, shown as 50 like the 40 before it, so the row's widget must be kept.
  controller.records[0]["progress"] = 40.5;  // same whole percentage
  page->refresh();
  EXPECT_EQ(row_widget(0), first.data());

  // 41 * 100 / 80 = 51.25 is shown as 51, a visible change, so the row is rebuilt.
  controller.records[0]["progress"] = 41;  // 51 %
  page->refresh();
  // Old row widgets are deleted later, by an event. No event loop is running here, so that event
  // is delivered by hand before the pointer is checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  EXPECT_TRUE(row_meta(0).endsWith(text("meetings_status_transcribe").replace("{progress}", "51")));

  // A processing meeting cannot be deleted from its row; others can, at once.
  EXPECT_FALSE(row_delete(0)->isEnabled());
  EXPECT_TRUE(row_delete(1)->isEnabled());
  // The controller is called during the click, but the list changes only when the queued notice is
  // handled, so the clicked button is not destroyed inside its own signal.
  row_delete(1)->click();
  EXPECT_EQ(controller.removed, QStringList{"a"});
  EXPECT_EQ(page->meeting_list->count(), 2);  // the change notice is queued
  QCoreApplication::processEvents();
  EXPECT_EQ(page->meeting_list->count(), 1);
  // Clicking delete in a row must not open the meeting as well.
  EXPECT_EQ(page->_selected_id(), QString());
}

TEST_F(MeetingListTest, ChangesFromTheWorkerThreadRefreshLaterOnTheUiThread) {
  make_page();
  controller.records = Json::array({meeting_record("a", "ready")});
  controller.emit_changed_from_worker();
  // The notice alone reads nothing: the page asks for the list later, on its own thread.
  EXPECT_EQ(controller.list_calls, 0);
  ASSERT_TRUE(testing::wait_until([&] { return page->meeting_list->count() == 1; }));
  // One notice leads to one read of the list.
  EXPECT_EQ(controller.list_calls, 1);
}

TEST_F(MeetingListTest, SelectionFollowsTheListAndTheBackButton) {
  make_page();
  controller.records = Json::array({meeting_record("a", "ready"), meeting_record("b", "ready")});
  page->refresh();
  // Leaves the page on the transcript, so that the Summary tab found after the click proves that
  // opening resets it.
  page->_show_tab("transcript");
  page->meeting_list->itemClicked(page->meeting_list->item(1));
  EXPECT_EQ(page->_selected_id(), "b");
  EXPECT_EQ(page->view_stack->currentIndex(), 1);
  EXPECT_EQ(page->tab_stack->currentIndex(), 0);  // opened on the Summary tab

  page->back_button->click();
  EXPECT_EQ(page->_selected_id(), QString());
  EXPECT_EQ(page->view_stack->currentIndex(), 0);

  // An id that is not in the list selects nothing and leaves the list in view.
  page->open_meeting("missing");
  EXPECT_EQ(page->_selected_id(), QString());
  EXPECT_EQ(page->view_stack->currentIndex(), 0);

  page->open_meeting("a");
  controller.records.erase(controller.records.begin());  // deleted elsewhere
  page->refresh();
  // The selected meeting has gone from the controller, so a refresh clears the selection and goes
  // back to the list instead of showing stale details.
  EXPECT_EQ(page->_selected_id(), QString());
  EXPECT_EQ(page->view_stack->currentIndex(), 0);
  controller.records = Json::array();
  page->refresh();
  // Once the last meeting is gone too, the empty state replaces the list.
  EXPECT_EQ(page->view_stack->currentIndex(), 2);
}

TEST_F(MeetingListTest, WithoutControllerThePageStaysEmpty) {
  make_page(false);
  // Without a controller refresh still reports success, and the view stays at 0 instead of moving
  // to the empty state.
  EXPECT_TRUE(page->refresh());
  EXPECT_EQ(page->view_stack->currentIndex(), 0);
  EXPECT_EQ(page->meeting_list->count(), 0);
  page->_import_file();
  page->_delete_selected();
  // The import stops before the file dialog, as nothing could take the chosen file.
  EXPECT_EQ(dialogs->open_calls, 0);
}

TEST_F(MeetingListTest, AddMenuStartsOrImports) {
  make_page();
  controller.records = Json::array({meeting_record("a", "ready")});
  page->refresh();
  page->_show_add_menu();
  // The menu is reached through _open_menu, so its actions can be triggered without showing or
  // clicking a popup.
  ASSERT_TRUE(page->_open_menu);
  const QList<QAction*> actions = page->_open_menu->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), text("meeting_menu_start"));
  EXPECT_EQ(actions[1]->text(), text("meetings_add_import"));
  actions[0]->trigger();
  EXPECT_EQ(start_calls, 1);
  EXPECT_EQ(page->view_stack->currentIndex(), 0);

  // Cancelled dialog: nothing changes.
  actions[1]->trigger();
  EXPECT_EQ(dialogs->open_calls, 1);
  EXPECT_EQ(dialogs->open_filter, QLatin1String(audio_file_support::WHISPER_NATIVE_FILTER_LABEL));
  EXPECT_TRUE(controller.added.isEmpty());
  EXPECT_EQ(page->view_stack->currentIndex(), 0);

  dialogs->open_answer = QStringLiteral("/data/Interview.final.m4a");
  actions[1]->trigger();
  EXPECT_EQ(controller.added, QStringList{dialogs->open_answer});
  // The detail view opens on the new meeting within the same call; no events are processed in
  // between.
  EXPECT_EQ(page->view_stack->currentIndex(), 1);
  EXPECT_EQ(page->title_label->text(), "Interview.final");
  // The imported meeting is not ready yet, so its tabs stay hidden; its title comes from the file
  // name.
  EXPECT_FALSE(page->tab_stack->isVisibleTo(page.get()));
  EXPECT_EQ(page->meeting_list->count(), 2);
}

TEST_F(MeetingListTest, DeletingTheShownMeetingReturnsToTheList) {
  make_page();
  controller.records = Json::array({meeting_record("a", "ready")});
  page->open_meeting("a");
  page->delete_button->click();
  EXPECT_EQ(controller.removed, QStringList{"a"});
  // The selection is cleared during the click, before the change notice arrives. That is why a
  // second delete finds nothing to remove.
  EXPECT_EQ(page->_selected_id(), QString());
  page->_delete_selected();  // a second click before the refresh
  EXPECT_EQ(controller.removed, QStringList{"a"});
  QCoreApplication::processEvents();
  // The view moves only when the queued refresh runs, here to the empty state, as this was the
  // last meeting.
  EXPECT_EQ(page->view_stack->currentIndex(), 2);
}

TEST_F(MeetingListTest, RetryCallsTheControllerAndWaitsForItsChange) {
  make_page();
  controller.records = Json::array({meeting_record("a", "failed", {{"error_code", "network"}})});
  page->open_meeting("a");
  ASSERT_TRUE(page->retry_button->isVisibleTo(page.get()));
  // Counted from here, as opening the meeting has already read the list.
  const int lists = controller.list_calls;
  page->retry_button->click();
  EXPECT_EQ(controller.retried, QStringList{"a"});
  // Retry itself does not read the list; the page waits for the controller's notice, which then
  // causes a single read.
  EXPECT_EQ(controller.list_calls, lists);
  QCoreApplication::processEvents();
  EXPECT_EQ(controller.list_calls, lists + 1);
}

// No controller failure leaves a slot: it is traced, shown on the status line
// and the view stays as it was.
TEST_F(MeetingListTest, ControllerFailuresStayOnTheStatusLine) {
  testing::TraceCapture traces;
  make_page();
  controller.records = Json::array({meeting_record("a", "ready"), meeting_record("b", "failed")});
  page->open_meeting("a");
  // Kept to show at each step that a failure does not rebuild the rows.
  QPointer<QWidget> row = row_widget(0);
  const QString error = text("history_action_error");

  // arm sets the failure and act performs the user action or notice that meets it. They are
  // separate so that the status line is cleared before either runs.
  struct Step {
    const char* name;
    std::function<void()> arm;
    std::function<void()> act;
  };
  const std::vector<Step> steps = {
      {"changed", [&] { controller.fail_list = true; }, [&] { controller.emit_changed_from_worker(); }},
      {"show", [&] { controller.fail_list = true; }, [&] { page->refresh(); }},
      {"open", [&] { controller.fail_list = true; }, [&] { page->open_meeting("b"); }},
      {"import",
       [&] {
         controller.fail_add_file = true;
         dialogs->open_answer = "/data/x.wav";
       },
       [&] { page->_import_file(); }},
      {"detail delete", [&] { controller.fail_remove = true; }, [&] { page->delete_button->click(); }},
      {"row delete", [&] { controller.fail_remove = true; }, [&] { row_delete(1)->click(); }},
  };
  for (const Step& step : steps) {
    // Clears the previous step's message, which is the same text, so each step has to show it
    // again.
    page->status_label->clear();
    page->status_label->hide();
    step.arm();
    step.act();
    // The "changed" step fails only when its queued notice is handled, so events must run before
    // the flags are reset.
    QCoreApplication::processEvents();
    controller.fail_list = controller.fail_add_file = controller.fail_remove = false;
    EXPECT_EQ(page->status_label->text(), error) << step.name;
    EXPECT_TRUE(page->status_label->isVisibleTo(page.get())) << step.name;
    EXPECT_EQ(page->_selected_id(), "a") << step.name;
    // The detail of "a" stays open, even after the failed attempt to open "b" or to delete "a".
    EXPECT_EQ(page->view_stack->currentIndex(), 1) << step.name;
    EXPECT_EQ(row_widget(0), row.data()) << step.name;
  }
  // One trace per step: no failure is lost and none is reported twice.
  EXPECT_EQ(traces.named("page_action_failed").size(), steps.size());
  EXPECT_TRUE(controller.removed.isEmpty());
  EXPECT_TRUE(controller.added.isEmpty());
}

TEST_F(MeetingListTest, MarkupInTitlesStaysText) {
  const QString image = path("red.png");
  QImage red(40, 40, QImage::Format_RGB32);
  red.fill(Qt::red);
  // The picture must really exist. If it did not, no red would appear even in a label that
  // interprets markup, and the test would pass for nothing.
  ASSERT_TRUE(red.save(image));
  const QString title = QStringLiteral("<img src=\"file://%1\">").arg(image);
  make_page();
  controller.records = Json::array({meeting_record("a", "ready", {{"title", title}})});
  page->refresh();
  // This raw pointer is used again after open_meeting. It stays valid because the row's content
  // does not change, so the row is not rebuilt.
  auto* name = row_widget(0)->findChild<ElidedTextLabel*>(QStringLiteral("DictationModeName"));
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  page->open_meeting("a");
  EXPECT_EQ(page->title_label->textFormat(), Qt::PlainText);
  EXPECT_EQ(page->title_label->text(), title);
  page->show();
  // The title appears in two places, the detail header and the list row. The casts give the two
  // label types a common one for the loop.
  for (QWidget* label : {static_cast<QWidget*>(page->title_label), static_cast<QWidget*>(name)}) {
    const QImage shot = render(label);
    bool any_red = false;
    // Looks for a single pure red pixel, which would mean that the tag was loaded as an image
    // instead of being written out as text.
    for (int y = 0; y < shot.height() && !any_red; ++y)
      for (int x = 0; x < shot.width() && !any_red; ++x) any_red = shot.pixelColor(x, y) == QColor(Qt::red);
    EXPECT_FALSE(any_red) << label->objectName().toStdString();
  }
}

}  // namespace
}  // namespace pv
