// The tray icon and the wizard against a real X server with a window manager
// (openbox) and an XEmbed status area (trayer): clicks come from xdotool.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include "core/input/hotkey_capture_control.h"
#include "support/temp_env.h"
#include "support/widget_test.h"
#include "support/x11_desktop.h"
#include "ui/onboarding/qt_onboarding_window.h"
#include "ui/onboarding/shortcut_page.h"
#include "ui/tray/qt_tray_icon.h"

namespace pv {
namespace {

namespace x11 = testing::x11;

class DesktopTest : public testing::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    if (const QString tool = x11::missing_tool({"openbox", "trayer", "xdotool", "xprop"}); !tool.isEmpty())
      GTEST_SKIP() << tool.toStdString() << " is not installed";
    before_window_manager();
    ASSERT_TRUE(programs.start_window_manager());
  }
  virtual void before_window_manager() {}
  void TearDown() override {
    programs.stop_all();
    WidgetTest::TearDown();
  }
  static void click_at(const QPoint& at, int button) {
    // Qt takes the pointer's entry before it takes a click.
    ASSERT_TRUE(x11::move_pointer(at));
    // Run while this thread goes on taking events: the status area talks to
    // the icon's window while the click is delivered.
    x11::run({"xdotool", "click", QString::number(button)});
  }

  x11::Programs programs;
};

// The icon's centre on the screen once the status area has settled. Qt
// reports the icon's geometry inside the status area's window, so xdotool
// tells where the icon's own window is. Qt replaces that window when the
// status area re-docks it, which may happen while xdotool runs.
QPoint icon_centre() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") != 0) continue;
    const QPointer<QWidget> icon = widget;
    int x = 0, y = 0;
    const QString shell = x11::run({"xdotool", "getwindowgeometry", "--shell", QString::number(icon->winId())});
    if (!icon) return {};
    for (const QString& line : shell.split('\n')) {
      if (line.startsWith("X=")) x = line.mid(2).toInt();
      if (line.startsWith("Y=")) y = line.mid(2).toInt();
    }
    return QPoint(x, y) + icon->rect().center();
  }
  return {};
}

TEST_F(DesktopTest, TrayClicksInAStatusArea) {
  programs.start({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "200",
                  "--height", "32", "--SetDockType", "true", "--SetPartialStrut", "true"});
  ASSERT_TRUE(testing::wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000));
  QStringList calls;
  TrayIconCallbacks callbacks;
  callbacks.quit = [&] { calls << "quit"; };
  callbacks.setup = [&] { calls << "setup"; };
  QtTrayIcon tray(callbacks);
  tray.show();
  ASSERT_TRUE(testing::wait_until([&] { return tray.geometry().width() > 0 && tray.is_visible(); }, 15000));
  // The icon is clicked where it ends up: in the status area, once the
  // window manager has placed that at the bottom-right corner.
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const QRect status_area(screen.right() - 199, screen.bottom() - 31, 200, 32);
  QPoint icon;
  ASSERT_TRUE(testing::wait_until([&] { return status_area.contains(icon = icon_centre()); }, 15000))
      << icon.x() << "," << icon.y();

  // The status area may still move a new icon after it first shows there
  // (placed left, then the row aligned right): a click that found no icon
  // is made again where the icon is now.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        click_at(icon, 1);
        if (testing::wait_until([&] { return !calls.isEmpty(); }, 3000)) return true;
        icon = icon_centre();
        return false;
      },
      20000));
  ASSERT_EQ(calls, QStringList{"setup"});

  click_at(icon, 3);
  ASSERT_TRUE(testing::wait_until(
      [&] { return tray.menu->isVisible() && tray.menu->windowHandle() && tray.menu->windowHandle()->isExposed(); },
      10000));
  // Above the pointer: its bottom row on it, or lifted into the work area.
  EXPECT_LE(tray.menu->geometry().bottom(), icon.y());
  EXPECT_GE(tray.menu->geometry().bottom(), icon.y() - 48);
  click_at(icon, 3);
  ASSERT_TRUE(testing::wait_until([&] { return !tray.menu->isVisible(); }, 10000));
  EXPECT_FALSE(tray._menu_visible);

  // A middle click does nothing; the left click after it shows that it was
  // taken.
  click_at(icon, 2);
  click_at(icon, 1);
  ASSERT_TRUE(testing::wait_until([&] { return calls == QStringList{"setup", "setup"}; }, 10000));
  EXPECT_FALSE(tray.menu->isVisible());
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
  ASSERT_TRUE(x11::activate(window));
  window->go(2, 1);
  window->shortcut_page()->_activate_capture(ShortcutPage::DICTATION);
  ASSERT_TRUE(window->shortcut_page()->capturing());

  QWidget other;
  other.resize(200, 100);
  other.show();
  ASSERT_TRUE(x11::activate(&other));
  ASSERT_TRUE(testing::wait_until([&] { return !window->shortcut_page()->capturing(); }, 15000));
  EXPECT_EQ(capture.restores, 1);
  window->close();
}

// A window manager that puts new windows at the top-left corner of the free
// area rather than in its middle.
class TopLeftPlacingDesktopTest : public DesktopTest {
 protected:
  void before_window_manager() override {
    QDir().mkpath(path("xdg-config/openbox"));
    QFile rc(path("xdg-config/openbox/rc.xml"));
    ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
    rc.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
             "<placement><policy>Smart</policy><center>no</center></placement></openbox_config>\n");
  }
};

TEST_F(TopLeftPlacingDesktopTest, TheWizardOpensCentredOnItsScreen) {
  QuietCapture capture;
  auto* window = new QtOnboardingWindow(AppSettings(), &capture, [this](const QString& k) { return text(k); });
  window->show();
  ASSERT_TRUE(x11::wait_managed(window->winId()));
  const QRect available = window->screen()->availableGeometry();
  QRect expected(QPoint(), window->size());
  expected.moveCenter(available.center());
  // Where the window manager put it, once it has placed it.
  QPoint at;
  EXPECT_TRUE(testing::wait_until([&] { return (at = x11::window_position(window->winId())) == expected.topLeft(); },
                                  5000))
      << at.x() << "," << at.y() << " instead of " << expected.x() << "," << expected.y();
  window->close();
}

}  // namespace
}  // namespace pv
