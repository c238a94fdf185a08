// On a private X server with a window manager: a drag in the title row or
// the top band of the content moves the frameless setup window, a drag just
// below that band does not, and the close control only hides the window.
// Without a compositing manager its rounded corners show the desktop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <cstdlib>

#include "../setup_test_support.h"
#include "support/temp_env.h"
#include "support/x11_desktop.h"
#include "ui/foundations/theme.h"
#include "ui/modes/dictation_mode_dialog.h"
#include "ui/setup/setup_window_widget.h"

namespace pv::testing {
namespace {

// Counts the presses and releases Qt has delivered to any widget.
class ButtonCounter : public QObject {
 public:
  ButtonCounter() { qApp->installEventFilter(this); }
  ~ButtonCounter() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched->isWidgetType() && event->type() == QEvent::MouseButtonPress) ++presses;
    if (watched->isWidgetType() && event->type() == QEvent::MouseButtonRelease) ++releases;
    return false;
  }
  int presses = 0, releases = 0;
};

class SetupWindowX11Test : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    if (const QString tool = x11::missing_tool({"openbox", "xdotool", "xprop"}); !tool.isEmpty())
      GTEST_SKIP() << tool.toStdString() << " is needed";
    ASSERT_TRUE(programs.start_window_manager());
  }
  void TearDown() override {
    programs.stop_all();
    TempEnvTest::TearDown();
  }
  // Drags with the left button from a global point by (dx, dy). When the
  // drag moves the window, the button goes up only once the window manager
  // has brought it there: a release before the window manager takes the
  // move over would leave it moving the window.
  void drag(QWidget& window, QPoint from, int dx, int dy, bool moves) {
    ASSERT_TRUE(x11::move_pointer(from));
    const int presses = buttons.presses, releases = buttons.releases;
    const QPoint start = window.pos();
    x11::run({"xdotool", "mousedown", "1"});
    // The window manager's move starts from the last pointer position Qt
    // saw, so the pointer stays until Qt has taken the press.
    ASSERT_TRUE(wait_until([&] { return buttons.presses > presses; }, 10000));
    const QPoint to = from + QPoint(dx, dy);
    for (int step = 1; step <= 4; ++step) ASSERT_TRUE(x11::move_pointer(from + QPoint(dx, dy) * step / 4));
    const QPoint expected = start + QPoint(dx, dy);
    const auto near = [&](const QPoint& at) {
      return std::abs(at.x() - expected.x()) <= 6 && std::abs(at.y() - expected.y()) <= 6;
    };
    if (moves) {
      const auto arrived = [&] { return near(x11::window_position(window.winId())); };
      // Motion before the window manager grabbed the pointer went to the
      // window: the pointer is nudged until the move follows it.
      ASSERT_TRUE(wait_until(
          [&] {
            if (wait_until(arrived, 1000)) return true;
            return x11::move_pointer(to + QPoint(1, 0)) && x11::move_pointer(to) && arrived();
          },
          20000))
          << "the window manager did not move the window";
    }
    x11::run({"xdotool", "mouseup", "1"});
    if (moves) {
      ASSERT_TRUE(wait_until([] { return !x11::pointer_grabbed(); }, 10000)) << "the move did not end";
      ASSERT_TRUE(wait_until([&] { return near(window.pos()); }, 10000)) << "Qt did not hear of the move";
    } else {
      ASSERT_TRUE(wait_until([&] { return buttons.releases > releases; }, 10000));
    }
  }

  x11::Programs programs;
  ButtonCounter buttons;
};

TEST_F(SetupWindowX11Test, DragsMoveTheWindowOnlyFromTheTitleRowAndTheTopBand) {
  MemorySettings settings;
  SetupWindowWidget window(settings, std::nullopt, SetupPageFactories{});
  window.move(100, 100);
  window.show();
  ASSERT_TRUE(x11::wait_managed(window.winId()));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QPoint start = window.pos();

  drag(window, window.title_row()->mapToGlobal(QPoint(40, 8)), 120, 60, true);
  const QPoint moved = window.pos();
  EXPECT_NEAR(moved.x() - start.x(), 120, 6);
  EXPECT_NEAR(moved.y() - start.y(), 60, 6);

  QWidget* content = window.content_widget();
  drag(window, content->mapToGlobal(QPoint(content->width() / 3, 52)), -80, 40, true);
  EXPECT_NEAR(window.pos().x() - moved.x(), -80, 6);
  const QPoint after_band = window.pos();

  drag(window, content->mapToGlobal(QPoint(content->width() / 3, 53)), 90, 50, false);
  EXPECT_EQ(window.pos(), after_band);

  window.close_button()->click();
  EXPECT_FALSE(window.isVisible());
}

// Xvfb runs no compositing manager, so the translucent corners would show
// black: the window is cut to its rounded outline, with no see-through pixel
// left along its edges, and the cut follows it when it is resized.
class SetupWindowCornersX11Test : public TempEnvTest {};

TEST_F(SetupWindowCornersX11Test, RoundedCornersShowTheDesktopWithoutACompositor) {
  const QColor desktop(40, 160, 90);
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  const auto backdrop = x11::show_backdrop(QRect(available.topLeft(), QSize(1000, 800)), desktop);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(backdrop.get()));
  MemorySettings settings;
  SetupWindowWidget window(settings, std::nullopt, SetupPageFactories{});
  window.move(available.topLeft() + QPoint(40, 40));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const std::vector<QColor> corners(4, desktop);
  const std::vector<QColor> edges(4, theme::theme_qcolor(QStringLiteral("border_app")));
  x11::ShownOutline shown = x11::shown_outline(&window, desktop);
  EXPECT_EQ(shown.corners, corners);
  EXPECT_EQ(shown.edges, edges);
  // No partly covered pixel of the rounded outline shows dark.
  EXPECT_GE(shown.darkest_in_corners, 100);
  window.resize(window.width() - 60, window.height() - 40);
  shown = x11::shown_outline(&window, desktop);
  EXPECT_EQ(shown.corners, corners) << "after resizing";
  EXPECT_EQ(shown.edges, edges) << "after resizing";
  EXPECT_GE(shown.darkest_in_corners, 100) << "after resizing";
}

TEST_F(SetupWindowCornersX11Test, TheModeDialogsRoundedCornersAndMarginShowTheDesktopWithoutACompositor) {
  const QColor desktop(40, 160, 90);
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  const auto backdrop = x11::show_backdrop(QRect(available.topLeft(), QSize(1000, 900)), desktop);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(backdrop.get()));
  MemorySettings settings;
  // The window's stylesheet draws the dialog's card.
  SetupWindowWidget window(settings, std::nullopt, SetupPageFactories{});
  DictationModeDialogArgs args;
  args.translate = [](const QString& key) { return key; };
  args.parent = &window;
  DictationModeDialog dialog(args);
  dialog.move(available.topLeft() + QPoint(40, 40));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  const int margin = 8;
  const x11::ShownOutline shown = x11::shown_outline(&dialog, desktop, 8, 10000, margin);
  EXPECT_EQ(shown.corners, std::vector<QColor>(4, desktop));
  EXPECT_EQ(shown.edges, std::vector<QColor>(4, theme::theme_qcolor(QStringLiteral("border_app"))));
  EXPECT_GE(shown.darkest_in_corners, 100);
}

}  // namespace
}  // namespace pv::testing
