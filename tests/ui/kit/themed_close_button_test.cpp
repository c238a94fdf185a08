// The close button's state table, its cross and a derived button's looks.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "support/widget_test.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"

namespace pv {
namespace {

// Sends enter, press, release and leave events to a close button and checks the look each one
// leaves: the background in its style sheet and the cross colour in _icon_color. The steps of a
// test build on each other, since the look depends on the events before it. Another test renders
// the cross enlarged to check its position. The last one uses a subclass that records states, to
// show that events reach the virtual _apply_visual().
class ThemedCloseButtonTest : public testing::WidgetTest {};

QString colour(const char* token) { return theme::theme_color(QString::fromLatin1(token)); }

// The look last applied: its background and cross colours.
std::pair<bool, QString> look(const ThemedCloseButton& button, const char* background, const char* cross) {
  // The closing semicolon ends the match at the full value; without it "#123456" would also be
  // found in "#12345678".
  return {button.styleSheet().contains(QStringLiteral("background-color: ") + colour(background) + u';'),
          colour(cross)};
}

// As a macro, a failed check reports the line in the test that used it, and do/while (0) keeps
// both checks one statement, also under an if without braces.
#define EXPECT_LOOK(button, background, cross)                        \
  do {                                                                \
    EXPECT_TRUE(look(button, background, cross).first) << background; \
    EXPECT_EQ((button)._icon_color, colour(cross)) << cross;          \
  } while (0)

TEST_F(ThemedCloseButtonTest, FollowsHoverPressAndReleaseByPosition) {
  QWidget window;
  // The window is the parent and deletes the button.
  auto* button = new ThemedCloseButton(QStringLiteral("WindowCloseButton"), true, &window);
  window.resize(100, 100);
  window.show();
  EXPECT_EQ(button->objectName(), "WindowCloseButton");
  EXPECT_EQ(button->size(), QSize(30, 30));
  EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_LOOK(*button, "surface_soft", "text_tertiary");
  QSignalSpy clicked(button, &QPushButton::clicked);

  enter(button);
  EXPECT_LOOK(*button, "danger_hover", "surface_icon_white");
  press(button);
  EXPECT_LOOK(*button, "danger_pressed", "surface_icon_white");
  release(button);
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_LOOK(*button, "danger_hover", "surface_icon_white");

  press(button);
  // The button covers 30 x 30, so (60, 60) is outside it: no click, and the look returns to normal
  // although no leave event was sent.
  release(button, QPoint(60, 60));
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_LOOK(*button, "surface_soft", "text_tertiary");

  press(button, std::nullopt, Qt::RightButton);
  EXPECT_LOOK(*button, "surface_soft", "text_tertiary");
  // A right press does not show the pressed look. Its release still goes by position, so over the
  // button it gives the hover look, without a click.
  release(button, std::nullopt, Qt::RightButton);
  EXPECT_LOOK(*button, "danger_hover", "surface_icon_white");
  EXPECT_EQ(clicked.count(), 1);
  leave(button);
  EXPECT_LOOK(*button, "surface_soft", "text_tertiary");
  EXPECT_TRUE(button->styleSheet().contains(QStringLiteral("border-radius: 4px")));
}

TEST_F(ThemedCloseButtonTest, DisabledButtonStaysMutedAndSilent) {
  ThemedCloseButton button(QStringLiteral("RemoveSelectedApplication"), false);
  button.show();
  EXPECT_FALSE(button.isEnabled());
  EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
  EXPECT_LOOK(button, "surface_soft", "icon_muted");
  EXPECT_TRUE(button.styleSheet().contains(colour("border_soft")));
  QSignalSpy clicked(&button, &QPushButton::clicked);
  enter(&button);
  click(&button);
  EXPECT_LOOK(button, "surface_soft", "icon_muted");
  EXPECT_EQ(clicked.count(), 0);
  // Calling it directly with an unknown state gives the normal look, even on a disabled button.
  button._apply_visual(QStringLiteral("sideways"));
  EXPECT_LOOK(button, "surface_soft", "text_tertiary");
}

TEST_F(ThemedCloseButtonTest, CrossIsCentredOnTheFloatCentreWhateverTheSize) {
  ThemedCloseButton button(QStringLiteral("RemoveSelectedApplication"));
  // With an even size the centre 7.0 lies between pixels 6 and 7, so a centre rounded to a whole
  // pixel would shift the cross.
  button.setFixedSize(14, 14);
  // Cross arms reach 4 px from (7.0, 7.0): the corners of the 8 x 8 box are
  // inked, points just outside the arms are not.
  const QImage image = render(&button, 4.0);
  const QColor cross = theme::theme_qcolor(QStringLiteral("text_tertiary"));
  const auto inked = [&](qreal x, qreal y) {
    // The image has four pixels per unit, so 3.6 reads pixel 14 and 10.4 reads pixel 41. The
    // tolerance of 40 per channel allows for smoothed edges.
    const QColor c(image.pixel(static_cast<int>(x * 4), static_cast<int>(y * 4)));
    return std::abs(c.red() - cross.red()) < 40 && std::abs(c.green() - cross.green()) < 40 &&
           std::abs(c.blue() - cross.blue()) < 40;
  };
  EXPECT_TRUE(inked(7.0, 7.0));
  EXPECT_TRUE(inked(3.6, 3.6));
  EXPECT_TRUE(inked(10.4, 10.4));
  EXPECT_TRUE(inked(10.4, 3.6));
  EXPECT_FALSE(inked(1.8, 1.8));
  // Straight above the centre, between the arms: this tells a diagonal cross from a plus or a
  // filled box.
  EXPECT_FALSE(inked(7.0, 3.0));
}

// Replaces the look, as the wizard's back button does.
class OwnLookButton : public ThemedCloseButton {
 public:
  // While the base constructor runs, virtual calls do not reach this class, so the subclass has to
  // apply its look in its own constructor.
  OwnLookButton() : ThemedCloseButton(QStringLiteral("Back")) { _apply_visual(QStringLiteral("normal")); }
  // Does not call the base version, so the colour set here must survive the events.
  void _apply_visual(const QString& state) override {
    states << state;
    _icon_color = QStringLiteral("#123456");
  }
  QStringList states;
};

TEST_F(ThemedCloseButtonTest, DerivedLookAppliesFromConstructionAndOnEveryEvent) {
  OwnLookButton button;
  button.show();
  // Exactly one entry: showing the button does not apply the look again.
  EXPECT_EQ(button.states, QStringList({"normal"}));
  // Qt may add an enter of its own before the first press: check the state
  // each event leaves.
  enter(&button);
  EXPECT_EQ(button.states.back(), "hover");
  press(&button);
  EXPECT_EQ(button.states.back(), "pressed");
  release(&button);
  EXPECT_EQ(button.states.back(), "hover");
  leave(&button);
  EXPECT_EQ(button.states.back(), "normal");
  EXPECT_EQ(button._icon_color, "#123456");
}

}  // namespace
}  // namespace pv
