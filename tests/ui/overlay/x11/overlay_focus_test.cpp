// On a private X server with a window manager: the overlay, its menus and
// lists never take the keyboard focus from the application in front, and
// their windows carry the hints that say so. Only a click into an open
// panel moves the focus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QWindow>

#include "support/temp_env.h"
#include "ui/overlay/overlay_combo_box.h"
#include "ui/overlay/overlay_window.h"

namespace pv::testing {
namespace {

QString run(const QStringList& argv) {
  QProcess process;
  process.start(argv.first(), argv.mid(1));
  if (!process.waitForFinished(10000)) return {};
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString focused_window_name() { return run({"xdotool", "getwindowfocus", "getwindowname"}); }

QString window_props(const QWidget* widget) {
  return run({"xprop", "-id", QString::number(widget->winId()), "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
              "_NET_WM_USER_TIME", "WM_HINTS"});
}

// Lets Qt and the window manager handle what was just asked of them.
void pump(int ms = 300) {
  const auto until = QDeadlineTimer(ms);
  while (!until.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

class OverlayFocusTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    if (QStandardPaths::findExecutable("openbox").isEmpty() || QStandardPaths::findExecutable("xmessage").isEmpty())
      GTEST_SKIP() << "openbox and xmessage are needed";
    window_manager.start("openbox", {"--sm-disable"});
    ASSERT_TRUE(wait_until(
        [] {
          return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id");
        },
        10000));
    holder.start("xmessage", {"-geometry", "+20+20", "focus holder"});
    const auto holder_focused = [] { return focused_window_name() == QLatin1String("xmessage"); };
    // Openbox leaves a window mapped while it still starts up unfocused; the
    // holder is then activated as a user would activate it.
    if (!wait_until(holder_focused, 2000))
      run({"xdotool", "search", "--sync", "--name", "^xmessage$", "windowactivate"});
    ASSERT_TRUE(wait_until(holder_focused, 10000)) << "focus on: " << focused_window_name().toStdString();
  }
  void TearDown() override {
    for (QProcess* process : {&holder, &window_manager}) {
      process->kill();
      process->waitForFinished(5000);
    }
    TempEnvTest::TearDown();
  }

  QProcess window_manager;
  QProcess holder;
};

TEST_F(OverlayFocusTest, NothingButAnOpenPanelTakesTheFocus) {
  OverlayWindow overlay;
  overlay.configure([] { return OverlayWindow::RecordingState{QString(), true}; }, nullptr);
  const auto still_holder = [](const char* step) {
    pump();
    EXPECT_EQ(focused_window_name(), QStringLiteral("xmessage")) << step;
  };
  overlay.show_idle();
  pump(700);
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
  run({"xdotool", "mousemove", QString::number(on_menu.x()), QString::number(on_menu.y())});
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

  const QPoint centre = overlay.geometry().center();
  run({"xdotool", "mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1"});
  still_holder("click on the bubble");
  overlay.toggle_menu();

  overlay.show_result(QStringLiteral("A result to copy."));
  pump(700);
  still_holder("show_result");
  EXPECT_TRUE(window_props(&overlay).contains("Client accepts input or input focus: True"));
  overlay.show_choice(
      QStringLiteral("Download the model?"), [](bool) {}, QStringLiteral("Download"));
  still_holder("show_choice");
  overlay.show_result(QStringLiteral("A result to copy."));
  pump(300);

  const QPoint editor = overlay.geometry().topLeft() + QPoint(100, 90);
  run({"xdotool", "mousemove", QString::number(editor.x()), QString::number(editor.y()), "click", "1"});
  EXPECT_TRUE(wait_until([] { return focused_window_name() != QLatin1String("xmessage"); }, 5000))
      << "a click into the open panel gives it the focus";

  overlay.dismiss_immediately();
  pump(700);
  EXPECT_TRUE(window_props(&overlay).contains("Client accepts input or input focus: False"));
}

}  // namespace
}  // namespace pv::testing
