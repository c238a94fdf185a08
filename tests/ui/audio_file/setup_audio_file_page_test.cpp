// The audio-file page against a scripted controller: intake, snapshots and
// failure reporting, selection and the loaded result, the format menu and
// its outside-press guard, row actions, finished transcriptions and the
// downloads in every format.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QStandardPaths>

#include "fakes/fake_audio_file_job_commands.h"
#include "support/export_test_support.h"
#include "support/widget_test.h"
#include "ui/audio_file/audio_file_jobs_list.h"
#include "ui/audio_file/audio_file_jobs_panel_widget.h"
#include "ui/audio_file/audio_file_jobs_widget.h"
#include "ui/audio_file/setup_audio_file_page_widget.h"
#include "ui/kit/setup_widgets.h"

namespace pv {
namespace {

using export_testing::seg;
using testing::FakeAudioFileJobCommands;
using testing::ScriptedFileDialogs;

// Entries in extra overwrite the defaults, so job("c", "failed", {{"updated_at", "t1"}}) carries
// "t1" and not "t0". The fixed defaults keep two otherwise equal records equal when the page
// compares snapshots for new failures.
Json job(const char* id, const char* status, Json extra = Json::object()) {
  Json record = {{"id", id}, {"status", status}, {"updated_at", "t0"}, {"retry_count", 0}};
  for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
  return record;
}

// A test fills the fake controller, calls build() and then drives the page through its slots. File
// dialogs are replaced by scripted ones, so no test waits for a person.
class SetupAudioFilePageTest : public testing::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    dialogs = std::make_shared<ScriptedFileDialogs>();
    setup_widgets::set_file_dialog_provider(dialogs);
    commands = std::make_shared<FakeAudioFileJobCommands>();
  }
  void TearDown() override {
    // The page goes first, while the dialog provider and the base fixture's surroundings still
    // exist. The provider is shared by the whole process, so it is reset to keep this test's
    // script from reaching the next one.
    page.reset();
    setup_widgets::set_file_dialog_provider(nullptr);
    WidgetTest::TearDown();
  }
  SetupAudioFilePageWidget& build(bool with_controller = true) {
    // The new page is constructed before the assignment deletes the old one, so a reference from
    // an earlier build() must not be used after the next call. Overrides are looked up on each
    // text request, so an entry added after build() still takes effect.
    page = std::make_unique<SetupAudioFilePageWidget>(with_controller ? commands : nullptr, [this](const QString& key) {
      const auto found = overrides.find(key);
      return found != overrides.end() ? found->second : text(key);
    });
    page->resize(760, 600);
    return *page;
  }
  QString error_line() const { return page->audio_file_jobs_panel_widget->local_error_label->text(); }
  void clear_error_line() { page->audio_file_jobs_panel_widget->set_local_error(QString()); }
  // A completed job "a" with a loaded two-segment result.
  void load_completed(const Json& result, const char* format = "txt") {
    commands->jobs = Json::array({job("a", "completed", {{"export_format", format}})});
    // Jobs and result must be in the fake before build(), because the page reads the list on
    // construction, selects the first job and loads its result. The assertion confirms that this
    // happened before a test relies on it.
    commands->results["a"] = result;
    build();
    ASSERT_EQ(page->_audio_file_loaded_job_id, QStringLiteral("a"));
  }
  // The language is uppercase on purpose, so that tests can tell the lowercased stored code from
  // the uppercase one shown to users. The two timed segments are what the subtitle checks count
  // later.
  static Json sample_result(const char* source = "interview.final.mp3", const char* language = "FR") {
    return {{"text", "Bonjour tout le monde. Au revoir."},
            {"language", language},
            {"source_name", source},
            {"segments", Json::array({seg(0, 2.5, "Bonjour tout le monde."), seg(2.5, 4, "Au revoir.")})}};
  }

  std::shared_ptr<ScriptedFileDialogs> dialogs;
  std::shared_ptr<FakeAudioFileJobCommands> commands;
  std::map<QString, QString> overrides;
  std::unique_ptr<SetupAudioFilePageWidget> page;
};

TEST_F(SetupAudioFilePageTest, DropZoneStateWithAndWithoutController) {
  // The note is cut at the middle dots, each piece is trimmed and empty pieces are dropped, so
  // this text gives three chips and not four.
  overrides["audio_file_support_note_ffmpeg"] = " MP3 ·  · WAV ·MP4 ";
  SetupAudioFilePageWidget& bare = build(false);
  EXPECT_TRUE(bare.audio_file_jobs_panel_widget->isHidden());
  EXPECT_TRUE(bare.audio_drop_zone->subtitle_label->isHidden());
  EXPECT_TRUE(bare.audio_drop_zone->title_label->isHidden());
  EXPECT_TRUE(bare.audio_drop_zone->acceptDrops());
  EXPECT_EQ(bare.audio_drop_zone->cursor().shape(), Qt::PointingHandCursor);
  QStringList chips;
  for (QLabel* label : bare.format_chip_labels) chips << label->text();
  EXPECT_EQ(chips, QStringList({"MP3", "WAV", "MP4"}));
  // Without a controller there is nothing to hand a file to, so browsing does not even open a
  // dialog.
  bare._browse_audio_file();
  EXPECT_EQ(dialogs->open_calls, 0);
  bare._set_audio_file_candidates({QStringLiteral("/x/a.mp3")});
  EXPECT_TRUE(commands->calls_named("stage").empty());

  // No jobs yet: the zone itself takes drops and clicks.
  SetupAudioFilePageWidget& none = build();
  EXPECT_FALSE(none.audio_file_jobs_panel_widget->isHidden());
  EXPECT_TRUE(none.audio_file_jobs_panel_widget->list_widget->isHidden());
  EXPECT_TRUE(none.audio_drop_zone->acceptDrops());
  EXPECT_EQ(none.audio_drop_zone->cursor().shape(), Qt::PointingHandCursor);

  commands->jobs = Json::array({job("a", "ready")});
  SetupAudioFilePageWidget& full = build();
  EXPECT_FALSE(full.audio_file_jobs_panel_widget->isHidden());
  EXPECT_FALSE(full.audio_file_jobs_panel_widget->list_widget->isHidden());
  // Once jobs are listed, the zone gives up drops and its hand cursor, and the list takes over as
  // the drop target. With an empty list the zone is the target itself.
  EXPECT_FALSE(full.audio_drop_zone->acceptDrops());
  EXPECT_EQ(full.audio_drop_zone->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(full.audio_file_jobs_panel_widget->header_widget->parentWidget(), full.audio_drop_zone->parentWidget());
  // Each build with a controller reads the list once, which makes two here. The page without a
  // controller reads nothing.
  EXPECT_EQ(commands->calls_named("list").size(), 2u);
}

TEST_F(SetupAudioFilePageTest, IntakeStagesSupportedPathsOnceAsGiven) {
  build();
  page->_set_audio_file_candidates(
      {"/m/Talk.MP3", "/m/Talk.MP3", "/m/notes.txt", "/m/.mp3", "", " /m/pad.wav", "/m/clip.mkv"});
  ASSERT_EQ(commands->calls_named("stage").size(), 1u);
  // Seven candidates shrink to three: the repeated path, the .txt file, the bare ".mp3" name and
  // the empty string go. Suffixes match in any case, and the leading space of " /m/pad.wav"
  // survives because it may belong to the real file name.
  EXPECT_EQ(commands->calls_named("stage")[0].paths, QStringList({"/m/Talk.MP3", " /m/pad.wav", "/m/clip.mkv"}));
  // No job was selected yet, so the format falls back to "txt".
  EXPECT_EQ(commands->calls_named("stage")[0].format, QStringLiteral("txt"));
  EXPECT_TRUE(error_line().isEmpty());
  // Staging reloads at once: the new jobs are listed, the first selected.
  EXPECT_EQ(page->audio_file_jobs_panel_widget->list_widget->count(), 3);

  // New files take the selected job's format; a later drop of the same path
  // is a new job.
  commands->jobs[1]["export_format"] = "srt";
  // The page works on its own snapshot, so the changed format has to be reloaded before selecting
  // the job can pass "srt" on to new files.
  page->_load_audio_file_jobs();
  page->_on_audio_file_job_selected(QStringLiteral("staged-2"));
  page->_set_audio_file_candidates({"/m/Talk.MP3"});
  EXPECT_EQ(commands->calls_named("stage").back().format, QStringLiteral("srt"));

  page->_set_audio_file_candidates({"/m/a.txt", "/m/b.doc"});
  // When no candidate is usable, the page shows an error and does not call the controller with an
  // empty list. In the mixed case above, the unsuitable files were skipped without a message.
  EXPECT_EQ(error_line(), text("generic_error"));
  EXPECT_EQ(commands->calls_named("stage").size(), 2u);

  // Refused: no reload.
  commands->stage_accepts = false;
  // The number of list reads is noted first, because a refused staging shows only in the absence
  // of another read.
  const size_t lists = commands->calls_named("list").size();
  page->_set_audio_file_candidates({"/m/c.mp3"});
  EXPECT_EQ(commands->calls_named("list").size(), lists);

  dialogs->open_answers = {"/m/d.flac"};
  commands->stage_accepts = true;
  // The add button leads through the file dialog into the same intake as a drop, so the chosen
  // path arrives as an ordinary stage call.
  page->audio_file_jobs_panel_widget->add_button->click();
  EXPECT_EQ(dialogs->open_calls, 1);
  EXPECT_EQ(dialogs->open_caption, text("audio_file_choose"));
  EXPECT_TRUE(dialogs->open_filter.startsWith(QStringLiteral("Media files (*.wav")));
  EXPECT_EQ(commands->calls_named("stage").back().paths, QStringList({"/m/d.flac"}));
}

// Files dragged over the empty zone see its title and plus; not over a list.
TEST_F(SetupAudioFilePageTest, ADragOverTheEmptyZoneShowsItsTitleAndPlus) {
  build();
  // isVisible() is true only when the parents are shown as well, so the page has to be on screen
  // for the checks on title and plus.
  page->show();
  AudioFileDropZone* zone = page->audio_drop_zone;
  const QString file = path("talk.mp3");
  EXPECT_TRUE(QFile(file).open(QIODevice::WriteOnly));
  EXPECT_TRUE(zone->title_label->isHidden());
  const auto data = file_drag({file});
  EXPECT_TRUE(drag_enter(zone, *data));
  EXPECT_TRUE(zone->property("dragOver").toBool());
  EXPECT_TRUE(zone->title_label->isVisible());
  EXPECT_EQ(zone->title_label->text(), text("audio_file_drop_title"));
  EXPECT_TRUE(zone->plus_label->isVisible());
  EXPECT_TRUE(drop(zone, *data));
  EXPECT_TRUE(zone->title_label->isHidden());
  ASSERT_EQ(commands->calls_named("stage").size(), 1u);
  EXPECT_EQ(page->audio_file_jobs_panel_widget->list_widget->count(), 1);
  // With a job listed, a drag lights the zone and leaves the list in place.
  zone->_set_drag_over(true);
  // The drag state is set directly because a zone with listed jobs no longer accepts drags itself.
  // The title and plus stay hidden so that they do not cover the list.
  EXPECT_TRUE(zone->title_label->isHidden());
  EXPECT_TRUE(zone->plus_label->isHidden());
  zone->_set_drag_over(false);
}

// A message about one job names it and brings its row into view.
TEST_F(SetupAudioFilePageTest, AnExportMessageNamesItsJobAndShowsItsRow) {
  commands->jobs = Json::array();
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h"})
    commands->jobs.push_back(job(id, "completed", {{"source_name", std::string("Talk ") + id + ".mp3"}}));
  Json untimed = sample_result();
  // An "srt" export without segments cannot be timed, which is a simple way to provoke a message
  // that belongs to one particular job.
  untimed["segments"] = Json::array();
  commands->jobs[0]["export_format"] = "srt";
  commands->results["a"] = untimed;
  build();
  page->resize(760, 420);
  page->show();
  AudioFileJobsList* list = page->audio_file_jobs_panel_widget->list_widget;
  // Eight rows in a low window, scrolled to the end, put row 0 out of view. If it started in view,
  // the last check would pass without any scrolling.
  list->scrollToBottom();
  page->_handle_audio_file_job_action(QStringLiteral("a"), QStringLiteral("download"));
  EXPECT_EQ(error_line(), QStringLiteral("Talk a.mp3: ") + text("audio_file_export_timestamps_required"));
  // Lets pending layout and scrolling finish before the row's position is measured.
  QApplication::processEvents();
  EXPECT_TRUE(list->viewport()->rect().contains(list->visualItemRect(list->item(0))));
}

TEST_F(SetupAudioFilePageTest, ADragOverTheListLightsTheZoneAndADropStagesTheFiles) {
  commands->jobs = Json::array({job("a", "ready")});
  build();
  page->show();
  const QString file = path("talk.mp3");
  EXPECT_TRUE(QFile(file).open(QIODevice::WriteOnly));
  QWidget* viewport = page->audio_file_jobs_panel_widget->list_widget->viewport();
  // One suitable file is enough for the drag to be accepted. The text file is filtered out on the
  // way, so only talk.mp3 is staged.
  const auto data = file_drag({file, path("notes.txt")});
  EXPECT_TRUE(drag_enter(viewport, *data));
  // The list receives the drag, but the highlight belongs to the surrounding zone, so the active
  // signal has to travel from list to page and be withdrawn after the drop.
  EXPECT_TRUE(page->audio_drop_zone->property("dragOver").toBool());
  EXPECT_TRUE(drop(viewport, *data));
  EXPECT_FALSE(page->audio_drop_zone->property("dragOver").toBool());
  ASSERT_EQ(commands->calls_named("stage").size(), 1u);
  EXPECT_EQ(commands->calls_named("stage")[0].paths, QStringList({file}));
  EXPECT_EQ(page->audio_file_jobs_panel_widget->list_widget->count(), 2);
}

TEST_F(SetupAudioFilePageTest, LongSelectedFileLineIsCutInTheMiddle) {
  build(false);
  const QString name = QStringLiteral("/recordings/") + QString(200, u'x') + QStringLiteral("-end.mp3");
  page->_set_drop_zone_file_text(name);
  QLabel* line = page->audio_drop_zone->subtitle_label;
  // The line must not demand more width than the page has, or one long path would stretch the
  // layout. Cutting in the middle keeps the folder and the file ending readable, and the tooltip
  // holds the full name.
  EXPECT_LT(line->sizeHint().width(), page->width());
  EXPECT_TRUE(line->text().startsWith(QStringLiteral("/recordings/")));
  EXPECT_TRUE(line->text().endsWith(QStringLiteral("-end.mp3")));
  EXPECT_EQ(line->toolTip(), name);
  page->_set_drop_zone_file_text(QStringLiteral("short.mp3"));
  EXPECT_EQ(line->text(), QStringLiteral("short.mp3"));
  // A short name has to remove the earlier tooltip, otherwise the long path would still appear
  // over it.
  EXPECT_TRUE(line->toolTip().isEmpty());
}

TEST_F(SetupAudioFilePageTest, NewFailuresAreToldOnceInThePagesWords) {
  commands->jobs = Json::array({job("a", "failed", {{"error_code", "provider_busy"}}),
                                job("b", "failed", {{"error_message", "x"}}), job("c", "transcribing")});
  build();
  // Failures already present in the first snapshot only form the baseline. They are not announced,
  // so opening the page does not repeat old errors.
  EXPECT_TRUE(error_line().isEmpty());

  Json jobs = commands->jobs;
  // Job "c" was transcribing in the baseline, so its failure is new, while "a" and "b" are
  // unchanged and stay silent.
  jobs[2] = job("c", "failed", {{"error_code", "transcription_timeout"}, {"updated_at", "t1"}});
  page->on_audio_file_jobs_changed(jobs);
  EXPECT_EQ(error_line(), text("audio_file_transcription_timeout"));

  // Two new failures: both passed in order, the second stays.
  clear_error_line();
  jobs.push_back(job("d", "failed", {{"error_code", "gpu_out_of_memory"}}));
  jobs.push_back(job("e", "interrupted", {{"error_code", "no_result"}}));
  page->on_audio_file_jobs_changed(jobs);
  EXPECT_EQ(error_line(), text("no_result_message"));

  // Canceled without error, and unchanged failures, are not told.
  clear_error_line();
  jobs.push_back(job("f", "canceled"));
  page->on_audio_file_jobs_changed(jobs);
  EXPECT_TRUE(error_line().isEmpty());

  // A retry that fails again with the same code changes the signature.
  jobs[2]["retry_count"] = 1;
  // Status, time and error code of "c" are the same as before. Only the retry count differs, which
  // is why it has to be part of the signature.
  page->on_audio_file_jobs_changed(jobs);
  EXPECT_EQ(error_line(), text("audio_file_transcription_timeout"));
  // The signature joins its parts with bars after trimming and lowercasing the status. Missing
  // values keep their place: the absent code leaves an empty field and the absent retry count
  // reads 0, giving "failed|T||0|Disk full".
  EXPECT_EQ(SetupAudioFilePageWidget::_audio_file_job_event_signature(
                {{"status", " Failed "}, {"updated_at", "T"}, {"error", "Disk full"}}),
            QStringLiteral("failed|T||0|Disk full"));

  struct Case {
    Json job;
    const char* key;
  };
  // A null key means that no message is expected. Codes are matched exactly, so " no_result" with
  // a leading space falls through to the generic text. A canceled job yields a message only if it
  // also carries an error.
  const Case cases[] = {{{{"error_code", "quota_exceeded"}}, "audio_file_live_quota_exhausted_message"},
                        {{{"error_code", "out_of_memory"}}, "local_model_memory_insufficient"},
                        {{{"error_code", "local_model_too_slow"}}, "local_model_too_slow"},
                        {{{"error_code", "local_transcription_model_missing"}}, "local_transcription_model_missing"},
                        {{{"error_code", " no_result"}}, "generic_error"},
                        {{{"status", "interrupted"}}, "generic_error"},
                        {{{"status", "canceled"}, {"error", "x"}}, "generic_error"},
                        {{{"status", "canceled"}}, nullptr}};
  for (const Case& c : cases)
    EXPECT_EQ(page->_localized_audio_file_job_error(c.job), c.key ? text(c.key) : QString()) << c.job.dump();
}

TEST_F(SetupAudioFilePageTest, SelectionFollowsSnapshotsAndLoadsOnlyThatJobsResult) {
  commands->jobs = Json::array({job("a", "completed"), job("b", "completed"), job("c", "ready")});
  commands->results["a"] = sample_result();
  build();
  EXPECT_EQ(page->_audio_file_selected_job_id, QStringLiteral("a"));
  // The sample says "FR" but the page stores "fr". Uppercase is produced again only for display.
  EXPECT_EQ(page->_audio_file_result_language, QStringLiteral("fr"));
  EXPECT_EQ(page->_audio_file_loaded_job_id, QStringLiteral("a"));

  // "b" is gone from the store by the time it is selected: nothing loaded.
  Json jobs = commands->jobs;
  // Removes "b" from the fake store while the page's snapshot still lists it. The result is asked
  // for and comes back empty, and a's transcript must not stay behind under b's selection.
  commands->jobs.erase(1);
  page->_on_audio_file_job_selected(QStringLiteral("b"));
  EXPECT_TRUE(page->_audio_file_loaded_job_id.isEmpty());
  EXPECT_TRUE(page->_audio_file_result_text.isEmpty());
  EXPECT_EQ(commands->calls_named("result").back().job_id, QStringLiteral("b"));

  // The selected job removed: the first job takes over; a loaded result of
  // a job that left the snapshot is cleared.
  page->_on_audio_file_job_selected(QStringLiteral("a"));
  ASSERT_EQ(page->_audio_file_loaded_job_id, QStringLiteral("a"));
  // The snapshot is passed in directly, so it alone decides. With "a" gone, "c" is selected, and
  // since "c" is only ready there is no result to replace the cleared one.
  page->on_audio_file_jobs_changed(Json::array({job("c", "ready")}));
  EXPECT_EQ(page->_audio_file_selected_job_id, QStringLiteral("c"));
  EXPECT_TRUE(page->_audio_file_loaded_job_id.isEmpty());
  EXPECT_TRUE(page->_audio_file_result_text.isEmpty());
  page->on_audio_file_jobs_changed(Json::array());
  EXPECT_TRUE(page->_audio_file_selected_job_id.isEmpty());

  // A list that cannot be read is an empty snapshot.
  commands->list_throws = true;
  // An error thrown by the controller while listing must not leave the page. It ends up as zero
  // rows.
  page->_load_audio_file_jobs();
  EXPECT_EQ(page->audio_file_jobs_panel_widget->list_widget->count(), 0);

  // Selecting from outside: the row is focused after the event loop turns.
  commands->list_throws = false;
  commands->jobs = jobs;
  page->select_audio_file_job(QStringLiteral("c"));
  // The selected id changes at once, but the row follows only when events are processed. Code that
  // reads the current row straight after the call may still see the old one.
  EXPECT_EQ(page->_audio_file_selected_job_id, QStringLiteral("c"));
  QApplication::processEvents();
  EXPECT_EQ(page->audio_file_jobs_panel_widget->list_widget->currentRow(), 2);
  // An empty id selects the first job of the snapshot and does not clear the selection.
  page->select_audio_file_job(QString());
  EXPECT_EQ(page->_audio_file_selected_job_id, QStringLiteral("a"));
  QApplication::processEvents();

  page->audio_file_jobs_panel_widget->jobRemoveRequested(QStringLiteral(" b "));
  // The remove request hands the id on untouched, spaces included, unlike the menu and the row
  // actions, which trim it.
  EXPECT_EQ(commands->calls_named("remove").back().job_id, QStringLiteral(" b "));
}

TEST_F(SetupAudioFilePageTest, FormatMenuOpensForEditableJobsAndStoresTheChoice) {
  commands->jobs = Json::array({job("a", "ready"), job("b", "completed"), job("c", "transcribing")});
  build();
  // These three requests are refused without a menu: "completed" and "transcribing" jobs are not
  // editable, and "speed" is not an option the page offers.
  page->_show_audio_file_job_option_menu(QStringLiteral("b"), QStringLiteral("format"), QPoint(10, 10));
  page->_show_audio_file_job_option_menu(QStringLiteral("c"), QStringLiteral("format"), QPoint(10, 10));
  page->_show_audio_file_job_option_menu(QStringLiteral("a"), QStringLiteral("speed"), QPoint(10, 10));
  EXPECT_FALSE(page->needs_global_event_filter());

  page->_show_audio_file_job_option_menu(QStringLiteral(" a "), QStringLiteral(" FORMAT  "), QPoint(10, 10));
  // A guarded pointer is used because the menu is destroyed during the test. It turns null at that
  // moment and can then be checked.
  QPointer<RoundedMenu> menu = page->_audio_file_job_option_menu;
  ASSERT_TRUE(menu);
  EXPECT_TRUE(menu->isVisible());
  EXPECT_EQ(menu->objectName(), QStringLiteral("AudioFileJobOptionMenu"));
  EXPECT_TRUE(page->needs_global_event_filter());
  QStringList entries;
  for (QAction* action : menu->actions()) entries << action->text();
  EXPECT_EQ(entries, QStringList({text("audio_file_export_txt"), text("audio_file_export_txt_timed"),
                                  text("audio_file_export_srt"), text("audio_file_export_vtt"),
                                  text("audio_file_export_json"), text("audio_file_export_docx")}));
  const size_t lists = commands->calls_named("list").size();
  // The third entry is SRT. Choosing it sends the trimmed id "a" to the controller and then reads
  // the list once more, so the new format comes from the store and not from a local edit.
  menu->actions()[2]->trigger();
  ASSERT_EQ(commands->calls_named("options").size(), 1u);
  EXPECT_EQ(commands->calls_named("options")[0].job_id, QStringLiteral("a"));
  EXPECT_EQ(commands->calls_named("options")[0].format, QStringLiteral("srt"));
  EXPECT_EQ(commands->calls_named("list").size(), lists + 1);
  EXPECT_EQ(page->_audio_file_job_by_id(QStringLiteral("a"))["export_format"], "srt");
  menu->hide();
  EXPECT_FALSE(page->needs_global_event_filter());
  // A hidden menu is scheduled for deletion and not deleted on the spot. Flushing the deferred
  // deletes makes that happen now.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(menu.isNull());

  // A second request while the menu is visible closes it.
  page->_show_audio_file_job_option_menu(QStringLiteral("a"), QStringLiteral("format"), QPoint(10, 10));
  // The second call works as a toggle: it closes the open menu and does not stack another on top
  // of it.
  page->_show_audio_file_job_option_menu(QStringLiteral("a"), QStringLiteral("format"), QPoint(10, 10));
  EXPECT_FALSE(page->needs_global_event_filter());
}

TEST_F(SetupAudioFilePageTest, PressOutsideTheMenuClosesItAndSwallowsThatClick) {
  commands->jobs = Json::array({job("a", "ready")});
  build();
  const auto mouse = [&](QEvent::Type type, QPoint global, Qt::MouseButton button = Qt::LeftButton) {
    // Only the global position matters for telling inside from outside, so the local point is the
    // same in all these events.
    return std::make_unique<QMouseEvent>(type, QPointF(1, 1), QPointF(global), button, button, Qt::NoModifier);
  };
  page->_show_audio_file_job_option_menu(QStringLiteral("a"), QStringLiteral("format"), QPoint(100, 100));
  RoundedMenu* menu = page->_audio_file_job_option_menu;
  ASSERT_TRUE(menu);
  const QPoint inside = menu->mapToGlobal(QPoint(5, 5));
  // A press inside passes through so that the menu can handle its own entries. Events of other
  // types and a null event pass as well, without closing anything.
  EXPECT_FALSE(page->_filter_audio_file_job_option_menu_event(nullptr, mouse(QEvent::MouseButtonPress, inside).get()));
  QEvent other(QEvent::Enter);
  EXPECT_FALSE(page->_filter_audio_file_job_option_menu_event(nullptr, &other));
  EXPECT_FALSE(page->_filter_audio_file_job_option_menu_event(nullptr, nullptr));

  const QPoint outside = menu->mapToGlobal(QPoint(-40, -40));
  // True means the event is consumed, so the widget under the pointer never sees the click that
  // closed the menu. The menu pointer is cleared at once, while the guard remains for the release.
  EXPECT_TRUE(page->_filter_audio_file_job_option_menu_event(nullptr, mouse(QEvent::MouseButtonPress, outside).get()));
  EXPECT_FALSE(menu->isVisible());
  EXPECT_TRUE(page->_audio_file_job_option_menu.isNull());
  EXPECT_TRUE(page->needs_global_event_filter());
  // A press of another button passes; the first release is swallowed.
  EXPECT_FALSE(page->_filter_audio_file_job_option_menu_event(
      nullptr, mouse(QEvent::MouseButtonPress, outside, Qt::RightButton).get()));
  // The guard does not look at the button: the first release of any kind is swallowed and ends it,
  // so the left release after it reaches its target.
  EXPECT_TRUE(page->_filter_audio_file_job_option_menu_event(
      nullptr, mouse(QEvent::MouseButtonRelease, outside, Qt::RightButton).get()));
  EXPECT_FALSE(
      page->_filter_audio_file_job_option_menu_event(nullptr, mouse(QEvent::MouseButtonRelease, outside).get()));
  EXPECT_FALSE(page->needs_global_event_filter());

  // With no release at all the guard ends by itself.
  page->_show_audio_file_job_option_menu(QStringLiteral("a"), QStringLiteral("format"), QPoint(100, 100));
  EXPECT_TRUE(page->_filter_audio_file_job_option_menu_event(nullptr, mouse(QEvent::MouseButtonPress, outside).get()));
  // If the release never arrives, for example because it went to another program, the guard must
  // run out on its own, or the page would swallow a later unrelated release.
  EXPECT_TRUE(testing::wait_until([&] { return !page->needs_global_event_filter(); }, 3000));

  // Dismissal by the window closes the menu and clears the guard.
  page->_show_audio_file_job_option_menu(QStringLiteral("a"), QStringLiteral("format"), QPoint(100, 100));
  QPointer<RoundedMenu> open = page->_audio_file_job_option_menu;
  // Dismissal sets no guard, because no press came before it and so no release is to be expected.
  page->_dismiss_audio_file_job_option_menu();
  EXPECT_FALSE(open->isVisible());
  EXPECT_FALSE(page->needs_global_event_filter());

  // A page destroyed with its menu open leaves no menu behind.
  page->_show_audio_file_job_option_menu(QStringLiteral("a"), QStringLiteral("format"), QPoint(100, 100));
  open = page->_audio_file_job_option_menu;
  // The menu has to go together with the page. A menu left open could still trigger an entry for a
  // page that no longer exists.
  page.reset();
  EXPECT_TRUE(open.isNull());
}

TEST_F(SetupAudioFilePageTest, RowActions) {
  commands->jobs = Json::array({job("a", "ready"), job("b", "failed", {{"error_code", "x"}}), job("c", "queued")});
  commands->refused_launches = {"a"};
  build();
  QListWidget* list = page->audio_file_jobs_panel_widget->list_widget;
  // The fake refuses to launch "a", so the row must stay "ready". It may be marked as queued only
  // after the controller has accepted the job.
  page->_handle_audio_file_job_action(QStringLiteral("a"), QStringLiteral("play"));
  EXPECT_EQ(list->item(0)->data(audio_file_jobs_widget::JOB_DATA_ROLE).value<AudioFileJobRecord>().value["status"],
            "ready");
  // Id and action are normalised before use. The accepted launch marks the row as queued and
  // clears its old error without waiting for a new snapshot.
  page->_handle_audio_file_job_action(QStringLiteral(" b "), QStringLiteral(" PLAY "));
  const Json b = list->item(1)->data(audio_file_jobs_widget::JOB_DATA_ROLE).value<AudioFileJobRecord>().value;
  EXPECT_EQ(b["status"], "queued");
  EXPECT_EQ(b["error_code"], "");
  EXPECT_EQ(page->_audio_file_selected_job_id, QStringLiteral("b"));
  page->_handle_audio_file_job_action(QStringLiteral("c"), QStringLiteral("pause"));
  page->_handle_audio_file_job_action(QString(), QStringLiteral("pause"));
  // An unknown action still selects its job but sends no command, whereas an empty id does
  // nothing. That leaves two launches, counting the refused one, and a single cancel.
  page->_handle_audio_file_job_action(QStringLiteral("a"), QStringLiteral("jump"));
  EXPECT_EQ(page->_audio_file_selected_job_id, QStringLiteral("a"));
  ASSERT_EQ(commands->calls_named("launch").size(), 2u);
  EXPECT_EQ(commands->calls_named("launch")[1].job_id, QStringLiteral("b"));
  ASSERT_EQ(commands->calls_named("cancel").size(), 1u);
  EXPECT_EQ(commands->calls_named("cancel")[0].job_id, QStringLiteral("c"));
}

TEST_F(SetupAudioFilePageTest, FinishedTranscriptions) {
  commands->jobs = Json::array({job("a", "ready"), job("b", "transcribing")});
  build();
  // A blank error shows nothing. Other text is trimmed and shown as received, without being mapped
  // to one of the page's own messages.
  page->on_audio_file_transcription_finished({{"ok", false}, {"error", "   "}});
  EXPECT_TRUE(error_line().isEmpty());
  page->on_audio_file_transcription_finished({{"ok", false}, {"error", " Refused "}, {"file_path", "/x"}});
  EXPECT_EQ(error_line(), QStringLiteral("Refused"));

  Json payload = sample_result();
  payload["ok"] = true;
  payload["job_id"] = "b";
  // The result belongs to "b" while "a" is selected, so it must not be loaded over the selection.
  page->on_audio_file_transcription_finished(payload);
  EXPECT_EQ(page->_audio_file_selected_job_id, QStringLiteral("a"));
  EXPECT_TRUE(page->_audio_file_loaded_job_id.isEmpty());

  overrides["transcription_partial_saved"] = "up to {time}";
  // Fractions are cut off, not rounded: 3725.4 s is 3600 + 2 * 60 + 5, shown as 1:02:05, and 59.9
  // s stays 0:59. Hours are shown even when they are zero, in the form h:mm:ss or h:mm as the
  // value requires.
  for (const auto& [seconds, shown] : {std::pair{3725.4, "up to 1:02:05"}, std::pair{59.9, "up to 0:59"}}) {
    // With no job selected, the finished one is adopted: "b" becomes selected and its result is
    // loaded from the payload.
    page->_audio_file_selected_job_id.clear();
    payload["partial_until_seconds"] = seconds;
    page->on_audio_file_transcription_finished(payload);
    EXPECT_EQ(error_line(), QLatin1String(shown));
    EXPECT_EQ(page->_audio_file_selected_job_id, QStringLiteral("b"));
    EXPECT_EQ(page->_audio_file_loaded_job_id, QStringLiteral("b"));
    EXPECT_EQ(page->_audio_file_result_text, QStringLiteral("Bonjour tout le monde. Au revoir."));
  }
}

TEST_F(SetupAudioFilePageTest, DownloadNamesTheFileAndLabelsTheLanguage) {
  load_completed(sample_result("interview.final.mp3", "FR"));
  // The answer has no ending, so the page has to append the one of the chosen format, and the file
  // is read back as chosen.txt.
  dialogs->save_answer = path("out/chosen");
  QDir().mkpath(path("out"));
  page->_handle_audio_file_job_action(QStringLiteral("a"), QStringLiteral("download"));
  // Only the last suffix is replaced, so a dot inside the name survives: "interview.final.mp3"
  // becomes "interview.final.txt".
  EXPECT_EQ(dialogs->proposed, QStringLiteral("interview.final.txt"));
  EXPECT_EQ(dialogs->save_caption, text("audio_file_download_title"));
  EXPECT_EQ(dialogs->save_filter, text("audio_file_export_filter_txt"));
  QFile written(path("out/chosen.txt"));
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  const QString plain = QString::fromUtf8(written.readAll());
  EXPECT_TRUE(plain.contains(QStringLiteral("File: interview.final.mp3"))) << plain.toStdString();
  EXPECT_TRUE(plain.contains(QStringLiteral("Language: FR")));

  // This payload has neither a source name nor a language. The readable export fills in
  // "audio.wav" and "AUTO", while the structured one leaves the language empty so that a program
  // does not take a placeholder for a code.
  page->_apply_audio_file_result_payload({{"text", "Hi."}});
  EXPECT_TRUE(page->_build_combined_audio_file_export_text().contains(QStringLiteral("File: audio.wav")));
  EXPECT_TRUE(page->_build_combined_audio_file_export_text().contains(QStringLiteral("Language: AUTO")));
  const Json structured = json::parse(page->_build_structured_audio_file_export().toStdString());
  EXPECT_EQ(structured["transcription"]["language"], "");
  EXPECT_EQ(structured["generator"]["version"], PARLOVANCE_VERSION);
  dialogs->save_answer.clear();
  // An empty answer stands for a cancelled dialog and gives false. The proposed name falls back to
  // "transcription" when the source is unknown.
  EXPECT_FALSE(page->_download_audio_file_result());
  EXPECT_EQ(dialogs->proposed, QStringLiteral("transcription.txt"));
  EXPECT_EQ(SetupAudioFilePageWidget::_display_language_code(QStringLiteral(" pt ")), QStringLiteral("PT"));
}

TEST_F(SetupAudioFilePageTest, SubtitlesWithoutTimingAndUnknownFormats) {
  Json untimed = sample_result();
  untimed["segments"] = Json::array();
  load_completed(untimed, "srt");
  dialogs->save_answer = path("never");
  page->_handle_audio_file_job_action(QStringLiteral("a"), QStringLiteral("download"));
  EXPECT_EQ(error_line(), text("audio_file_export_timestamps_required"));
  // The timing check comes before the dialog, so the user is not asked for a place to save
  // something that cannot be written.
  EXPECT_EQ(dialogs->save_calls, 0);

  // "mp3" is no export format, so the page falls back to "txt". Plain text needs no timing, which
  // is why the same untimed result can now be written.
  commands->jobs[0]["export_format"] = "mp3";
  page->_load_audio_file_jobs();
  EXPECT_EQ(page->_selected_audio_file_export_format(), QStringLiteral("txt"));
  dialogs->save_answer = path("plain");
  EXPECT_TRUE(page->_download_audio_file_result());
  EXPECT_TRUE(QFile::exists(path("plain.txt")));
}

TEST_F(SetupAudioFilePageTest, DownloadWritesOnlyTheDownloadedJobsOwnResult) {
  // A canceled job without completed segments: a message, no dialog.
  commands->jobs = Json::array({job("a", "completed"), job("c", "canceled", {{"has_checkpoint", true}})});
  // Job "c" gets an empty object as its result: the job exists but has no text yet. That is told
  // apart from a result that is missing altogether, which ends in the generic error further down.
  commands->results["a"] = sample_result();
  commands->results["c"] = Json::object();
  build();
  dialogs->save_answer = path("out.txt");
  page->_handle_audio_file_job_action(QStringLiteral("c"), QStringLiteral("download"));
  EXPECT_EQ(error_line(), text("audio_file_partial_empty"));
  EXPECT_EQ(dialogs->save_calls, 0);

  // Its partial result is loaded under its own id and written.
  clear_error_line();
  Json partial = sample_result("part.mp3");
  partial["text"] = "Only the start.";
  commands->results["c"] = partial;
  page->_handle_audio_file_job_action(QStringLiteral("c"), QStringLiteral("download"));
  // Loading under the job's own id matters because "a" was selected and loaded before. Writing
  // whatever happened to be loaded would save the wrong transcript.
  EXPECT_EQ(page->_audio_file_loaded_job_id, QStringLiteral("c"));
  QFile out(path("out.txt"));
  ASSERT_TRUE(out.open(QIODevice::ReadOnly));
  EXPECT_TRUE(out.readAll().contains("Only the start."));
  out.close();

  // A completed job that vanished from the store: the generic error, never
  // the transcript still loaded for another job.
  page->_on_audio_file_job_selected(QStringLiteral("a"));
  ASSERT_EQ(page->_audio_file_loaded_job_id, QStringLiteral("a"));
  commands->results.erase("a");
  commands->jobs = Json::array({job("c", "canceled")});
  // The snapshot still lists "a" and "b" although the store has neither, which reproduces a
  // download clicked on a row that is out of date.
  Json snapshot = Json::array({job("a", "completed"), job("b", "completed")});
  page->on_audio_file_jobs_changed(snapshot);
  const int saves = dialogs->save_calls;
  page->_handle_audio_file_job_action(QStringLiteral("b"), QStringLiteral("download"));
  EXPECT_EQ(error_line(), text("generic_error"));
  EXPECT_EQ(dialogs->save_calls, saves);
  EXPECT_TRUE(page->_audio_file_loaded_job_id.isEmpty());

  // A canceled job that completed after a retry loads its full result.
  commands->jobs = Json::array({job("c", "completed")});
  // The partial text of "c" was loaded earlier in this test. Now that the job is completed, the
  // full result must replace it and not be skipped because the id is already known.
  commands->results["c"] = sample_result();
  page->_load_audio_file_jobs();
  page->_on_audio_file_job_selected(QStringLiteral("c"));
  EXPECT_EQ(page->_audio_file_result_text, QStringLiteral("Bonjour tout le monde. Au revoir."));
}

TEST_F(SetupAudioFilePageTest, AFailedWriteIsToldAndLeavesNoFile) {
  load_completed(sample_result());
  // A directory with the target's name makes the write fail, without depending on file
  // permissions.
  QDir().mkpath(path("taken.txt"));
  dialogs->save_answer = path("taken.txt");
  EXPECT_FALSE(page->_download_audio_file_result());
  EXPECT_EQ(error_line(), text("generic_error"));
  EXPECT_TRUE(QFileInfo(path("taken.txt")).isDir());
}

// Each format written by the page and read back by an outside reader.
TEST_F(SetupAudioFilePageTest, EveryFormatIsReadBackByAnOutsideReader) {
  load_completed(sample_result());
  // Changes the format in the store, reloads so that the page's snapshot has it, and saves under
  // the given name. The returned path is what the outside readers open.
  const auto download_as = [&](const char* format, const QString& name) {
    commands->jobs[0]["export_format"] = format;
    page->_load_audio_file_jobs();
    dialogs->save_answer = path(name);
    EXPECT_TRUE(page->_download_audio_file_result()) << format;
    return path(name);
  };
  // Two segments must come back as two cues, so the reader has to understand the timing lines and
  // not merely open the file.
  EXPECT_EQ(export_testing::ffmpeg_cue_count(download_as("srt", "t.srt")), 2);
  EXPECT_EQ(export_testing::ffmpeg_cue_count(download_as("vtt", "t.vtt")), 2);
  const auto json_check = export_testing::run_program("python3", {"-m", "json.tool", download_as("json", "t.json")});
  ASSERT_TRUE(json_check);
  EXPECT_EQ(json_check->exit_code, 0) << json_check->output.toStdString();
  EXPECT_TRUE(json_check->output.contains("\"language\": \"fr\""));
  QFile timed(download_as("txt_timed", "timed.txt"));
  ASSERT_TRUE(timed.open(QIODevice::ReadOnly));
  const QByteArray timed_text = timed.readAll();
  EXPECT_TRUE(timed_text.contains("[00:00] Bonjour")) << timed_text.toStdString();

  const QString docx = download_as("docx", "t.docx");
  const QString office = QStandardPaths::findExecutable("libreoffice");
  const QString pdftotext = QStandardPaths::findExecutable("pdftotext");
  // The skip leaves the test at this point, so it affects only the document check. The other
  // formats have already been verified by then.
  if (office.isEmpty() || pdftotext.isEmpty()) GTEST_SKIP() << "libreoffice or pdftotext is not installed";
  // The converter gets a profile inside the test's own directory, so it neither depends on nor
  // changes the user's settings. The output takes the document's base name, which gives t.pdf.
  const auto converted = export_testing::run_program(office,
                                                     {"-env:UserInstallation=file://" + path("lo-profile"),
                                                      "--headless", "--convert-to", "pdf", "--outdir", root(), docx},
                                                     110000);
  ASSERT_TRUE(converted && converted->exit_code == 0);
  const auto pdf = export_testing::run_program(pdftotext, {path("t.pdf"), "-"});
  ASSERT_TRUE(pdf && pdf->exit_code == 0);
  // Collapsing whitespace joins lines that the page layout wrapped, so a sentence is found even if
  // it was broken in the PDF.
  const QString shown = QString::fromUtf8(pdf->output).simplified();
  EXPECT_TRUE(shown.contains(QStringLiteral("Bonjour tout le monde."))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(text("docx_export_transcription"))) << shown.toStdString();
}

}  // namespace
}  // namespace pv
