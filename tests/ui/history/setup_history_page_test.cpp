/*
 * Runs the history page against a fake store, a fake player, scripted dialogs and real worker
 * threads, and checks what it lists, plays, copies, exports and deletes. The fixture's build()
 * hands these to the page as callbacks; a test puts records into the service, shows the page and
 * lets the scheduled refresh run. Work the page gives out runs on threads, and its result returns
 * as a queued event on the main thread, so a test has to run the event loop before it looks at the
 * outcome. Holding work back by name and releasing it later fixes the order in which results
 * arrive.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/history/history_media.h"
#include "fakes/fake_history_player.h"
#include "fakes/fake_history_service.h"
#include "support/widget_test.h"
#include "ui/history/history_list_model.h"
#include "ui/history/history_transcript.h"
#include "ui/history/setup_history_page_widget.h"
#include "ui/kit/setup_widgets.h"
#include "ui/setup/setup_page_factories.h"

namespace pv {
namespace {

using namespace history_list;
using testing::FakeHistoryPlayer;
using testing::FakeHistoryService;

// Worker threads as the window's page workers run them: owned here and
// joined at the end; a result reaches the page only while it exists. Work
// whose name starts with a prefix can be held back to stand for a hanging
// export or a slow read.
class TestWorkers {
 public:
  // Releases before joining, since a held thread would otherwise wait for good and the join with
  // it. The threads use the lock and the condition of this object, so they must end before its
  // members go.
  ~TestWorkers() {
    release();
    for (std::thread& thread : _threads) thread.join();
  }
  // Belongs on the test's own thread: names and _threads are changed here without the lock, which
  // covers the hold alone. The name is noted before the thread starts, so a job that is held back
  // is already listed.
  void run(QObject* page, const QString& name, std::function<QString()> work,
           std::function<void(const QString&)> deliver) {
    names << name;
    // Tested inside the queued call, on the main thread, where the page is also destroyed; so the
    // page cannot go between the test and the delivery.
    QPointer<QObject> guard(page);
    _threads.emplace_back([this, name, guard, work = std::move(work), deliver = std::move(deliver)] {
      {
        std::unique_lock lock(_lock);
        // Waits while a hold is on and the name starts with its prefix. An empty prefix, the
        // default of hold(), matches every name.
        _changed.wait(lock, [this, &name] { return !_hold || !name.startsWith(_held_prefix); });
      }
      // Runs after the block above has given the lock back, so jobs can overlap and a long one
      // does not block hold() or release().
      const QString code = work();
      // Posted to the application object, which outlives the page. With the page as the context
      // the call could be aimed at an object already destroyed.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [guard, deliver, code] {
            if (guard) deliver(code);
          },
          Qt::QueuedConnection);
    });
  }
  // Holds work started from now on whose name starts with prefix.
  void hold(const QString& prefix = {}) {
    std::lock_guard lock(_lock);
    _hold = true;
    _held_prefix = prefix;
  }
  void release() {
    {
      // The flag changes under the lock, so a thread that has just found the hold on cannot miss
      // the wake-up before it sleeps.
      std::lock_guard lock(_lock);
      _hold = false;
    }
    _changed.notify_all();
  }
  // Ends the work but delivers nothing: the results are then in the event queue, and the caller
  // must still run processEvents() to see them. Clearing the vector keeps the destructor from
  // joining the same threads twice, and lets run() be used again.
  void join() {
    release();
    for (std::thread& thread : _threads) thread.join();
    _threads.clear();
  }
  // The anchored pattern leaves out the record, speech and list reads that share the list of
  // names; the order is that in which the exports were started.
  QStringList export_names() const {
    return names.filter(QRegularExpression(QStringLiteral("^ParlovanceHistoryExport-")));
  }
  QStringList names;

 private:
  std::mutex _lock;  // guards _hold and _held_prefix
  std::condition_variable _changed;
  bool _hold = false;
  QString _held_prefix;
  std::vector<std::thread> _threads;
};

// Answers the page's file questions without opening a window and keeps what was proposed. An empty
// answer stands for a cancelled dialog; a set one stays in force for later dialogs until a test
// changes it. Questions of yes or no are answered yes.
class ScriptedDialogs : public FileDialogProvider {
 public:
  QString get_save_file_name(QWidget*, const QString&, const QString& initial_path, const QString& filter) override {
    proposed << initial_path;
    filters << filter;
    return answer;
  }
  bool ask_yes_no(QWidget*, const QString&, const QString&) override { return true; }
  QString answer;
  QStringList proposed;
  QStringList filters;
};

// Job names are such a prefix with the item's id behind it, so a test can hold one kind of read
// for the whole list, or for one item as RECORD_JOBS + "a" does.
const QString RECORD_JOBS = QStringLiteral("ParlovanceHistoryRecord-");
const QString SPEECH_JOBS = QStringLiteral("ParlovanceHistorySpeech-");

// A complete record with a ten-second recording and one segment from 0 to 2 s. Keys in extra
// replace the defaults or are added, so item("silent", {{"has_audio", false}}) differs in that one
// field. The recording is a claim of the record: a file exists only once the test gives the
// service a path.
Json item(const char* id, Json extra = Json::object()) {
  Json record = {{"id", id},
                 {"title", std::string("Item ") + id},
                 {"text", std::string("text of ") + id},
                 {"has_audio", true},
                 {"duration_seconds", 10.0},
                 {"created_at", "2025-03-01T12:00:00+00:00"},
                 {"segments", Json::array({{{"text", std::string("text of ") + id}, {"start", 0.0}, {"end", 2.0}}})}};
  for (auto& [key, value] : extra.items()) record[key] = value;
  return record;
}

class SetupHistoryPageTest : public testing::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    service = std::make_shared<FakeHistoryService>();
    dialogs = std::make_shared<ScriptedDialogs>();
    setup_widgets::set_file_dialog_provider(dialogs);
  }
  // The page goes first, so results still under way find it gone. The workers are joined next,
  // while the service and the other members still exist. The dialog provider is shared by the
  // whole program and is put back for the tests that follow.
  void TearDown() override {
    page.reset();
    workers.reset();
    setup_widgets::set_file_dialog_provider(nullptr);
    WidgetTest::TearDown();
  }
  // May be called again within a test: the new page is made before the old one is destroyed, and
  // player then points at the new page's fake. The callbacks read the fixture's members at the
  // time of the call, so settings changed after build() still reach the page.
  void build(bool with_service = true) {
    SetupHistoryPageOptions options;
    options.settings = [this] { return settings; };
    options.history_service = with_service ? service : nullptr;
    options.apply_history_settings = [this](bool enabled, int days) { applied.emplace_back(enabled, days); };
    options.apply_history_playback_rate = [this](double rate) { rates.push_back(rate); };
    options.translate = [this](const QString& key) { return text(key); };
    options.localized_values = [this](const QString& key) { return setup_i18n::localized_values(texts(), key); };
    options.set_uniform_localized_label_height = [this](QLabel* label, int width, const QStringList& keys) {
      setup_i18n::set_uniform_localized_label_height(texts(), label, width, keys);
    };
    options.run_worker = [this](QObject* owner, const QString& name, std::function<QString()> work,
                                std::function<void(const QString&)> deliver) {
      workers->run(owner, name, std::move(work), std::move(deliver));
    };
    options.generator_version = "1.2.3";
    options.make_player = [this](QObject* parent) {
      // Kept as a plain pointer for the tests to look into; it is good for as long as the page it
      // was made for.
      player = new FakeHistoryPlayer(parent);
      return player;
    };
    page = std::make_unique<SetupHistoryPageWidget>(std::move(options));
    page->resize(820, 640);
  }
  // Shows first, because a hidden page puts its refresh off. The scheduled refresh runs inside
  // processEvents(); the selected record's read may still be under way on return.
  void show_and_refresh() {
    page->show();
    page->_schedule_history_refresh();
    QCoreApplication::processEvents();
  }
  // Lets the selected record's read, and the speech re-time it starts, arrive.
  void wait_for_reads() {
    // Both counts stand in one condition, since the end of a record read can start a speech read.
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(
        testing::wait_until([&] { return page->_pending_record_reads() == 0 && page->_pending_speech_reads() == 0; }));
  }
  // Zero bytes, not a real recording: enough for the page to find and open a file, as the fake
  // player decodes nothing. Tests that need speech use late_speech_wav().
  QString audio_file(const QString& name) { return write_file(name, QByteArray(2048, '\0')); }
  HistoryListModel& model() { return *page->_history_model; }

  AppSettings settings;
  std::shared_ptr<FakeHistoryService> service;
  std::shared_ptr<ScriptedDialogs> dialogs;
  std::unique_ptr<TestWorkers> workers = std::make_unique<TestWorkers>();
  std::unique_ptr<SetupHistoryPageWidget> page;
  FakeHistoryPlayer* player = nullptr;
  std::vector<std::pair<bool, int>> applied;
  std::vector<double> rates;
};

TEST_F(SetupHistoryPageTest, RetentionChoiceStartsFromTheSettingsAndSavesChoices) {
  // Row 6 is the choice that turns the history off, so it wins over the 7 days stored beside it.
  // 14 days has no row of its own and falls to row 0; a speed of 3.0 is not offered and becomes
  // 1.0.
  struct Case {
    bool enabled;
    int days;
    double rate;
    int row;
    double model_rate;
  } cases[] = {{true, 30, 1.5, 3, 1.5}, {false, 7, 3.0, 6, 1.0}, {true, 14, 1.0, 0, 1.0}};
  for (const Case& c : cases) {
    settings.history_enabled = c.enabled;
    settings.history_retention_days = c.days;
    settings.history_playback_rate = c.rate;
    build();
    EXPECT_EQ(page->history_retention_combo->currentIndex(), c.row);
    EXPECT_DOUBLE_EQ(model().default_playback_rate(), c.model_rate);
    EXPECT_DOUBLE_EQ(player->rate, c.model_rate);
    EXPECT_GE(page->history_retention_combo->width(), 120);
  }
  // Putting the stored values into the controls must not count as a choice, or opening the page
  // would write the settings back.
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(service->list_calls, 0);
  // The way back from row to setting: row 1 saves one day, row 6 saves disabled with 0 days, row 0
  // saves enabled with 0 days.
  for (const auto& [row, expected] : {std::pair{1, std::pair{true, 1}}, {6, {false, 0}}, {0, {true, 0}}}) {
    page->history_retention_combo->setCurrentIndex(row);
    EXPECT_EQ(applied.back(), expected);
  }
  EXPECT_FALSE(page->history_editor_panel->isVisible());
}

// Hidden, before its first visit, the page reads its list on a worker and
// shows it in place, so that the visit reads nothing again. A change told
// while that read runs, a search typed meanwhile or a failed read leave the
// list to the visit.
TEST_F(SetupHistoryPageTest, AListReadAheadWhileHiddenIsWhatTheFirstVisitShows) {
  // lists_after_visit counts the read ahead too: 1 means the visit read nothing, 2 that it had to
  // read for itself. rows_ahead is what the list holds before the visit, 0 wherever the early
  // result was not used.
  struct Case {
    const char* name;
    bool change_meanwhile;
    bool search_meanwhile;
    bool fail;
    int rows_ahead;
    int lists_after_visit;
  } cases[] = {{"read ahead", false, false, false, 2, 1},
               {"changed meanwhile", true, false, false, 0, 2},
               {"searched meanwhile", false, true, false, 0, 2},
               {"read failed", false, false, true, 0, 2}};
  for (const Case& c : cases) {
    service->records = Json::array({item("a"), item("b")});
    service->list_calls = 0;
    service->fail_list = c.fail;
    build();
    // Held before the read starts, so the change or the search below surely falls while it is
    // under way.
    workers->hold(QStringLiteral("ParlovanceHistoryAhead"));
    page->read_history_ahead();
    if (c.change_meanwhile) page->on_history_updated();
    if (c.search_meanwhile) {
      // With the signals blocked no debounce timer starts, so the page has to notice the new text
      // itself when the result arrives.
      const QSignalBlocker quiet(page->history_search_input);
      page->history_search_input->setText(QStringLiteral("a"));
    }
    workers->join();
    QCoreApplication::processEvents();
    EXPECT_EQ(service->list_calls, 1) << c.name;
    EXPECT_EQ(model().rowCount(), c.rows_ahead) << c.name;
    EXPECT_EQ(page->_history_selected_id, c.rows_ahead > 0 ? "a" : "") << c.name;
    service->fail_list = false;
    show_and_refresh();
    EXPECT_EQ(service->list_calls, c.lists_after_visit) << c.name;
    // The search for "a" is still in the field, and it matches item a but not item b.
    EXPECT_EQ(model().rowCount(), c.search_meanwhile ? 1 : 2) << c.name;
    // The next case replaces the page and resets the call count, so nothing of this one may still
    // be running.
    wait_for_reads();
    workers->join();
  }
}

TEST_F(SetupHistoryPageTest, RefreshesAreCoalescedAndWaitWhileHidden) {
  service->records = Json::array({item("a"), item("b")});
  build();
  // Three notices ask for one read; the page is hidden, so even that one waits for the visit.
  for (int i = 0; i < 3; ++i) page->on_history_updated();
  QCoreApplication::processEvents();
  EXPECT_EQ(service->list_calls, 0);  // hidden
  show_and_refresh();
  EXPECT_EQ(service->list_calls, 1);
  for (int i = 0; i < 3; ++i) page->on_history_updated();
  QCoreApplication::processEvents();
  EXPECT_EQ(service->list_calls, 2);
  EXPECT_EQ(model().rowCount(), 2);
  EXPECT_EQ(page->_history_selected_id, "a");

  // Typing is debounced; Return takes the pending refresh.
  QTest::keyClicks(page->history_search_input, "  b ");
  QTest::keyClick(page->history_search_input, Qt::Key_Return);
  EXPECT_EQ(service->list_calls, 3);
  EXPECT_EQ(service->queries.last(), "b");
  QTest::qWait(200);
  EXPECT_EQ(service->list_calls, 3);

  service->fail_list = true;
  page->on_history_updated();
  QCoreApplication::processEvents();
  EXPECT_TRUE(page->history_empty_panel->isVisible());
  EXPECT_EQ(page->history_empty_title->text(), text("history_error_title"));
  // A failed read leaves the list marked stale, so that a later refresh tries again.
  EXPECT_TRUE(page->_history_dirty);
  service->fail_list = false;
  page->on_history_updated();
  QCoreApplication::processEvents();
  // Three reads before, the failed one and this one: failed reads count as well.
  EXPECT_EQ(service->list_calls, 5);
  EXPECT_FALSE(page->_history_dirty);
}

// While a damaged history is being repaired, the page says so and reads
// the list again until the repair ends, so the items fill in as found.
TEST_F(SetupHistoryPageTest, AHistoryBeingRepairedSaysSoAndFillsIn) {
  service->records = Json::array({item("a")});
  service->repair_running = true;
  build();
  show_and_refresh();
  EXPECT_TRUE(page->history_repair_notice->isVisible());
  EXPECT_EQ(page->history_repair_notice->text(), text("history_repairing"));
  // Its words start at the left edge of the rows below it.
  const QImage shown = render(page.get());
  const QRect notice(page->history_repair_notice->mapTo(page.get(), QPoint(0, 0)),
                     page->history_repair_notice->size());
  // The leftmost painted column inside the notice; a negative value means nothing was painted
  // there, which the next check rules out.
  const int words_left = testing::ink_columns(shown, notice).first;
  ASSERT_GE(words_left, 0);
  EXPECT_LE(std::abs(words_left - page->history_list->mapTo(page.get(), QPoint(0, 0)).x()), 2);
  EXPECT_EQ(model().rowCount(), 1);
  // No notice is sent about these records, so the page must find them through its own repeated
  // reads.
  service->records = Json::array({item("a"), item("b"), item("c")});
  ASSERT_TRUE(testing::wait_until([&] { return model().rowCount() == 3; }));
  EXPECT_TRUE(page->history_repair_notice->isVisible());
  // Reads for other reasons (a search, a change) add no chain of re-reads
  // of their own: about one read per interval, not one more per reason.
  QTest::qWait(50);
  const int before = service->list_calls;
  for (int i = 0; i < 5; ++i) {
    page->on_history_updated();
    QTest::qWait(history_page::HISTORY_REPAIR_REFRESH_MS / 10);
  }
  QTest::qWait(3 * history_page::HISTORY_REPAIR_REFRESH_MS);
  // Five reads answer the five notices. The waits add up to 3.5 intervals (5 times a tenth, then
  // 3), which leaves room for at most four reads of the one repeating chain. A chain started by
  // each notice would go well past nine.
  EXPECT_LE(service->list_calls - before, 5 + 4);
  service->repair_running = false;
  const int calls = service->list_calls;
  ASSERT_TRUE(testing::wait_until([&] { return !page->history_repair_notice->isVisible(); }));
  QTest::qWait(2 * history_page::HISTORY_REPAIR_REFRESH_MS);
  // One more read may be needed to learn that the repair has ended; after that the repeating must
  // stop.
  EXPECT_LE(service->list_calls, calls + 1);
}

// The first recording played starts as fast as a later one: the page has
// its player ready itself once the page first shows a recording, not at its
// making, and not while it has nothing to play (the media stack it brings
// in stays for good).
TEST_F(SetupHistoryPageTest, ThePlayerIsPreparedOnceThePageShowsARecording) {
  build();
  QCoreApplication::processEvents();
  EXPECT_EQ(player->prepares, 0);
  show_and_refresh();
  QCoreApplication::processEvents();
  EXPECT_EQ(player->prepares, 0);  // nothing listed

  service->records = Json::array({item("silent", {{"has_audio", false}})});
  page->on_history_updated();
  QCoreApplication::processEvents();
  EXPECT_EQ(model().rowCount(), 1);
  EXPECT_EQ(player->prepares, 0);  // nothing to play

  // The row with a recording is the second one, not the selected one: being listed is enough to
  // have the player readied.
  service->records = Json::array({item("silent", {{"has_audio", false}}), item("spoken")});
  page->on_history_updated();
  ASSERT_TRUE(testing::wait_until([&] {
    QCoreApplication::processEvents();
    return player->prepares == 1;
  }));
  EXPECT_EQ(player->source, nullptr);  // readied, nothing loaded
  // Hiding and showing the page again must not prepare the player a second time.
  page->hide();
  show_and_refresh();
  QCoreApplication::processEvents();
  EXPECT_EQ(player->prepares, 1);
}

TEST_F(SetupHistoryPageTest, RefreshRereadsTheSelectionAndLetsGoOfAGoneRecording) {
  service->records = Json::array({item("a"), item("b"), item("c")});
  service->set_audio_paths({{"b", audio_file("b.wav")}, {"c", audio_file("c.wav")}});
  build();
  show_and_refresh();
  // Returns straight after the erase, because erasing makes the iterator unfit for another step.
  const auto erase = [&](const char* id) {
    for (auto it = service->records.begin(); it != service->records.end(); ++it)
      if ((*it)["id"] == id) return void(service->records.erase(it));
  };

  // Hidden between the scheduling and the timer: no query, the list stays stale.
  const int listed = service->list_calls;
  page->on_history_updated();
  page->hide();
  QCoreApplication::processEvents();
  EXPECT_EQ(service->list_calls, listed);
  EXPECT_TRUE(page->_history_dirty);

  // The current row is read again by a refresh.
  page->show();
  page->_select_history_item("b");
  wait_for_reads();
  // Taken once the selection's own read is in, so the difference below belongs to the refresh
  // alone.
  const int reads = service->get_calls;
  page->_refresh_history();
  wait_for_reads();
  EXPECT_EQ(service->get_calls, reads + 1);
  EXPECT_EQ(page->_history_selected_id, "b");

  // The playing, selected item is pruned: the first row becomes current, the player lets go.
  page->_play_history_row("b");
  wait_for_reads();
  erase("b");
  page->_refresh_history();
  EXPECT_EQ(page->_history_selected_id, "a");
  EXPECT_EQ(player->source, nullptr);
  EXPECT_TRUE(page->_history_player_item_id.isEmpty());

  // The playing item is still listed but has lost its recording: the player lets go.
  page->_play_history_row("c");
  ASSERT_EQ(page->_history_player_item_id, "c");
  wait_for_reads();
  // With b erased the records are a and c, so index 1 is c.
  service->records[1]["has_audio"] = false;
  page->_refresh_history();
  EXPECT_EQ(page->_history_selected_id, "c");
  EXPECT_TRUE(page->_history_player_item_id.isEmpty());

  // Clearing the search field shows the whole list after the debounce.
  QTest::keyClicks(page->history_search_input, "text of a");
  QTest::keyClick(page->history_search_input, Qt::Key_Return);
  EXPECT_EQ(model().rowCount(), 1);
  page->history_search_input->selectAll();
  QTest::keyClick(page->history_search_input, Qt::Key_Delete);
  // Still the filtered list: the deletion has only started the debounce timer. The wait below
  // gives it up to two seconds to fire.
  EXPECT_EQ(model().rowCount(), 1);
  EXPECT_TRUE(testing::wait_until([&] { return model().rowCount() == 2; }, 2000));
}

TEST_F(SetupHistoryPageTest, EmptyStates) {
  // title is a text key, not the text itself. A store that is simply empty shows the plain panel
  // without a title; a missing service and a search without a match each show a title of their
  // own.
  struct Case {
    const char* name;
    bool with_service;
    Json records;
    const char* query;
    QString title;
    bool plain;
  } cases[] = {{"no service", false, Json::array(), "", "history_unavailable_title", false},
               {"empty store", true, Json::array(), "", "", true},
               {"no match", true, Json::array({item("a")}), "zebra", "history_search_empty_title", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->records = c.records;
    build(c.with_service);
    // Set before the page is shown, so the first refresh already carries the query.
    page->history_search_input->setText(c.query);
    show_and_refresh();
    page->_refresh_history();
    EXPECT_TRUE(page->history_empty_panel->isVisible());
    EXPECT_FALSE(page->history_list->isVisible());
    EXPECT_EQ(page->history_empty_plain->isVisible(), c.plain);
    EXPECT_EQ(page->history_empty_title->isVisible(), !c.plain);
    EXPECT_EQ(page->history_empty_title->text(), c.title.isEmpty() ? QString() : text(c.title));
  }
}

TEST_F(SetupHistoryPageTest, PlayPauseSeekAndRelease) {
  service->records = Json::array({item("a"), item("b"), item("silent", {{"has_audio", false}})});
  service->set_audio_paths({{"a", audio_file("a.wav")}, {"b", audio_file("b.wav")}});
  build();
  show_and_refresh();

  page->_play_history_row("a");
  EXPECT_EQ(page->_history_player_item_id, "a");
  // The player reads from a file object the page owns, so the page must take the source away
  // before it closes that file.
  EXPECT_EQ(player->source, &page->_history_audio_file);
  EXPECT_EQ(player->state, HistoryPlayer::PlayingState);
  EXPECT_TRUE(model().index_for_id("a").data(HISTORY_PLAYING_ROLE).toBool());
  page->_play_history_row("a");
  EXPECT_EQ(player->state, HistoryPlayer::PausedState);
  player->position_ms = 9960;  // within 50 ms of the 10 s length
  page->_play_history_row("a");
  EXPECT_TRUE(player->calls.contains("seek 0"));

  // Seeking another row stops this one and loads that one, not playing.
  page->_seek_history_row("b", 1.7);
  EXPECT_EQ(page->_history_player_item_id, "b");
  EXPECT_EQ(model().index_for_id("a").data(HISTORY_PLAYBACK_PROGRESS_ROLE).toDouble(), 0.0);
  EXPECT_EQ(model().index_for_id("b").data(HISTORY_PLAYBACK_PROGRESS_ROLE).toDouble(), 1.0);
  // The fraction 1.7 is cut to 1.0, and 1.0 of the record's 10 s is 10000 ms. The fraction is
  // kept, so the 12000 ms reported next move the target to 12000.
  EXPECT_EQ(player->calls.last(), "seek 10000");
  EXPECT_NE(player->state, HistoryPlayer::PlayingState);
  // The pending fraction is applied again against the player's own length.
  player->report_duration(12000);
  EXPECT_EQ(player->calls.last(), "seek 12000");
  EXPECT_EQ(page->_history_player_duration_ms, 12000);

  // No recording: the row is disabled, nothing plays.
  page->_play_history_row("silent");
  EXPECT_TRUE(page->_history_player_item_id.isEmpty());
  EXPECT_FALSE(model().index_for_id("silent").data(HISTORY_AUDIO_ENABLED_ROLE).toBool());

  // A player error keeps the recording and shows the panel with a close button.
  page->_play_history_row("a");
  player->report_error(HistoryPlayer::ResourceError);
  EXPECT_EQ(model().index_for_id("a").data(HISTORY_PLAYBACK_ERROR_ROLE).toString(),
            text("history_audio_playback_error"));
  EXPECT_TRUE(page->history_editor_panel->isVisible());
  // The panel's one button reads "close" under a message and must get its "cancel" label back when
  // the message goes.
  EXPECT_EQ(page->history_editor_cancel->text(), text("history_close"));
  QTest::mouseClick(page->history_editor_cancel, Qt::LeftButton);
  EXPECT_FALSE(page->history_editor_panel->isVisible());
  EXPECT_EQ(page->history_editor_cancel->text(), text("history_cancel"));
  EXPECT_EQ(page->_history_player_item_id, "a");

  // A release has three parts: the player loses its source, the file is closed, and the list stops
  // its playback clock.
  page->_release_history_audio_source();
  EXPECT_EQ(player->source, nullptr);
  EXPECT_FALSE(page->_history_audio_file.isOpen());
  EXPECT_TRUE(page->history_list->playback_clock_id().isEmpty());
}

TEST_F(SetupHistoryPageTest, PlaybackMovesBetweenRowsAndDisablesWhatCannotPlay) {
  // Two rows are out of the ordinary: "unsized" has a recording without a known length, and "gone"
  // has a path at which no file was ever written.
  service->records =
      Json::array({item("a"), item("b"), item("unsized", {{"duration_seconds", nullptr}}), item("gone")});
  service->set_audio_paths({{"a", audio_file("a.wav")},
                            {"b", audio_file("b.wav")},
                            {"unsized", audio_file("u.wav")},
                            {"gone", path("deleted.wav")}});
  build();
  show_and_refresh();
  const auto row = [&](const char* id, int role) { return model().index_for_id(id).data(role); };

  // Play on B while A plays: A stops and goes back to 0, B plays at its own speed.
  page->_set_history_row_playback_rate("b", 1.5);
  page->_set_history_row_playback_rate("a", 0.75);
  page->_play_history_row("a");
  EXPECT_DOUBLE_EQ(player->rate, 0.75);
  page->_seek_history_row("a", 0.4);
  EXPECT_DOUBLE_EQ(row("a", HISTORY_PLAYBACK_PROGRESS_ROLE).toDouble(), 0.4);
  page->_play_history_row("b");
  EXPECT_EQ(page->_history_selected_id, "b");
  EXPECT_EQ(page->_history_player_item_id, "b");
  EXPECT_DOUBLE_EQ(row("a", HISTORY_PLAYBACK_PROGRESS_ROLE).toDouble(), 0.0);
  EXPECT_FALSE(row("a", HISTORY_PLAYING_ROLE).toBool());
  EXPECT_DOUBLE_EQ(player->rate, 1.5);
  EXPECT_EQ(player->state, HistoryPlayer::PlayingState);

  // Without a known length every play starts from 0.
  page->_play_history_row("unsized");
  player->position_ms = 3000;
  page->_play_history_row("unsized");  // pauses
  // Cleared after the pause, so what follows belongs to the third call alone. With no length the
  // page cannot tell whether the end was reached, so it seeks to 0 instead of going on from 3000
  // ms.
  player->calls.clear();
  page->_play_history_row("unsized");
  EXPECT_EQ(player->calls, (QStringList{"seek 0", "play"}));

  // A seek on a row whose file went keeps the clicked progress and disables the row.
  page->_seek_history_row("gone", 0.3);
  EXPECT_DOUBLE_EQ(row("gone", HISTORY_PLAYBACK_PROGRESS_ROLE).toDouble(), 0.3);
  EXPECT_FALSE(row("gone", HISTORY_AUDIO_ENABLED_ROLE).toBool());
  EXPECT_TRUE(page->_history_player_item_id.isEmpty());
  EXPECT_FALSE(page->history_editor_panel->isVisible());

  // A release with nothing loaded changes no row.
  QSignalSpy changed(&model(), &QAbstractItemModel::dataChanged);
  page->_release_history_audio_source();
  EXPECT_EQ(changed.count(), 0);

  // No current row: no transcript line, no source.
  page->_play_history_row("a");
  // Clearing the current row must also release the player, since playback belongs to the selected
  // card.
  page->history_list->setCurrentIndex(QModelIndex());
  EXPECT_EQ(page->history_list->transcript(), nullptr);
  EXPECT_EQ(player->source, nullptr);
  EXPECT_TRUE(page->_history_player_item_id.isEmpty());

  // A record that can no longer be read shows the error state.
  wait_for_reads();
  service->fail_get = true;
  page->_select_history_item("b");
  wait_for_reads();
  EXPECT_TRUE(page->history_empty_panel->isVisible());
  EXPECT_EQ(page->history_empty_title->text(), text("history_error_title"));
}

TEST_F(SetupHistoryPageTest, SpeedTextsAndChoices) {
  // The language code is trimmed and its case ignored, and an empty one reads like English. The
  // other languages listed here use a decimal comma, and whole numbers show no decimals.
  struct Case {
    const char* lang;
    const char* texts;
  } cases[] = {{" EN ", "0.5 0.75 1 1.25 1.5 2"}, {"", "0.5 0.75 1 1.25 1.5 2"},   {"fr", "0,5 0,75 1 1,25 1,5 2"},
               {"de", "0,5 0,75 1 1,25 1,5 2"},   {"es", "0,5 0,75 1 1,25 1,5 2"}, {"it", "0,5 0,75 1 1,25 1,5 2"}};
  build();
  for (const Case& c : cases) {
    // Changed after the page was built: the text follows the settings as they are at the call.
    settings.ui_lang = c.lang;
    QStringList shown;
    // chopped(1) drops the multiplication sign, so the table holds bare numbers. A speed outside
    // the offered ones, 3.0 here, reads as 1.
    for (double rate : settings::HISTORY_PLAYBACK_RATES) shown << page->_history_playback_rate_text(rate).chopped(1);
    EXPECT_EQ(shown.join(' '), c.texts) << c.lang;
    EXPECT_EQ(page->_history_playback_rate_text(3.0), QString::fromUtf8("1\u00D7"));
  }
  service->records = Json::array({item("a"), item("b")});
  service->set_audio_paths({{"a", audio_file("a.wav")}});
  show_and_refresh();
  page->_play_history_row("a");
  // Row a is the one loaded, so a new speed for b is saved without touching the player, while one
  // for a reaches it at once. An id that is not in the list saves nothing.
  page->_set_history_row_playback_rate("b", 1.5);
  EXPECT_DOUBLE_EQ(player->rate, 1.0);
  page->_set_history_row_playback_rate("a", 2.0);
  EXPECT_DOUBLE_EQ(player->rate, 2.0);
  EXPECT_EQ(rates, (std::vector<double>{1.5, 2.0}));
  EXPECT_DOUBLE_EQ(model().default_playback_rate(), 2.0);
  page->_set_history_row_playback_rate("gone", 0.5);
  EXPECT_EQ(rates.size(), 2u);
}

TEST_F(SetupHistoryPageTest, ExportsRunOnWorkersAndReportFailures) {
  // The second item has no segments, so there are no times from which to write subtitles.
  service->records = Json::array({item("a"), item("bare", {{"segments", Json::array()}})});
  build();
  show_and_refresh();
  dialogs->answer = path("out/a.txt");
  page->_download_history_row("a");
  EXPECT_TRUE(page->has_running_operation());
  EXPECT_TRUE(model().index_for_id("a").data(HISTORY_EXPORT_BUSY_ROLE).toBool());
  page->_download_history_row("a");  // one export per row
  EXPECT_EQ(workers->export_names(), QStringList{"ParlovanceHistoryExport-a"});
  // Waiting on the page rather than on the file matters: the row is busy until the result has been
  // delivered on the main thread.
  ASSERT_TRUE(testing::wait_until([&] { return !page->has_running_operation(); }));
  EXPECT_FALSE(model().index_for_id("a").data(HISTORY_EXPORT_BUSY_ROLE).toBool());
  EXPECT_TRUE(QFile::exists(path("out/a.txt")));
  EXPECT_FALSE(page->history_editor_panel->isVisible());
  EXPECT_EQ(dialogs->proposed.last(), "Item a.txt");

  page->_set_history_row_export_format("bare", "SRT");
  dialogs->answer = path("out/bare.srt");
  page->_download_history_row("bare");
  EXPECT_EQ(page->_history_selected_id, "bare");  // made current first
  ASSERT_TRUE(testing::wait_until([&] { return !page->has_running_operation(); }));
  EXPECT_TRUE(page->history_editor_panel->isVisible());
  EXPECT_EQ(page->history_editor_label->text(), text("history_action_error"));
  EXPECT_EQ(page->history_editor_cancel->text(), text("history_close"));
  EXPECT_FALSE(QFile::exists(path("out/bare.srt")));

  // Cancelled dialog: nothing runs. Audio format without a recording: error.
  dialogs->answer.clear();
  page->_download_history_row("a");
  EXPECT_FALSE(page->has_running_operation());
  // Closes the message left by the failed subtitles, so that the panel seen below must come from
  // the mp3 attempt.
  page->_cancel_history_editor();
  // The record claims a recording but the service was given no path for it. The refusal comes
  // after the dialog, whose filter was recorded, and before a worker is started.
  dialogs->answer = path("out/a.mp3");
  page->_set_history_row_export_format("a", "mp3");
  page->_download_history_row("a");
  EXPECT_FALSE(page->has_running_operation());
  EXPECT_TRUE(page->history_editor_panel->isVisible());
  EXPECT_EQ(dialogs->filters.last(), "MP3 (*.mp3)");
}

TEST_F(SetupHistoryPageTest, ShutdownWaitsOnceForAllHangingExports) {
  service->records = Json::array({item("first-item-id"), item("b")});
  build();
  show_and_refresh();
  // Without a prefix the hold covers every job started from here on, so neither export can end by
  // itself.
  workers->hold();
  for (const char* id : {"first-item-id", "b"}) {
    dialogs->answer = path(QStringLiteral("out/%1.txt").arg(id));
    page->_download_history_row(id);
  }
  // A job name carries the first eight characters of the id: "first-item-id" becomes "first-it",
  // while "b" stays whole.
  EXPECT_EQ(workers->export_names(), (QStringList{"ParlovanceHistoryExport-first-it", "ParlovanceHistoryExport-b"}));
  QElapsedTimer timer;
  timer.start();
  page->prepare_shutdown(1.5);
  const qint64 waited = timer.elapsed();
  // One limit of 1.5 s serves both exports together; waiting for them in turn would take 3 s and
  // break the upper bound. The lower bound leaves 100 ms for timer steps.
  EXPECT_GE(waited, 1400);
  EXPECT_LT(waited, 2500);
  // The busy marks go although both workers are still held: the page gives up on them once the
  // time is over.
  EXPECT_FALSE(page->has_running_operation());
  EXPECT_FALSE(model().index_for_id("b").data(HISTORY_EXPORT_BUSY_ROLE).toBool());
  // The held exports run only now, after the shutdown has cancelled them, and must find that out
  // before they write.
  workers->join();
  QCoreApplication::processEvents();
  // Cancelled before writing: no file, no message, no new export.
  EXPECT_FALSE(QFile::exists(path("out/b.txt")));
  EXPECT_FALSE(page->history_editor_panel->isVisible());
  page->_download_history_row("b");
  EXPECT_EQ(workers->export_names().size(), 2);

  // A page deleted while its export runs drops the result.
  build();
  show_and_refresh();
  workers->hold();
  dialogs->answer = path("out/late.txt");
  page->_download_history_row("b");
  page.reset();
  workers->join();
  QCoreApplication::processEvents();
  // Deleting the page does not cancel the export as prepare_shutdown() does: the file is still
  // written, and the result finds no page to go to.
  EXPECT_TRUE(QFile::exists(path("out/late.txt")));
}

TEST_F(SetupHistoryPageTest, CopyChoosesTheShownText) {
  service->records =
      Json::array({item("plain"), item("tr", {{"text", "the translation"}, {"original_text", " spoken words "}})});
  build();
  show_and_refresh();
  // The spoken text is copied by default, blanks at its ends included. The translation is copied
  // when the search finds its words there, ignoring case and accents. "words" occurs in the spoken
  // text and "nothing" in neither, so both give the spoken text.
  struct Case {
    const char* id;
    const char* query;
    const char* copied;
  } cases[] = {{"plain", "", "text of plain"},           {"tr", "", " spoken words "},
               {"tr", "TRANSLATION", "the translation"}, {"tr", "tr\u00E0nslation", "the translation"},
               {"tr", "words", " spoken words "},        {"tr", "nothing", " spoken words "}};
  for (const Case& c : cases) {
    page->history_search_input->setText(c.query);
    page->_refresh_history();
    page->_select_history_item("plain");  // the selected card shows its timed line
    wait_for_reads();
    QApplication::clipboard()->clear();
    page->_copy_history_row(c.id);
    EXPECT_EQ(QApplication::clipboard()->text(), c.copied) << c.id << " " << c.query;
  }
  // While the card shows its timed line the recognised text is copied.
  page->history_search_input->setText("translation");
  page->_refresh_history();
  page->_select_history_item("tr");
  wait_for_reads();
  service->set_audio_paths({{"tr", audio_file("tr.wav")}});
  page->_play_history_row("tr");
  player->report_status(HistoryPlayer::BufferedMedia);
  page->_copy_history_row("tr");
  EXPECT_EQ(QApplication::clipboard()->text(), " spoken words ");
  // A text of blanks counts as nothing to copy, and the clipboard keeps what it held.
  service->records[0]["text"] = "   ";
  QApplication::clipboard()->setText("kept");
  page->_copy_history_row("plain");
  EXPECT_EQ(QApplication::clipboard()->text(), "kept");
}

// Ten seconds at 16 kHz: silence, then speech from second five on.
QString late_speech_wav(const QString& path) {
  constexpr int RATE = 16000;
  // 160000 samples, of which those from 80000 on carry a sine of about 178 Hz (0.07 times 16000,
  // divided by 2 pi) at roughly a quarter of full volume.
  std::vector<qint16> samples(10 * RATE);
  for (std::size_t i = 5 * RATE; i < samples.size(); ++i)
    samples[i] = static_cast<qint16>(9000 * std::sin(static_cast<double>(i) * 0.07));
  // Both helpers copy the number's bytes as they lie in memory, which is the order a WAV file
  // wants on a little-endian machine. QByteArray makes its own copy, so pointing at the parameter
  // is fine.
  const auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<quint32>(samples.size() * 2);
  QFile file(path);
  // An empty path tells the caller that the file could not be written; the folder must exist
  // beforehand.
  if (!file.open(QIODevice::WriteOnly)) return {};
  // A plain 44-byte header: PCM, one channel, 32000 bytes a second, 2 bytes a sample, 16 bits. The
  // RIFF size leaves out its own first 8 bytes, hence 36 plus the data: 320000 bytes of samples
  // give 320036.
  file.write("RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(RATE) + u32(RATE * 2) + u16(2) +
             u16(16) + "data" + u32(bytes));
  file.write(reinterpret_cast<const char*>(samples.data()), bytes);
  return path;
}

// Reduces a line to the start times of its spans, so that lines built separately can be compared
// by their timing. No line gives an empty list.
std::vector<double> span_starts(const HistoryTranscriptLine* line) {
  std::vector<double> starts;
  if (line)
    for (const auto& span : line->_spans) starts.push_back(span.begin);
  return starts;
}

TEST_F(SetupHistoryPageTest, SpeechTimelineIsReadOnAWorkerAndRetimesTheShownLine) {
  const Json words = Json::array({{{"text", "one two three four"}, {"start", 0.0}, {"end", 10.0}}});
  service->records = Json::array({item("a", {{"segments", words}, {"text", "one two three four"}}), item("b")});
  // late_speech_wav() opens its file but makes no folder.
  QDir().mkpath(path("media"));
  const QString wav = late_speech_wav(path("media/a.wav"));
  service->set_audio_paths({{"a", wav}, {"b", wav}});
  const SpeechTimeline speech(history_media::history_speech_frames(wav));
  const std::vector<double> estimated = span_starts(std::make_unique<HistoryTranscriptLine>(service->records[0]).get());
  const std::vector<double> retimed =
      span_starts(std::make_unique<HistoryTranscriptLine>(service->records[0], &speech).get());
  // Guards the test itself: with equal times the checks below could not tell the two lines apart.
  // They differ because the segment claims speech from 0 to 10 s while the recording is silent for
  // the first five.
  ASSERT_NE(estimated, retimed);
  build();

  const auto wait_for_record = [&] { return testing::wait_until([&] { return page->_pending_record_reads() == 0; }); };

  // The line shows on the record's own times before the recording is read;
  // the worker's line then replaces it.
  workers->hold(SPEECH_JOBS);
  show_and_refresh();
  ASSERT_TRUE(wait_for_record());
  EXPECT_EQ(page->history_list->transcript_item_id(), "a");
  EXPECT_EQ(span_starts(page->history_list->transcript()), estimated);
  EXPECT_EQ(page->_pending_speech_reads(), 1);
  // The recording's path is looked up by the worker, which is still held, and not by the page when
  // the row is selected.
  EXPECT_EQ(service->audio_path_calls, 0);
  workers->release();
  wait_for_reads();
  EXPECT_EQ(span_starts(page->history_list->transcript()), retimed);
  EXPECT_EQ(service->audio_path_calls, 1);

  // A late result for a row no longer shown is dropped; its timeline is
  // still kept, so each item is read once until the next refresh.
  workers->hold(SPEECH_JOBS);
  page->_select_history_item("b");
  ASSERT_TRUE(wait_for_record());
  page->_select_history_item("a");
  ASSERT_TRUE(wait_for_record());
  // The timeline of a is already kept, yet the retimed line is still made by a speech job. While
  // that job is held the card shows the record's own times.
  EXPECT_EQ(span_starts(page->history_list->transcript()), estimated);
  workers->release();
  wait_for_reads();
  EXPECT_EQ(page->history_list->transcript_item_id(), "a");
  EXPECT_EQ(span_starts(page->history_list->transcript()), retimed);
  for (const char* id : {"b", "a", "b"}) page->_select_history_item(id);
  wait_for_reads();
  // One lookup for a and one for b: the selections just made and a's second line used the kept
  // timelines.
  EXPECT_EQ(service->audio_path_calls, 2);
  page->_refresh_history();  // b stays selected and keeps its line
  page->_select_history_item("a");
  wait_for_reads();
  // The refresh dropped the kept timelines, so selecting a looks its recording up again, the third
  // lookup.
  EXPECT_EQ(service->audio_path_calls, 3);
  EXPECT_EQ(span_starts(page->history_list->transcript()), retimed);
}

TEST_F(SetupHistoryPageTest, RecordIsReadOnAWorkerAndOnlyTheNewestSelectionsReadIsUsed) {
  service->records = Json::array({item("a"), item("b")});
  service->set_audio_paths({{"a", audio_file("a.wav")}});
  build();

  // The selection returns before the record is read; the card shows the
  // list row meanwhile.
  workers->hold(RECORD_JOBS + "a");
  show_and_refresh();
  EXPECT_EQ(page->_history_selected_id, "a");
  EXPECT_EQ(page->_history_selected_record, nullptr);
  EXPECT_EQ(page->history_list->transcript(), nullptr);
  EXPECT_EQ(page->_pending_record_reads(), 1);
  EXPECT_EQ(service->get_calls, 0);

  // Playing before the read has arrived reads the record here.
  page->_play_history_row("a");
  // The worker is still held, so this one read was made directly by the play call; it gives the 10
  // s length at once.
  EXPECT_EQ(service->get_calls, 1);
  EXPECT_EQ(page->_history_player_item_id, "a");
  EXPECT_EQ(page->_history_player_duration_ms, 10000);

  // The newer selection's read is used; the older one, arriving after it, is dropped.
  page->_select_history_item("b");
  // Two reads are open after the selection; a count of 1 means b's has arrived and a's is still
  // held.
  ASSERT_TRUE(testing::wait_until([&] { return page->_pending_record_reads() == 1; }));
  ASSERT_EQ(page->history_list->transcript_item_id(), "b");
  const HistoryTranscriptLine* shown = page->history_list->transcript();
  workers->release();
  wait_for_reads();
  // One read by the play call, one for b, and the released one for a, whose result is not used.
  EXPECT_EQ(service->get_calls, 3);
  EXPECT_EQ(page->_history_selected_id, "b");
  ASSERT_NE(page->_history_selected_record, nullptr);
  EXPECT_EQ(page->_history_selected_record->value("id", ""), "b");
  // The same object, not just equal content: the late result must not even rebuild the line.
  EXPECT_EQ(page->history_list->transcript(), shown);
}

TEST_F(SetupHistoryPageTest, ReadsArrivingAfterShutdownOrThePageAreDropped) {
  service->records = Json::array({item("a"), item("b")});
  QDir().mkpath(path("media"));
  service->set_audio_paths({{"a", late_speech_wav(path("media/a.wav"))}});
  // The counts give the state to reach before the end: with record reads held nothing has arrived,
  // with speech reads held the record is in and its retiming is open.
  struct Case {
    QString held;
    int record_reads;
    int speech_reads;
  } cases[] = {{RECORD_JOBS, 1, 0}, {SPEECH_JOBS, 0, 1}};
  for (const Case& c : cases) {
    for (const bool delete_page : {false, true}) {
      SCOPED_TRACE(c.held.toStdString() + (delete_page ? " deleted" : " shut down"));
      build();
      workers->hold(c.held);
      show_and_refresh();
      ASSERT_TRUE(testing::wait_until([&] {
        return page->_pending_record_reads() == c.record_reads && page->_pending_speech_reads() == c.speech_reads;
      }));
      // Null while the record read is held. The comparison after the shutdown then proves that no
      // line appears late, just as it proves in the other case that the line is not replaced.
      const HistoryTranscriptLine* shown = page->history_list->transcript();
      const bool had_record = page->_history_selected_record != nullptr;
      if (delete_page) {
        page.reset();
      } else {
        page->prepare_shutdown(0.1);
      }
      // Lets the held work finish after the page was shut down or deleted; processEvents() then
      // hands over its result. For a deleted page there is nothing left to compare, and the
      // delivery must simply touch no page.
      workers->join();
      QCoreApplication::processEvents();
      if (!delete_page) {
        EXPECT_EQ(page->history_list->transcript(), shown);
        EXPECT_EQ(page->_history_selected_record != nullptr, had_record);
        EXPECT_EQ(page->_pending_record_reads() + page->_pending_speech_reads(), 0);
      }
    }
  }
}

TEST_F(SetupHistoryPageTest, DeleteReleasesThePlayerFirstAndRefreshes) {
  service->records = Json::array({item("a"), item("b")});
  service->set_audio_paths({{"a", audio_file("a.wav")}});
  build();
  show_and_refresh();
  page->_play_history_row("a");
  service->refuse_delete = true;
  page->_delete_history_row("a");
  // A refused deletion shows a message and keeps both rows; the successful one below takes the
  // message away again.
  EXPECT_TRUE(page->history_editor_panel->isVisible());
  EXPECT_EQ(model().rowCount(), 2);
  EXPECT_EQ(player->source, nullptr);  // released before the store was asked
  service->refuse_delete = false;
  page->_delete_history_row("a");
  EXPECT_FALSE(page->history_editor_panel->isVisible());
  EXPECT_EQ(model().rowCount(), 1);
  // The selection passes to the row that is left.
  EXPECT_EQ(page->_history_selected_id, "b");
  page->_delete_history_row("a");  // already gone
  EXPECT_EQ(service->deleted, (QStringList{"a", "a"}));
  // Removing the last row leads to the plain empty state, the same as for a store that was empty
  // from the start.
  page->_delete_history_row("b");
  QCoreApplication::processEvents();
  EXPECT_TRUE(page->history_empty_plain->isVisible());
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

TEST_F(SetupHistoryPageTest, TheWindowBuildsThePageFromItsTable) {
  const SetupPageFactories table = default_setup_page_factories();
  ASSERT_TRUE(table.pages.contains("history"));
  // Only translate is set, so the page gets no history service and must come up in its unavailable
  // state.
  SetupPageContext context;
  context.translate = [this](const QString& key) { return text(key); };
  const SetupPage built = table.pages.at("history")(context);
  // Takes over the raw pointer at once, so the widget is deleted even if an ASSERT below ends the
  // test early.
  std::unique_ptr<QWidget> owner(built.widget);
  auto* history = dynamic_cast<SetupHistoryPageWidget*>(built.widget);
  ASSERT_NE(history, nullptr);
  // The entry hands out the widget twice, as a plain widget and as the history page; both must be
  // the same object.
  EXPECT_EQ(built.history_page, history);
  history->show();
  built.refresh();
  QCoreApplication::processEvents();
  EXPECT_EQ(history->history_empty_title->text(), text("history_unavailable_title"));
  // Called with no recording loaded and no service behind the page, a state the window can also be
  // in.
  built.release_audio_source();
}

}  // namespace
}  // namespace pv
