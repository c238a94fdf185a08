// On a private X server with a window manager: the history page shown in the
// setup window is worked with real key presses. Tab walks search field,
// retention choice and list; in the list the arrows select, Return and Space
// play and pause, Ctrl+C puts the text on the X clipboard, Ctrl+S asks where
// to export and Delete removes the item.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>

#include "../../setup/setup_test_support.h"
#include "fakes/fake_history_player.h"
#include "fakes/fake_history_service.h"
#include "support/widget_test.h"
#include "ui/foundations/page_workers.h"
#include "ui/history/setup_history_page_widget.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"
#include "ui/setup/setup_window_widget.h"

namespace pv::testing {
namespace {

void pump(int ms = 200) {
  const auto until = QDeadlineTimer(ms);
  while (!until.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Runs a program while this process keeps answering X requests (the
// clipboard owner must serve the paste).
QString run(const QStringList& argv) {
  QProcess process;
  process.start(argv.first(), argv.mid(1));
  const auto until = QDeadlineTimer(10000);
  while (process.state() != QProcess::NotRunning && !until.hasExpired()) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    process.waitForFinished(10);
  }
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

void key(const QString& keys) {
  run({"xdotool", "key", "--clearmodifiers", keys});
  pump(150);
}

class RecordingDialogs : public FileDialogProvider {
 public:
  QString get_save_file_name(QWidget*, const QString&, const QString& initial_path, const QString&) override {
    proposed << initial_path;
    return {};
  }
  bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
  QStringList proposed;
};

Json item(const char* id) {
  return {{"id", id},
          {"title", std::string("Item ") + id},
          {"text", std::string("words of ") + id},
          {"has_audio", true},
          {"duration_seconds", 10.0},
          {"created_at", "2025-03-01T12:00:00+00:00"},
          {"segments", Json::array({{{"text", std::string("words of ") + id}, {"start", 0.0}, {"end", 2.0}}})}};
}

class HistoryKeysX11Test : public WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    if (QStandardPaths::findExecutable("openbox").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty() ||
        QStandardPaths::findExecutable("xclip").isEmpty())
      GTEST_SKIP() << "openbox, xdotool and xclip are needed";
    window_manager.start("openbox", {"--sm-disable"});
    ASSERT_TRUE(wait_until(
        [] {
          return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id");
        },
        10000));
    dialogs = std::make_shared<RecordingDialogs>();
    setup_widgets::set_file_dialog_provider(dialogs);
  }
  void TearDown() override {
    setup_widgets::set_file_dialog_provider(nullptr);
    if (window_manager.state() != QProcess::NotRunning) {
      window_manager.kill();
      window_manager.waitForFinished(5000);
    }
    WidgetTest::TearDown();
  }

  SetupPageFactories history_only() {
    SetupPageFactories factories;
    factories.pages["history"] = [this](const SetupPageContext& context) {
      SetupHistoryPageOptions options;
      options.history_service = service;
      options.translate = context.translate;
      PageWorkers* workers = context.workers;
      options.run_worker = [workers](QObject* owner, const QString& name, std::function<QString()> work,
                                     std::function<void(const QString&)> deliver) {
        workers->start<QString>(owner, name, std::move(work), std::move(deliver));
      };
      options.make_player = [this](QObject* parent) {
        player = new FakeHistoryPlayer(parent);
        return player;
      };
      page = new SetupHistoryPageWidget(std::move(options), context.parent);
      SetupPage built;
      built.widget = page;
      built.history_page = page;
      built.refresh = [built_page = page] { built_page->_schedule_history_refresh(); };
      return built;
    };
    return factories;
  }

  QProcess window_manager;
  std::shared_ptr<FakeHistoryService> service = std::make_shared<FakeHistoryService>();
  std::shared_ptr<RecordingDialogs> dialogs;
  SetupHistoryPageWidget* page = nullptr;
  FakeHistoryPlayer* player = nullptr;
};

TEST_F(HistoryKeysX11Test, KeysReachEveryControlOfThePage) {
  service->records = Json::array({item("a"), item("b"), item("c")});
  service->set_audio_paths({{"a", write_file("a.wav", QByteArray(64, '\0'))}});
  MemorySettings settings;
  SetupWindowWidget window(settings, std::nullopt, history_only());
  window.move(60, 60);
  window.show();
  window.show_page("history");
  ASSERT_NE(page, nullptr);
  run({"xdotool", "windowactivate", "--sync", QString::number(window.winId())});
  ASSERT_TRUE(wait_until(
      [&] {
        return window.isActiveWindow() && page->history_list->count() == 3 && page->_pending_record_reads() == 0 &&
               page->_pending_speech_reads() == 0;
      },
      5000));

  // Tab order: search field, retention choice, list, and back.
  const QPoint search = page->history_search_input->mapToGlobal(page->history_search_input->rect().center());
  run({"xdotool", "mousemove", QString::number(search.x()), QString::number(search.y()), "click", "1"});
  pump();
  EXPECT_EQ(QApplication::focusWidget(), page->history_search_input);
  key("Tab");
  EXPECT_EQ(QApplication::focusWidget(), page->history_retention_combo);
  key("Tab");
  EXPECT_EQ(QApplication::focusWidget(), page->history_list);
  key("shift+Tab");
  EXPECT_EQ(QApplication::focusWidget(), page->history_retention_combo);
  key("Tab");
  ASSERT_EQ(QApplication::focusWidget(), page->history_list);

  // The arrows move the selection.
  EXPECT_EQ(page->_history_selected_id, "a");
  key("Down");
  EXPECT_EQ(page->_history_selected_id, "b");
  key("Down");
  key("Up");
  EXPECT_EQ(page->_history_selected_id, "b");
  key("Up");
  ASSERT_EQ(page->_history_selected_id, "a");

  // Return plays, Space pauses.
  key("Return");
  EXPECT_EQ(player->state, QMediaPlayer::PlayingState);
  key("space");
  EXPECT_EQ(player->state, QMediaPlayer::PausedState);

  // Copy puts the shown text on the X clipboard.
  key("ctrl+c");
  EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-o"}), "words of a");

  // Ctrl+S asks where to export the selected item.
  key("ctrl+s");
  EXPECT_EQ(dialogs->proposed, QStringList{"Item a.txt"});

  // Delete removes the selected item at once and the next one is selected.
  key("Down");
  key("Delete");
  EXPECT_EQ(service->deleted, QStringList{"b"});
  pump();
  EXPECT_EQ(page->history_list->count(), 2);
  EXPECT_FALSE(page->_history_selected_id.isEmpty());
  EXPECT_EQ(QApplication::focusWidget(), page->history_list);
}

}  // namespace
}  // namespace pv::testing
