// The job panel: snapshots updated in place or rebuilt, the kept selection
// and scroll position, progress and "queued" between snapshots, the error
// line's timer, format labels and drops on the panel outside the list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "support/export_test_support.h"
#include "support/text_lookup_check.h"
#include "support/widget_test.h"
#include "ui/audio_file/audio_file_job_delegate.h"
#include "ui/audio_file/audio_file_jobs_list.h"
#include "ui/audio_file/audio_file_jobs_panel_widget.h"
#include "ui/audio_file/audio_file_jobs_widget.h"

namespace pv {
namespace {

using audio_file_jobs_widget::JOB_DATA_ROLE;

// Gives all entries the same status and a name made from the id, so two snapshots built from
// different id lists differ in what decides between an in-place update and a rebuild.
Json jobs_with_ids(std::initializer_list<const char*> ids, const char* status = "ready") {
  Json jobs = Json::array();
  for (const char* id : ids)
    jobs.push_back({{"id", id}, {"status", status}, {"source_name", std::string(id) + ".mp3"}});
  return jobs;
}

// The panel gets its texts through a callback into the fixture, so the fixture has to outlive it.
// The member unique_ptr guarantees that.
class AudioFileJobsPanelTest : public testing::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    panel = std::make_unique<AudioFileJobsPanelWidget>([this](const QString& key) { return text(key); });
    panel->resize(420, 300);
  }
  // Reads the record held by the list item, which includes the "_ui_" display fields the panel
  // derives. panel->jobs() is the panel's own copy of the snapshot, and some tests check that both
  // were updated.
  Json row(int r) const { return panel->list_widget->item(r)->data(JOB_DATA_ROLE).value<AudioFileJobRecord>().value; }
  std::unique_ptr<AudioFileJobsPanelWidget> panel;
};

TEST_F(AudioFileJobsPanelTest, SameIdsUpdateInPlaceOtherwiseRebuildWithoutSignals) {
  QSignalSpy selected(panel.get(), &AudioFileJobsPanelWidget::jobSelected);
  Json jobs = jobs_with_ids({"a", "b", "c", "d", "e", "f"});
  panel->set_jobs(jobs);
  EXPECT_EQ(panel->selected_job_id(), QStringLiteral("a"));
  panel->list_widget->setCurrentRow(2);
  EXPECT_EQ(panel->selected_job_id(), QStringLiteral("c"));
  // The only signal so far comes from setCurrentRow(2). The first snapshot selected row 0
  // silently.
  ASSERT_EQ(selected.size(), 1);
  // The pointer identifies the item itself: if a snapshot with the same ids rebuilt the list, row
  // 0 would be a different object afterwards.
  QListWidgetItem* first_item = panel->list_widget->item(0);

  // In place: items kept, current row kept, a recorded id not applied.
  panel->set_selected_job_id(QStringLiteral("e"));
  jobs[0]["status"] = "completed";
  panel->set_jobs(jobs);
  EXPECT_EQ(panel->list_widget->item(0), first_item);
  EXPECT_EQ(row(0)["_ui_status_text"], text("audio_file_job_status_completed").toStdString());
  EXPECT_EQ(panel->list_widget->currentRow(), 2);
  // After an in-place update the recorded id and the current row may disagree: the id is "e" while
  // row 2, which is "c", stays current. The recorded id is applied to the rows only by a rebuild.
  EXPECT_EQ(panel->selected_job_id(), QStringLiteral("e"));

  // Rebuilt: the recorded job stays selected when present, else row 0.
  panel->set_selected_job_id(QStringLiteral("c"));
  // Other ids force a rebuild, and "c" is found again at index 1. The next snapshot has no "c", so
  // row 0 takes over and "y" becomes the recorded id.
  panel->set_jobs(jobs_with_ids({"x", "c", "a"}));
  EXPECT_EQ(panel->list_widget->currentRow(), 1);
  EXPECT_EQ(panel->selected_job_id(), QStringLiteral("c"));
  panel->set_jobs(jobs_with_ids({"y", "z"}));
  EXPECT_EQ(panel->selected_job_id(), QStringLiteral("y"));
  panel->set_selected_job_id(QStringLiteral("d"));
  panel->set_jobs(jobs_with_ids({"d", "q", "d"}));
  // With a repeated id the rebuild ends on the last match, row 2. The list's own _row_for_job_id
  // returns the first match instead, so the two must not be taken as interchangeable.
  EXPECT_EQ(panel->list_widget->currentRow(), 2);
  panel->set_jobs(Json::array());
  EXPECT_TRUE(panel->selected_job_id().isEmpty());
  EXPECT_EQ(panel->list_widget->currentItem(), nullptr);
  // None of the rebuilds, fallbacks or the emptying has emitted jobSelected. A listener can
  // therefore treat the signal as a real selection change and not as an echo of a snapshot.
  EXPECT_EQ(selected.size(), 1);

  // Null entries become empty records: no id, the "queued" text, no tooltip.
  panel->set_jobs(Json::array({nullptr}));
  EXPECT_EQ(row(0)["_ui_status_text"], text("audio_file_job_status_queued").toStdString());
  EXPECT_TRUE(panel->list_widget->item(0)->toolTip().isEmpty());
}

TEST_F(AudioFileJobsPanelTest, RebuildKeepsTheScrollValueClampedToTheNewRange) {
  Json many = Json::array();
  for (int i = 0; i < 40; ++i) many.push_back({{"id", std::to_string(i)}, {"status", "ready"}});
  panel->show();
  panel->set_jobs(many);
  QScrollBar* bar = panel->list_widget->verticalScrollBar();
  // The range has to exceed 1000, or setValue would clamp the position and the later comparison
  // would fail for the wrong reason.
  ASSERT_GT(bar->maximum(), 1000);
  bar->setValue(1000);
  // Dropping the first job changes the id list, so the next set_jobs takes the rebuild path, where
  // the scroll position would be lost if it were not put back.
  many.erase(many.begin());
  panel->set_jobs(many);
  EXPECT_EQ(bar->value(), 1000);
  panel->set_jobs(jobs_with_ids({"a", "b", "c", "d", "e"}));
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(AudioFileJobsPanelTest, ProgressBetweenSnapshotsNeverMovesBackAndStopsAt99) {
  Json jobs = jobs_with_ids({"a", "b"});
  jobs[1]["status"] = "completed";
  panel->set_jobs(jobs);
  // An empty id and an id that is in no row both return false, which tells the caller that nothing
  // was updated.
  EXPECT_FALSE(panel->update_job_progress(QString(), "transcribe", 10, std::nullopt));
  EXPECT_FALSE(panel->update_job_progress(QStringLiteral("zz"), "transcribe", 10, std::nullopt));

  // The stage is trimmed and lowercased, and 150 is capped at 99. The row's status and its text
  // are then derived from the stage, so a "ready" job reads as transcribing before any new
  // snapshot arrives.
  EXPECT_TRUE(panel->update_job_progress(QStringLiteral("a"), QStringLiteral(" Transcribe "), 150, 30.0));
  EXPECT_EQ(row(0)["progress"], 99);
  EXPECT_EQ(row(0)["status"], "transcribing");
  EXPECT_EQ(row(0)["stage"], "transcribe");
  EXPECT_EQ(row(0)["_ui_status_text"], text("audio_file_job_status_transcribing").toStdString());
  EXPECT_EQ(panel->jobs()[0]["progress"], 99);
  // 40 is below the 99 already shown, so the number stays while the stage still advances. "merge"
  // also counts as transcribing, and a missing estimate is stored as null and replaces the earlier
  // 30 seconds.
  EXPECT_TRUE(panel->update_job_progress(QStringLiteral("a"), QStringLiteral("merge"), 40, std::nullopt));
  EXPECT_EQ(row(0)["progress"], 99);
  EXPECT_EQ(row(0)["stage"], "merge");
  EXPECT_EQ(row(0)["status"], "transcribing");
  EXPECT_TRUE(row(0)["eta_seconds"].is_null());
  // A completed row shows the new stage until the next snapshot.
  EXPECT_TRUE(panel->update_job_progress(QStringLiteral("b"), QStringLiteral("transcribe"), 5, std::nullopt));
  EXPECT_EQ(row(1)["status"], "transcribing");
  // A snapshot is authoritative: it overwrites whatever progress calls put into the row in the
  // meantime.
  panel->set_jobs(jobs);
  EXPECT_EQ(row(1)["status"], "completed");
}

TEST_F(AudioFileJobsPanelTest, MarkQueuedClearsTheErrorUntilTheNextSnapshot) {
  Json jobs = Json::array({{{"id", "a"},
                            {"status", "failed"},
                            {"progress", 40},
                            {"error_code", "x"},
                            {"error_message", "boom"},
                            {"eta_seconds", 5},
                            {"export_format", "srt"}}});
  panel->set_jobs(jobs);
  // An empty id is accepted and does nothing. The call after it changes the row and the panel's
  // own copy together, as the checks on row(0) and jobs() show.
  panel->mark_job_queued(QString());
  panel->mark_job_queued(QStringLiteral("a"));
  EXPECT_EQ(row(0)["status"], "queued");
  EXPECT_EQ(row(0)["progress"], 0);
  EXPECT_EQ(row(0)["error_code"], "");
  EXPECT_EQ(row(0)["error_message"], "");
  // Queuing resets status, progress and the two error fields only. The old estimate and the export
  // format stay in the record, and the display texts are derived afresh.
  EXPECT_EQ(row(0)["eta_seconds"], 5);
  EXPECT_EQ(row(0)["_ui_export_text"], "SRT");
  EXPECT_EQ(row(0)["_ui_status_text"], text("audio_file_job_status_queued").toStdString());
  EXPECT_EQ(panel->jobs()[0]["status"], "queued");
  panel->set_jobs(jobs);
  EXPECT_EQ(row(0)["status"], "failed");
}

TEST_F(AudioFileJobsPanelTest, ErrorLineTimerIsNotRestartedByTheSameMessage) {
  QTimer* timer = panel->local_error_timer();
  EXPECT_EQ(timer->interval(), 8000);
  EXPECT_TRUE(timer->isSingleShot());
  // Text that is blank after trimming counts as no message, so the timer must not start for it.
  panel->set_local_error(QStringLiteral("  "));
  EXPECT_FALSE(timer->isActive());
  panel->set_local_error(QStringLiteral(" Disk full "));
  EXPECT_EQ(panel->local_error_label->text(), QStringLiteral("Disk full"));
  EXPECT_EQ(panel->local_error_label->toolTip(), QStringLiteral("Disk full"));
  // Stopping the timer by hand makes a restart visible: if the repeated message started it again,
  // isActive() would turn true.
  timer->stop();
  // The same text: nothing at all happens, not even a restart.
  panel->set_local_error(QStringLiteral("Disk full"));
  EXPECT_FALSE(timer->isActive());
  panel->set_local_error(QStringLiteral("Other"));
  EXPECT_TRUE(timer->isActive());
  // start(1) replaces the 8000 ms interval, so the real timeout handler runs almost at once and
  // the test need not wait eight seconds.
  timer->start(1);
  EXPECT_TRUE(testing::wait_until([&] { return panel->local_error_label->text().isEmpty(); }, 5000));
  // Once the line has been cleared, the same words count as a new message. Blank text then has to
  // remove the message and also stop its timer.
  panel->set_local_error(QStringLiteral("Other"));
  panel->set_local_error(QStringLiteral("   "));
  EXPECT_TRUE(panel->local_error_label->text().isEmpty());
  EXPECT_FALSE(timer->isActive());
}

TEST_F(AudioFileJobsPanelTest, FormatLabelsAndDisplayTexts) {
  // A status the panel does not know reads as itself: the lookup of its text falls back to the key.
  const testing::AllowKeysWithoutText unknown_status;
  // The formats are padded, without a label and absent. Without labels the key is trimmed and
  // uppercased, and a job with no format is shown as TXT.
  Json jobs = Json::array({{{"id", "a"}, {"export_format", " SRT "}},
                           {{"id", "b"}, {"export_format", "txt_timed"}, {"status", "strange"}},
                           {{"id", "c"}, {"source_name", "   "}, {"source_value", "/x/c.mp3"}}});
  panel->set_jobs(jobs);
  EXPECT_EQ(row(0)["_ui_export_text"], "SRT");
  EXPECT_EQ(row(1)["_ui_export_text"], "TXT_TIMED");
  EXPECT_EQ(row(2)["_ui_export_text"], "TXT");
  EXPECT_EQ(row(1)["_ui_status_text"], "strange");
  EXPECT_EQ(row(1)["_ui_eta_prefix"], text("audio_file_jobs_eta").toStdString());
  // A blank source name yields no tooltip. The path in source_value is not used in its place.
  EXPECT_TRUE(panel->list_widget->item(2)->toolTip().isEmpty());

  // Both sides of the map are normalised, so " TXT " is stored as "txt" with the label "Plain",
  // and rows already listed change at once.
  panel->set_option_labels(QMap<QString, QString>{{QStringLiteral(" TXT "), QStringLiteral(" Plain ")}});
  EXPECT_EQ(panel->format_labels().value(QStringLiteral("txt")), QStringLiteral("Plain"));
  EXPECT_EQ(row(2)["_ui_export_text"], "Plain");
  // Calling without an argument keeps the present labels, while passing an empty map removes them
  // and brings back the uppercase keys. The two calls are easy to confuse.
  panel->set_option_labels();
  EXPECT_EQ(row(2)["_ui_export_text"], "Plain");
  panel->set_option_labels(QMap<QString, QString>{});
  EXPECT_EQ(row(0)["_ui_export_text"], "SRT");
  EXPECT_EQ(row(2)["_ui_export_text"], "TXT");
}

TEST_F(AudioFileJobsPanelTest, FocusJobAndDropsOnThePanelOutsideTheList) {
  panel->set_jobs(jobs_with_ids({"a", "b"}));
  QSignalSpy selected(panel.get(), &AudioFileJobsPanelWidget::jobSelected);
  // Row 0 is already current after the snapshot, so focusing it changes nothing and emits nothing.
  // Focusing "b" does emit, unlike a selection made by a snapshot.
  panel->focus_job(QStringLiteral("a"));
  EXPECT_TRUE(selected.isEmpty());
  panel->focus_job(QStringLiteral("b"));
  ASSERT_EQ(selected.size(), 1);
  panel->focus_job(QStringLiteral("nope"));
  EXPECT_EQ(panel->selected_job_id(), QStringLiteral("b"));

  // The panel hands its extensions on to the list, so both drop areas accept the same files.
  panel->set_allowed_extensions({QStringLiteral(".MP3")});
  EXPECT_EQ(panel->list_widget->allowed_extensions(), QStringList({".mp3"}));
  const QString file = path("a.mp3");
  EXPECT_TRUE(QFile(file).open(QIODevice::WriteOnly));
  QSignalSpy active(panel.get(), &AudioFileJobsPanelWidget::externalDropActiveChanged);
  QSignalSpy dropped(panel.get(), &AudioFileJobsPanelWidget::filesDropped);
  const auto wrong = file_drag({path("b.txt")});
  // Emitted on every refused drag over the header, not only on a change.
  EXPECT_FALSE(drag_enter(panel.get(), *wrong, QPoint(5, 5)));
  EXPECT_FALSE(drag_enter(panel.get(), *wrong, QPoint(6, 5)));
  ASSERT_EQ(active.size(), 2);
  EXPECT_FALSE(active[1][0].toBool());
  const auto right = file_drag({file});
  EXPECT_TRUE(drag_enter(panel.get(), *right, QPoint(5, 5)));
  EXPECT_TRUE(drop(panel.get(), *right, QPoint(5, 5)));
  ASSERT_EQ(dropped.size(), 1);
  EXPECT_EQ(dropped[0][0].toStringList(), QStringList({file}));
}

TEST_F(AudioFileJobsPanelTest, KeyboardMovesTheSelectionAndTabReachesTheList) {
  panel->show();
  panel->set_jobs(jobs_with_ids({"a", "b", "c"}));
  QSignalSpy selected(panel.get(), &AudioFileJobsPanelWidget::jobSelected);
  panel->activateWindow();
  // Keyboard focus exists only in an active window, so the test waits for activation. Without the
  // wait, hasFocus() could fail depending on the window system's timing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
  panel->add_button->setFocus();
  ASSERT_TRUE(panel->add_button->hasFocus());
  QTest::keyClick(panel->add_button, Qt::Key_Tab);
  ASSERT_TRUE(panel->list_widget->hasFocus());
  QTest::keyClick(panel->list_widget, Qt::Key_Down);
  QTest::keyClick(panel->list_widget, Qt::Key_End);
  // Down moves from "a" to "b" and End jumps to "c", and each change emits jobSelected once.
  // Moving the focus with Tab emits nothing.
  ASSERT_EQ(selected.size(), 2);
  EXPECT_EQ(selected[0][0].toString(), QStringLiteral("b"));
  EXPECT_EQ(panel->selected_job_id(), QStringLiteral("c"));
}

}  // namespace
}  // namespace pv
