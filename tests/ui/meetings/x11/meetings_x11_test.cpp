// The meetings page's add menu on a real X server: placed under its button,
// kept inside the screen near the bottom-right corner, and usable from the
// keyboard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>

#include "../meetings_test_support.h"
#include "ui/lists/media_action_button.h"

namespace pv {
namespace {

class MeetingsX11Test : public testing::MeetingsPageTest {};

TEST_F(MeetingsX11Test, AddMenuOpensBelowItsButtonAndStaysOnScreen) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  make_page();
  page->setWindowFlag(Qt::FramelessWindowHint);
  page->setGeometry(available.left() + 80, available.top() + 80, 700, 500);
  page->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  page->_show_add_menu();
  RoundedMenu* menu = page->_open_menu;
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(testing::wait_until([&] { return menu->isVisible(); }, 10000));
  const QPoint below = page->add_button->mapToGlobal(QPoint(0, page->add_button->height() + 4));
  EXPECT_EQ(menu->geometry().topLeft(), below);
  QTest::keyClick(menu, Qt::Key_Escape);
  ASSERT_TRUE(testing::wait_until([&] { return !menu || !menu->isVisible(); }, 10000));

  // The button near the bottom-right corner: the menu moves inside.
  const QPoint offset = page->add_button->mapTo(page.get(), QPoint(0, 0));
  page->move(available.right() - offset.x() - 20, available.bottom() - offset.y() - 40);
  QCoreApplication::processEvents();
  page->_show_add_menu();
  menu = page->_open_menu;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return menu->isVisible() && menu->geometry().bottom() <= available.bottom() - 8 &&
               menu->geometry().right() <= available.right() - 8;
      },
      10000));
  EXPECT_GE(menu->geometry().top(), available.top() + 8);
  EXPECT_GE(menu->geometry().left(), available.left() + 8);

  // Keyboard: down to the import entry and Return opens the file dialog.
  QTest::keyClick(menu, Qt::Key_Down);
  QTest::keyClick(menu, Qt::Key_Down);
  QTest::keyClick(menu, Qt::Key_Return);
  EXPECT_EQ(dialogs->open_calls, 1);
  EXPECT_EQ(start_calls, 0);
}

TEST_F(MeetingsX11Test, FocusMovesThroughTheDetailInOrder) {
  make_page();
  controller.records = Json::array({ready_meeting("a")});
  page->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  page->open_meeting("a");
  page->activateWindow();
  page->back_button->setFocus();
  ASSERT_TRUE(testing::wait_until([&] { return page->back_button->hasFocus(); }, 10000));
  std::vector<QWidget*> order;
  for (int i = 0; i < 6; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order.push_back(QApplication::focusWidget());
  }
  // After the back button: download, delete, then the tab switch, whose
  // exclusive buttons take one Tab stop like a radio group.
  const std::vector<QWidget*> expected = {page->download_button, page->delete_button, page->tab_buttons["summary"],
                                          page->summary_scroll,  page->add_button,    page->back_button};
  EXPECT_EQ(order, expected);

  page->tab_buttons["summary"]->setFocus();
  QTest::keyClick(page->tab_buttons["summary"], Qt::Key_Right);
  EXPECT_TRUE(page->tab_buttons["transcript"]->hasFocus());
  QTest::keyClick(page->tab_buttons["transcript"], Qt::Key_Space);
  EXPECT_EQ(page->tab_stack->currentIndex(), 1);
  EXPECT_TRUE(page->tab_buttons["transcript"]->isChecked());
}

}  // namespace
}  // namespace pv
