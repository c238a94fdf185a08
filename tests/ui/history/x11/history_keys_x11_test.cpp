// On a private X server with a window manager: the history page shown in the
// setup window is worked with real key presses. Tab walks search field,
// retention choice and list; in the list the arrows select, Return and Space
// play and pause, Ctrl+C puts the text on the X clipboard, Ctrl+S asks where
// to export and Delete removes the item.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>

#include "../../setup/setup_test_support.h"
#include "fakes/fake_history_player.h"
#include "fakes/fake_history_service.h"
#include "support/widget_test.h"
#include "support/x11_desktop.h"
#include "ui/foundations/page_workers.h"
#include "ui/history/setup_history_page_widget.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"
#include "ui/setup/setup_window_widget.h"

namespace pv::testing {
namespace {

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
    if (const QString tool = x11::missing_tool({"openbox", "xdotool", "xclip"}); !tool.isEmpty())
      GTEST_SKIP() << tool.toStdString() << " is needed";
    ASSERT_TRUE(programs.start_window_manager());
    dialogs = std::make_shared<RecordingDialogs>();
    setup_widgets::set_file_dialog_provider(dialogs);
  }
  void TearDown() override {
    setup_widgets::set_file_dialog_provider(nullptr);
    programs.stop_all();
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

  x11::Programs programs;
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
  ASSERT_TRUE(x11::activate(&window));
  // The page reads the selected record on a worker: keys act once it is in.
  const auto selected = [&](const QString& id) {
    return [this, id] {
      return page->_history_selected_id == id && page->_pending_record_reads() == 0 &&
             page->_pending_speech_reads() == 0;
    };
  };
  ASSERT_TRUE(wait_until([&] { return page->history_list->count() == 3; }));
  ASSERT_TRUE(wait_until(selected("a")));
  const auto focus_on = [](QWidget* widget) { return [widget] { return QApplication::focusWidget() == widget; }; };

  // Tab order: search field, retention choice, list, and back.
  ASSERT_TRUE(x11::click(page->history_search_input->mapToGlobal(page->history_search_input->rect().center())));
  ASSERT_TRUE(wait_until(focus_on(page->history_search_input)));
  EXPECT_TRUE(x11::press_keys("Tab", focus_on(page->history_retention_combo)));
  EXPECT_TRUE(x11::press_keys("Tab", focus_on(page->history_list)));
  EXPECT_TRUE(x11::press_keys("shift+Tab", focus_on(page->history_retention_combo)));
  ASSERT_TRUE(x11::press_keys("Tab", focus_on(page->history_list)));

  // The arrows move the selection.
  EXPECT_TRUE(x11::press_keys("Down", selected("b")));
  EXPECT_TRUE(x11::press_keys("Down", selected("c")));
  EXPECT_TRUE(x11::press_keys("Up", selected("b")));
  ASSERT_TRUE(x11::press_keys("Up", selected("a")));

  // Return plays, Space pauses.
  EXPECT_TRUE(x11::press_keys("Return", [&] { return player->state == HistoryPlayer::PlayingState; }));
  EXPECT_TRUE(x11::press_keys("space", [&] { return player->state == HistoryPlayer::PausedState; }));

  // Copy puts the shown text on the X clipboard.
  EXPECT_TRUE(x11::press_keys("ctrl+c", [] {
    return x11::run({"xclip", "-selection", "clipboard", "-o"}) == QLatin1String("words of a");
  }));

  // Ctrl+S asks where to export the selected item.
  EXPECT_TRUE(x11::press_keys("ctrl+s", [&] { return !dialogs->proposed.isEmpty(); }));
  EXPECT_EQ(dialogs->proposed, QStringList{"Item a.txt"});

  // Delete removes the selected item at once and the next one is selected.
  ASSERT_TRUE(x11::press_keys("Down", selected("b")));
  EXPECT_TRUE(x11::press_keys("Delete", [&] { return page->history_list->count() == 2; }));
  EXPECT_EQ(service->deleted, QStringList{"b"});
  EXPECT_FALSE(page->_history_selected_id.isEmpty());
  EXPECT_EQ(QApplication::focusWidget(), page->history_list);
}

}  // namespace
}  // namespace pv::testing
