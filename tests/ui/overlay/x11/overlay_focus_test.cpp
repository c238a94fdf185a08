// On a private X server with a window manager: the overlay, its menus and
// lists never take the keyboard focus from the application in front, and
// their windows carry the hints that say so. Only a click into an open
// panel moves the focus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QTest>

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

}  // namespace
}  // namespace pv::testing
