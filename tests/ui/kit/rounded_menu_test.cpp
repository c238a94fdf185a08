// The rounded menu: the screen fit over rectangles, its window settings,
// painted corners, the scroll hint and the start-up animation switch.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QScreen>
#include <QStyle>

#include "support/widget_test.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"

namespace pv {
namespace {

using setup_widgets::fit_popup;
using testing::colour_distance;
using testing::ink;

// Checks the menu on three levels: the screen fit as plain arithmetic on rectangles, the window
// flags and style hints as settings, and the look as pixels of a rendered menu. Colours are
// compared with the palette's tokens after set_theme(), so the theme has to be set before a menu
// is built. Pixel tests lay the menu out first, because actionGeometry() tells them where to look.
class RoundedMenuTest : public testing::WidgetTest {};

// Needs no widget or screen, since fit_popup() works on the rectangles it is given; that also lets
// it cover a second screen the machine may not have.
TEST(PopupFitTest, KeepsTheMenuEightPixelsInsideItsScreen) {
  const QRect first(0, 0, 1920, 1040);     // available area of the left screen
  const QRect second(1920, 0, 1280, 984);  // and of the right one
  struct Case {
    const char* name;
    QRect available;
    QRect geometry;
    int minimum_width;
    QRect expected;
    int expected_minimum_width;
  };
  // Rectangles are x, y, width, height. On the first screen a menu 200 wide may start at 1920 - 8
  // - 200 = 1712 at most, and one 100 high at 1040 - 8 - 100 = 932. On the second, the limits
  // count from its own left edge: 1920 + 1280 - 8 - 200 = 2992 on the right and 1920 + 8 = 1928 on
  // the left. Sizes are cut to the area less 16, such as 1904 by 1024.
  const Case cases[] = {
      {"inside stays", first, {100, 100, 200, 300}, 112, {100, 100, 200, 300}, 112},
      {"too tall is limited and scrolls", first, {100, 50, 200, 3000}, 112, {100, 8, 200, 1024}, 112},
      {"wider minimum is lowered", first, {0, 0, 2500, 100}, 2500, {8, 8, 1904, 100}, 1904},
      {"past the right edge moves left", first, {1800, 100, 200, 100}, 112, {1712, 100, 200, 100}, 112},
      {"past the bottom moves up", first, {100, 1000, 200, 100}, 112, {100, 932, 200, 100}, 112},
      {"left of and above the area", first, {-50, -20, 200, 100}, 112, {8, 8, 200, 100}, 112},
      {"second screen's own area", second, {3150, 900, 200, 150}, 112, {2992, 826, 200, 150}, 112},
      {"second screen, left of it", second, {1900, 10, 200, 100}, 112, {1928, 10, 200, 100}, 112},
  };
  for (const Case& c : cases) {
    const setup_widgets::PopupFit fit = fit_popup(c.available, c.geometry, c.minimum_width);
    EXPECT_EQ(fit.geometry, c.expected) << c.name;
    EXPECT_EQ(fit.minimum_width, c.expected_minimum_width) << c.name;
    // Both maxima follow from the screen alone, even for a menu that already fits.
    EXPECT_EQ(fit.maximum_width, c.available.width() - 16) << c.name;
    EXPECT_EQ(fit.maximum_height, c.available.height() - 16) << c.name;
  }
}

TEST_F(RoundedMenuTest, IsAFramelessTranslucentScrollingMenu) {
  RoundedMenu menu;
  EXPECT_TRUE(menu.testAttribute(Qt::WA_TranslucentBackground));
  // Keeps Qt from passing the press that closes the menu on to the widget below, where it could
  // open the menu again.
  EXPECT_TRUE(menu.testAttribute(Qt::WA_NoMouseReplay));
  EXPECT_TRUE(menu.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(menu.windowFlags().testFlag(Qt::NoDropShadowWindowHint));
  EXPECT_TRUE(menu.windowFlags().testFlag(Qt::Popup));
  EXPECT_EQ(menu.styleSheet(), theme::dropdown_menu_stylesheet());
  EXPECT_EQ(menu.style()->styleHint(QStyle::SH_Menu_Scrollable, nullptr, &menu), 1);
  // The menu's style may change the scrolling hint and nothing else here; these others have to
  // come through as the application's style gives them.
  for (auto hint : {QStyle::SH_Menu_SubMenuPopupDelay, QStyle::SH_Menu_AllowActiveAndDisabled,
                    QStyle::SH_ComboBox_Popup, QStyle::SH_Menu_FillScreenWithScroll}) {
    EXPECT_EQ(menu.style()->styleHint(hint, nullptr, &menu), QApplication::style()->styleHint(hint, nullptr, &menu))
        << hint;
  }
  // The constructor with a title has to apply the same window settings as the plain one.
  RoundedMenu titled(QStringLiteral("Modes"));
  EXPECT_EQ(titled.title(), "Modes");
  EXPECT_TRUE(titled.testAttribute(Qt::WA_TranslucentBackground));
}

TEST_F(RoundedMenuTest, PaintsARoundedPanelWithTransparentCorners) {
  for (const char* theme_name : {"light", "dark"}) {
    set_theme(QString::fromLatin1(theme_name));
    RoundedMenu menu;
    menu.addAction(QStringLiteral("First"));
    menu.addAction(QStringLiteral("Second"));
    menu.resize(160, 80);
    const QImage image = render(&menu);
    // The last pixel of a 160 by 80 image is (159, 79). Fully transparent corners need both the
    // rounded panel and the translucent window.
    for (const QPoint corner : {QPoint(0, 0), QPoint(159, 0), QPoint(0, 79), QPoint(159, 79)})
      EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << theme_name;
    // The top centre, just inside the edge and above the first entry's text, shows the bare panel.
    EXPECT_EQ(QColor(image.pixel(80, 3)), theme::theme_qcolor(QStringLiteral("surface_dropdown"))) << theme_name;
    EXPECT_EQ(QColor(image.pixel(80, 0)).alpha(), 255) << theme_name;
  }
}

// A format that cannot be exported (a history row without a recording) must
// read as unavailable: its text takes the disabled colour, its neighbours
// keep the menu's own.
TEST_F(RoundedMenuTest, DisabledEntriesTakeTheDisabledTextColour) {
  for (const char* theme_name : {"light", "dark"}) {
    set_theme(QString::fromLatin1(theme_name));
    const QColor disabled_text = theme::theme_qcolor(QStringLiteral("text_disabled"));
    RoundedMenu themed;
    // The tray's sheet takes its enabled text from the palette.
    RoundedMenu palette_text;
    palette_text.setObjectName(QStringLiteral("PaletteMenu"));
    palette_text.setStyleSheet(theme::dropdown_menu_stylesheet(QStringLiteral("QMenu#PaletteMenu"), true));
    for (RoundedMenu* menu : {&themed, &palette_text}) {
      const std::string name = std::string(theme_name) + " " + menu->objectName().toStdString();
      // Both entries have the same text, so a difference in the measured ink comes from the colour
      // and not from the letters.
      QAction* enabled = menu->addAction(QStringLiteral("TEXT EXPORT"));
      QAction* disabled = menu->addAction(QStringLiteral("TEXT EXPORT"));
      disabled->setEnabled(false);
      // Gives the menu its size, so that the entries' rectangles below match the rendered image.
      menu->adjustSize();
      // Hovering it does not light it up either.
      menu->setActiveAction(disabled);
      const QImage image = render(menu);
      const QColor enabled_ink = ink(image, menu->actionGeometry(enabled));
      // A distance above 40 means clearly another colour, while 8 or less counts as the same one,
      // with room for smoothed letter edges.
      EXPECT_GT(colour_distance(enabled_ink, disabled_text), 40) << name;
      // The other menu draws its enabled text from the palette, so no token is expected for it;
      // being unlike the disabled colour is enough.
      if (menu == &themed) {
        EXPECT_LE(colour_distance(enabled_ink, theme::theme_qcolor(QStringLiteral("text_secondary"))), 8) << name;
      }
      EXPECT_LE(colour_distance(ink(image, menu->actionGeometry(disabled)), disabled_text), 8) << name;
      // Four pixels in from the entry's corner lies beside the text. A highlight would colour this
      // spot, so it must still show the panel's own background although the entry is active.
      const QPoint inside_item = menu->actionGeometry(disabled).topLeft() + QPoint(4, 4);
      EXPECT_EQ(QColor(image.pixel(inside_item)), theme::theme_qcolor(QStringLiteral("surface_dropdown"))) << name;
    }
  }
}

TEST_F(RoundedMenuTest, DropsAGraphicsEffectWhenShown) {
  RoundedMenu menu;
  menu.addAction(QStringLiteral("Item"));
  // setGraphicsEffect() hands the effect over to the menu, so dropping it also deletes it; the
  // guarded pointer shows this.
  QPointer<QGraphicsEffect> effect = new QGraphicsOpacityEffect();
  menu.setGraphicsEffect(effect);
  menu.popup(QPoint(20, 20));
  EXPECT_TRUE(menu.isVisible());
  EXPECT_EQ(menu.graphicsEffect(), nullptr);
  EXPECT_TRUE(effect.isNull());
  menu.close();
}

TEST_F(RoundedMenuTest, FitRunsOneTurnAfterShowAndPullsTheMenuInside) {
  RoundedMenu menu;
  for (int i = 0; i < 5; ++i) menu.addAction(QStringLiteral("Item %1").arg(i));
  const QRect available = menu.screen()->availableGeometry();
  // Opens 20 pixels from the bottom right corner, where a menu of five entries cannot fit.
  menu.popup(QPoint(available.right() - 20, available.bottom() - 20));
  // The fit comes after popup() has returned, so the test has to let events run until it took
  // place. Both right() values are last pixels: an area 800 wide from x 0 ends at 799, and the
  // menu then at 791.
  ASSERT_TRUE(testing::wait_until([&] { return menu.geometry().right() == available.right() - 8; }, 5000));
  EXPECT_EQ(menu.geometry().bottom(), available.bottom() - 8);
  EXPECT_EQ(menu.maximumHeight(), available.height() - 16);
  menu.close();
}

TEST_F(RoundedMenuTest, StartUpSwitchTurnsPopupAnimationsOff) {
  // All three are switched on first; otherwise the test would also pass on a platform where they
  // are off from the start. They are settings of the whole application, not of one menu.
  QApplication::setEffectEnabled(Qt::UI_AnimateCombo, true);
  QApplication::setEffectEnabled(Qt::UI_AnimateMenu, true);
  QApplication::setEffectEnabled(Qt::UI_FadeMenu, true);
  setup_widgets::disable_transient_popup_animations(qApp);
  EXPECT_FALSE(QApplication::isEffectEnabled(Qt::UI_AnimateCombo));
  EXPECT_FALSE(QApplication::isEffectEnabled(Qt::UI_AnimateMenu));
  EXPECT_FALSE(QApplication::isEffectEnabled(Qt::UI_FadeMenu));
}

// A menu of flags shows the chosen entry's tick left of its flag, in the
// menu's text colour, and no tick beside the others.
TEST_F(RoundedMenuTest, TheChosenEntryOfAMenuOfIconsShowsItsTickBesideTheIcon) {
  for (const char* theme_name : {"light", "dark"}) {
    SCOPED_TRACE(theme_name);
    set_theme(QString::fromLatin1(theme_name));
    RoundedMenu menu;
    menu.setProperty("tickBesideIcons", true);
    // Appended to the menu's own sheet, so the usual look stays. The text's padding and the icon
    // both move right by TICK_ROOM, which frees the strip at the left for the tick.
    menu.setStyleSheet(menu.styleSheet() + QStringLiteral("QMenu::item {padding-left:%1px;} "
                                                          "QMenu::icon {position:relative;left:%2px;}")
                                               .arg(13 + RoundedMenu::TICK_ROOM)
                                               .arg(RoundedMenu::TICK_ROOM));
    QPixmap flag(16, 16);
    // A flat red unlike the text and the panel colour, so a flag reaching into the tick's strip
    // would spoil the comparison below.
    flag.fill(QColor(0xD0, 0x20, 0x20));
    QList<QAction*> entries;
    for (const char* name : {"English", "French", "German"}) {
      QAction* action = menu.addAction(QIcon(flag), QString::fromLatin1(name));
      action->setCheckable(true);
      entries << action;
    }
    entries[1]->setChecked(true);
    // Shown before grabbing, so the entries are laid out and their rectangles fit the image.
    menu.popup(QPoint(0, 0));
    const QImage image = menu.grab().toImage();
    const QColor ground = theme::theme_qcolor(QStringLiteral("surface_dropdown"));
    const QColor text = theme::theme_qcolor(QStringLiteral("text_secondary"));
    for (QAction* action : entries) {
      const QRect item = menu.actionGeometry(action);
      // The strip kept for the tick, over the entry's full height and measured from the entry's
      // own left edge.
      const QRect slot(item.left() + RoundedMenu::TICK_SLOT_INSET, item.top(), RoundedMenu::TICK_SLOT_WIDTH,
                       item.height());
      const QColor slot_ink = ink(image, slot);
      if (action->isChecked()) {
        EXPECT_LE(colour_distance(slot_ink, text), 40) << action->text().toStdString();
      } else {
        // An unchecked entry's strip must show bare panel, which also proves that neither its flag
        // nor its text reaches into it.
        EXPECT_LE(colour_distance(slot_ink, ground), 8) << action->text().toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace pv
