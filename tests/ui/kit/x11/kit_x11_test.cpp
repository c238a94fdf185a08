// The rounded menu and combo popups on a real X server: a long menu is held
// inside the screen and scrolls, a popup opened near the bottom edge moves
// up into the screen, and without a compositing manager the corners outside
// the rounded panel show the desktop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>

#include "support/temp_env.h"
#include "support/x11_desktop.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"

namespace pv {
namespace {

TEST(KitX11Test, LongMenuStaysInsideTheScreenAndScrolls) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  RoundedMenu menu;
  for (int i = 0; i < 200; ++i) menu.addAction(QStringLiteral("Entry %1").arg(i));
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  menu.popup(available.topLeft() + QPoint(40, 40));
  ASSERT_TRUE(
      testing::wait_until([&] { return menu.isVisible() && menu.maximumHeight() == available.height() - 16; }, 10000));
  ASSERT_TRUE(testing::wait_until([&] { return menu.geometry().bottom() <= available.bottom() - 8; }, 10000));
  EXPECT_GE(menu.geometry().top(), available.top() + 8);
  QAction* last = menu.actions().back();
  EXPECT_GT(menu.actionGeometry(last).bottom(), menu.height());
  QTest::keyClick(&menu, Qt::Key_End);
  EXPECT_EQ(menu.activeAction(), last);
  EXPECT_TRUE(menu.rect().contains(menu.actionGeometry(last)));
  menu.close();
}

TEST(KitX11Test, ComboPopupNearTheBottomEdgeMovesUp) {
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  QWidget window;
  window.setWindowFlag(Qt::FramelessWindowHint);
  auto* combo = new RoundedComboBox(&window);
  for (int i = 0; i < 8; ++i) combo->addItem(QStringLiteral("Device %1").arg(i));
  combo->setGeometry(0, 0, 240, 32);
  window.setGeometry(available.left() + 100, available.bottom() - 60, 240, 32);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Space);
  ASSERT_NE(combo->popup_menu(), nullptr);
  RoundedMenu* menu = combo->popup_menu();
  ASSERT_TRUE(testing::wait_until(
      [&] { return menu->isVisible() && menu->geometry().bottom() <= available.bottom() - 8; }, 10000));
  EXPECT_GE(menu->width(), 240);
  QTest::keyClick(menu, Qt::Key_Escape);
  EXPECT_EQ(combo->popup_menu(), nullptr);
}

// Xvfb runs no compositing manager, so the translucent corners would show
// black: the menu is cut to its outline, with no see-through pixel left along
// its edges, and the cut follows the menu when it grows.
TEST(KitX11Test, RoundedCornersShowTheDesktopWithoutACompositor) {
  const QColor desktop(40, 160, 90);
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  const auto backdrop = testing::x11::show_backdrop(QRect(available.topLeft(), QSize(500, 500)), desktop);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(backdrop.get()));
  RoundedMenu menu;
  for (int i = 0; i < 4; ++i) menu.addAction(QStringLiteral("Entry %1").arg(i));
  menu.popup(available.topLeft() + QPoint(60, 60));
  const std::vector<QColor> corners(4, desktop);
  const std::vector<QColor> edges(4, theme::theme_qcolor(QStringLiteral("border_dropdown")));
  testing::x11::ShownOutline shown = testing::x11::shown_outline(&menu, desktop);
  EXPECT_EQ(shown.corners, corners);
  EXPECT_EQ(shown.edges, edges);
  // No partly covered pixel of the rounded outline shows dark.
  EXPECT_GE(shown.darkest_in_corners, 100);
  menu.resize(menu.width() + 70, menu.height() + 50);
  shown = testing::x11::shown_outline(&menu, desktop);
  EXPECT_EQ(shown.corners, corners) << "after growing";
  EXPECT_EQ(shown.edges, edges) << "after growing";
  EXPECT_GE(shown.darkest_in_corners, 100) << "after growing";
  menu.close();
}

}  // namespace
}  // namespace pv
