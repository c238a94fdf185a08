// On a private X server with a window manager: the overlay, its menus and
// lists never take the keyboard focus from the application in front, and
// their windows carry the hints that say so. Only a click into an open
// panel moves the focus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTest>

#include "platform/process.h"
#include "support/temp_env.h"
#include "support/x11_desktop.h"
#include "ui/overlay/overlay_combo_box.h"
#include "ui/overlay/overlay_window.h"

namespace pv::testing {
namespace {

QString window_props(const QWidget* widget) {
  return x11::window_properties(widget->winId(),
                                {"_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_USER_TIME", "WM_HINTS"});
}

class OverlayFocusTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    if (const QString tool = x11::missing_tool({"openbox", "xmessage", "xdotool", "xprop"}); !tool.isEmpty())
      GTEST_SKIP() << tool.toStdString() << " is needed";
    ASSERT_TRUE(programs.start_window_manager());
    ASSERT_TRUE(programs.start_focus_holder()) << "focus on: " << x11::focused_window_name().toStdString();
  }
  void TearDown() override {
    programs.stop_all();
    TempEnvTest::TearDown();
  }

  x11::Programs programs;
};

TEST_F(OverlayFocusTest, NothingButAnOpenPanelTakesTheFocus) {
  OverlayWindow overlay;
  overlay.configure([] { return OverlayWindow::RecordingState{QString(), true}; }, nullptr);
  // Nothing happens for a while: the focus stays where it was.
  const auto still_holder = [](const char* step) {
    x11::settle();
    EXPECT_EQ(x11::focused_window_name(), QStringLiteral("xmessage")) << step;
  };
  overlay.show_idle();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay));
  still_holder("show_idle");
  const QString bubble = window_props(&overlay);
  EXPECT_TRUE(bubble.contains("_NET_WM_WINDOW_TYPE_UTILITY")) << bubble.toStdString();
  EXPECT_TRUE(bubble.contains("_NET_WM_STATE_ABOVE")) << bubble.toStdString();
  EXPECT_TRUE(bubble.contains("_NET_WM_USER_TIME(CARDINAL) = 0")) << bubble.toStdString();
  EXPECT_TRUE(bubble.contains("Client accepts input or input focus: False")) << bubble.toStdString();

  overlay.set_active(true);
  still_holder("set_active");
  overlay.toggle_menu();
  still_holder("toggle_menu");
  QMenu* quick_menu = overlay.findChild<QMenu*>(QStringLiteral("QuickMenu"));
  ASSERT_NE(quick_menu, nullptr);
  const QString menu = window_props(quick_menu);
  EXPECT_TRUE(menu.contains("_NET_WM_WINDOW_TYPE_UTILITY")) << menu.toStdString();
  EXPECT_TRUE(menu.contains("Client accepts input or input focus: False")) << menu.toStdString();
  // The pointer rests on the menu, so that it does not close by itself.
  const QPoint on_menu = quick_menu->geometry().center();
  ASSERT_TRUE(x11::move_pointer(on_menu));
  for (OverlayComboBox* combo : overlay.findChildren<OverlayComboBox*>()) {
    combo->showPopup();
    still_holder("combo popup");
    ASSERT_NE(combo->popup_menu(), nullptr);
    const QString list = window_props(combo->popup_menu());
    EXPECT_TRUE(list.contains("Client accepts input or input focus: False")) << list.toStdString();
    combo->hidePopup();
  }
  overlay.toggle_menu();
  overlay.set_active(false);

  ASSERT_TRUE(x11::click(overlay.geometry().center()));
  still_holder("click on the bubble");
  overlay.toggle_menu();

  const auto takes_input = [&] { return window_props(&overlay).contains("Client accepts input or input focus: True"); };
  overlay.show_result(QStringLiteral("A result to copy."));
  EXPECT_TRUE(wait_until(takes_input, 10000));
  still_holder("show_result");
  overlay.show_choice(
      QStringLiteral("Download the model?"), [](bool) {}, QStringLiteral("Download"));
  still_holder("show_choice");
  overlay.show_result(QStringLiteral("A result to copy."));
  ASSERT_TRUE(wait_until(takes_input, 10000));

  ASSERT_TRUE(x11::click(overlay.geometry().topLeft() + QPoint(100, 90)));
  EXPECT_TRUE(wait_until([] { return x11::focused_window_name() != QLatin1String("xmessage"); }, 10000))
      << "a click into the open panel gives it the focus";

  overlay.dismiss_immediately();
  EXPECT_TRUE(
      wait_until([&] { return window_props(&overlay).contains("Client accepts input or input focus: False"); }, 10000));
}

// The window manager picks the next window to focus when the focused one
// closes; i3 picks among floating utility windows too and made the idle
// bubble the active window (then every dictation had "no field"). The
// bubble is never picked: the window the user was in before has the focus.
class BubbleFocusAfterCloseTest : public TempEnvTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    const QString wm = QString::fromLatin1(GetParam());
    if (const QString tool = x11::missing_tool({wm, "xmessage", "xdotool", "xprop"}); !tool.isEmpty())
      GTEST_SKIP() << tool.toStdString() << " is needed";
    QStringList command{wm, "--sm-disable"};
    if (wm == QLatin1String("i3")) {
      // No bar, no wizard: the window manager alone.
      const QString config =
          QDir::temp().filePath(QStringLiteral("pv-i3-%1.config").arg(QCoreApplication::applicationPid()));
      QFile file(config);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("# i3 config file (v4)\nfocus_follows_mouse no\n");
      file.close();
      command = {wm, "-c", config};
    }
    ASSERT_TRUE(programs.start_window_manager(command));
  }
  void TearDown() override {
    programs.stop_all();
    TempEnvTest::TearDown();
  }
  // The window the window manager says is active (what a dictation is for).
  static unsigned long active_window() {
    const QString line = x11::run({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
    return line.section(QLatin1Char('#'), 1).trimmed().section(QLatin1Char(','), 0, 0).toULong(nullptr, 16);
  }

  x11::Programs programs;
};

TEST_P(BubbleFocusAfterCloseTest, TheFocusGoesBackToTheUsersWindowNotToTheBubble) {
  OverlayWindow overlay;
  overlay.configure([] { return OverlayWindow::RecordingState{QString(), true}; }, nullptr);
  overlay.show_idle();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay));
  const auto bubble = static_cast<unsigned long>(overlay.winId());
  // A window takes the focus and closes: first the user's last window (no
  // other is left to take the focus), then one beside the user's, with the
  // bubble idle and then with a result card shown.
  struct Case {
    const char* name;
    bool users_window_left;
    bool card;
  };
  const Case cases[] = {
      {"the last window closes", false, false},
      {"a window beside the user's closes", true, false},
      {"a window closes while a card shows", true, true},
  };
  unsigned long holder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.users_window_left && !holder) {
      ASSERT_TRUE(programs.start_focus_holder()) << "focus on: " << x11::focused_window_name().toStdString();
      holder = x11::client_window_named(QStringLiteral("xmessage"));
      ASSERT_NE(holder, 0u);
    }
    if (c.card) overlay.show_result(QStringLiteral("A result to copy."));
    ChildProcess other;
    other.start({"xmessage", "-title", "closing", "-geometry", "+400+300", "a window the user closes"});
    unsigned long closing = 0;
    ASSERT_TRUE(
        wait_until([&] { return (closing = x11::client_window_named(QStringLiteral("closing"))) != 0; }, 15000));
    ASSERT_TRUE(x11::activate(closing, [] { return x11::focused_window_name() == QLatin1String("closing"); }));
    other.stop(2.0);
    ASSERT_TRUE(wait_until([&] { return !x11::is_managed(closing); }, 10000));
    if (holder) {
      EXPECT_TRUE(wait_until([&] { return active_window() == holder; }, 10000))
          << "active: " << active_window() << ", the bubble: " << bubble << ", the user's: " << holder;
    }
    x11::settle(1000);
    EXPECT_NE(active_window(), bubble) << "the bubble was made the active window";
    if (holder) {
      EXPECT_EQ(x11::focused_window_name(), QStringLiteral("xmessage"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, BubbleFocusAfterCloseTest, ::testing::Values("openbox", "i3"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace pv::testing
