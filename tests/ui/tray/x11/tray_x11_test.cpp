// The tray icon and the wizard against a real X server with a window manager
// (openbox) and an XEmbed status area (trayer): clicks come from xdotool.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QStandardPaths>
#include <memory>

#include "core/input/hotkey_capture_control.h"
#include "platform/process.h"
#include "support/temp_env.h"
#include "support/widget_test.h"
#include "ui/onboarding/qt_onboarding_window.h"
#include "ui/onboarding/shortcut_page.h"
#include "ui/tray/qt_tray_icon.h"

namespace pv {
namespace {

class DesktopTest : public testing::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    for (const char* tool : {"openbox", "trayer", "xdotool", "xprop"}) {
      if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is not installed";
    }
    start({"openbox", "--sm-disable"});
    // Windows shown before the window manager runs stay unmanaged.
    ASSERT_TRUE(testing::wait_until(
        [] {
          ChildProcess query;
          query.start({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
          query.wait_for(5.0);
          return query.stdout_data().contains("window id");
        },
        15000));
  }
  void TearDown() override {
    for (auto it = _children.rbegin(); it != _children.rend(); ++it) (*it)->stop(2.0);
    WidgetTest::TearDown();
  }
  void start(const QStringList& argv) {
    auto child = std::make_unique<ChildProcess>();
    child->start(argv);
    _children.push_back(std::move(child));
  }
  // Runs xdotool while this thread goes on taking events: the status area
  // talks to the icon's window while the click is delivered.
  static int xdotool(const QStringList& args) {
    ChildProcess child;
    child.start(QStringList{"xdotool"} + args);
    testing::wait_until([&] { return child.poll().has_value(); }, 10000);
    return child.poll().value_or(-1);
  }
  static void click_at(const QPoint& at, int button) {
    // No --sync: it would wait for a move that never comes when the pointer
    // is already there.
    xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
    // Qt takes the pointer's entry before it takes a click.
    testing::wait_until([] { return false; }, 100);
    xdotool({"click", QString::number(button)});
  }

 private:
  std::vector<std::unique_ptr<ChildProcess>> _children;
};

// The icon's centre on the screen. Qt reports the icon's geometry inside the
// status area's window, so xdotool tells where the icon's own window is.
QPoint icon_centre() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") != 0) continue;
    ChildProcess query;
    query.start({"xdotool", "getwindowgeometry", "--shell", QString::number(widget->winId())});
    query.wait_for(10.0);
    int x = 0, y = 0;
    for (const QByteArray& line : query.stdout_data().split('\n')) {
      if (line.startsWith("X=")) x = line.mid(2).toInt();
      if (line.startsWith("Y=")) y = line.mid(2).toInt();
    }
    return QPoint(x, y) + widget->rect().center();
  }
  return {};
}

TEST_F(DesktopTest, TrayClicksInAStatusArea) {
  start({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "200", "--height", "32",
         "--SetDockType", "true", "--SetPartialStrut", "true"});
  ASSERT_TRUE(testing::wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000));
  QStringList calls;
  TrayIconCallbacks callbacks;
  callbacks.quit = [&] { calls << "quit"; };
  callbacks.setup = [&] { calls << "setup"; };
  QtTrayIcon tray(callbacks);
  tray.show();
  ASSERT_TRUE(testing::wait_until([&] { return tray.geometry().width() > 0 && tray.is_visible(); }, 15000));
  const QPoint icon = icon_centre();

  click_at(icon, 1);
  ASSERT_TRUE(testing::wait_until([&] { return calls == QStringList{"setup"}; }, 10000));

  click_at(icon, 3);
  ASSERT_TRUE(testing::wait_until([&] { return tray.menu->isVisible(); }, 10000));
  // Above the pointer: its bottom row on it, or lifted into the work area.
  EXPECT_LE(tray.menu->geometry().bottom(), icon.y());
  EXPECT_GE(tray.menu->geometry().bottom(), icon.y() - 48);
  click_at(icon, 3);
  ASSERT_TRUE(testing::wait_until([&] { return !tray.menu->isVisible(); }, 10000));
  EXPECT_FALSE(tray._menu_visible);

  click_at(icon, 2);
  QApplication::processEvents();
  EXPECT_FALSE(tray.menu->isVisible());
  EXPECT_EQ(calls, QStringList{"setup"});
}

struct QuietCapture : HotkeyCaptureControl {
  int restores = 0;
  bool begin_hotkey_capture() override {
    emit hotkey_capture_updated(Json::array());
    return true;
  }
  void restore_hotkeys_after_capture() override { ++restores; }
};

TEST_F(DesktopTest, ActivatingAnotherWindowEndsAWizardCapture) {
  QuietCapture capture;
  auto* window = new QtOnboardingWindow(AppSettings(), &capture, [this](const QString& k) { return text(k); });
  window->show();
  // Activated as a pager would: the window manager may refuse an
  // application's own request.
  ASSERT_TRUE(testing::wait_until([&] { return window->step == 0; }, 15000));
  xdotool({"windowactivate", QString::number(window->winId())});
  ASSERT_TRUE(testing::wait_until([&] { return window->isActiveWindow(); }, 15000));
  window->go(2, 1);
  window->shortcut_page->_activate_capture(ShortcutPage::DICTATION);
  ASSERT_TRUE(window->shortcut_page->capturing());

  QWidget other;
  other.resize(200, 100);
  other.show();
  ASSERT_TRUE(testing::wait_until([&] { return other.isVisible(); }, 15000));
  xdotool({"windowactivate", QString::number(other.winId())});
  ASSERT_TRUE(testing::wait_until([&] { return !window->shortcut_page->capturing(); }, 15000));
  EXPECT_EQ(capture.restores, 1);
  window->close();
}

}  // namespace
}  // namespace pv
