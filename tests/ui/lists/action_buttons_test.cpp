// The media action button, the icon action button, the selection button and
// the rating dot: states, accessible texts and what they paint.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QSignalSpy>
#include <QTest>

#include "support/widget_test.h"
#include "ui/lists/list_test_support.h"
#include "ui/lists/media_action_button.h"
#include "ui/lists/model_buttons.h"
#include "ui/lists/model_rating_indicator.h"

namespace pv {
namespace {

using namespace pv::testing;

class ActionButtonsTest : public WidgetTest {};

TEST_F(ActionButtonsTest, MediaButtonStateFollowsTheKind) {
  struct Case {
    const char* kind;
    double progress;
    int stored;
    bool clickable;
  };
  // Progress is held to 0..100 and its fraction is cut off, also for kinds that show none: 150 is
  // stored as 100, -5 as 0 and 42.9 as 42. An unknown kind such as "rewind" is kept as given but
  // cannot be clicked.
  const Case cases[] = {
      {"play", 150, 100, true},   {"pause", 0, 0, true},
      {"copy", 0, 0, true},       {"edit", 0, 0, true},
      {"add", 0, 0, true},        {"delete", 0, 0, true},
      {"download", 0, 0, true},   {"download_disabled", 0, 0, false},
      {"progress", -5, 0, false}, {"progress", 42.9, 42, false},
      {"", 0, 0, false},          {"rewind", 0, 0, false},
  };
  MediaActionButton button(nullptr, "play", "Play");
  for (const Case& c : cases) {
    button.set_state(QLatin1String(c.kind), c.progress);
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(button.action_kind(), QLatin1String(c.kind));
    EXPECT_EQ(button.progress(), c.stored);
    EXPECT_EQ(button.isEnabled(), c.clickable);
    EXPECT_EQ(button.cursor().shape(), c.clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  EXPECT_EQ(button.accessibleName(), "Play");  // set_state leaves the names alone
  EXPECT_EQ(button.toolTip(), "Play");
  EXPECT_EQ(button.size(), QSize(34, 34));
  EXPECT_EQ(button.objectName(), "MediaActionButton");
}

TEST_F(ActionButtonsTest, MediaButtonPaintsCircleRingAndSurfaceByKind) {
  MediaActionButton button(nullptr, "play");
  button.show();
  for (qreal ratio : {1.0, 2.0}) {
    const int s = static_cast<int>(ratio);
    button.set_state("play");
    // The button is 34 wide with its centre at 17, so this point is on the circle, 11 to the left
    // of the centre and beside the glyph.
    EXPECT_TRUE(shows(render_own(&button, ratio), 6 * s, 17 * s, token("accent")));
    enter(&button);  // no hover look
    EXPECT_TRUE(shows(render_own(&button, ratio), 6 * s, 17 * s, token("accent")));
    press(&button);
    EXPECT_TRUE(shows(render_own(&button, ratio), 6 * s, 17 * s, token("accent_pressed")));
    release(&button);
    leave(&button);

    button.set_state("");
    // An empty kind paints nothing at all, which gives null bounds.
    EXPECT_TRUE(painted_bounds(render_own(&button, ratio)).isNull());

    // Ring of radius 13.5 around the centre: right half drawn at 50 %,
    // left half only the translucent track; no surface behind it.
    button.set_state("progress", 50);
    QImage ring = render_own(&button, ratio);
    // 17 + 13.5 = 30.5 is the ring's rightmost point and 17 - 13.5 = 3.5 its leftmost. Half the
    // progress fills the right side, so only the track's alpha of 45 is left at 3.5.
    EXPECT_TRUE(shows(ring, static_cast<int>(30.5 * ratio), 17 * s, token("accent")));
    EXPECT_EQ(ring.pixelColor(static_cast<int>(3.5 * ratio), 17 * s).alpha(), 45);
    EXPECT_EQ(rgb_at(ring, 17 * s, 17 * s), "transparent");
    button.set_state("progress", 0);
    ring = render_own(&button, ratio);
    // At 0 the point that was filled at 50 % must be bare track again.
    EXPECT_EQ(ring.pixelColor(static_cast<int>(30.5 * ratio), 17 * s).alpha(), 45);
    button.set_state("progress", 100);
    ring = render_own(&button, ratio);
    EXPECT_TRUE(shows(ring, static_cast<int>(3.5 * ratio), 17 * s, token("accent")));
    // The bottom of the ring, 17 + 13.5; together with the left side it shows that the arc runs
    // all the way round.
    EXPECT_TRUE(shows(ring, 17 * s, static_cast<int>(30.5 * ratio), token("accent")));

    button.set_state("download_disabled");
    EXPECT_TRUE(shows(render_own(&button, ratio), 3 * s, 17 * s, token("surface_muted")));
    button.set_state("copy");
    EXPECT_TRUE(shows(render_own(&button, ratio), 3 * s, 17 * s, token("surface_page_alt")));
  }
}

TEST_F(ActionButtonsTest, OwnerDisabledGlyphIsDrawnAtFortyPercent) {
  MediaActionButton button(nullptr, "delete");
  button.show();
  const QImage enabled = render_own(&button);
  button.setEnabled(false);
  const QImage disabled = render_own(&button);
  EXPECT_TRUE(shows(disabled, 3, 17, token("surface_muted")));
  int compared = 0;
  for (int y = 6; y < 28; ++y) {
    for (int x = 6; x < 28; ++x) {
      const QColor ink = enabled.pixelColor(x, y);
      const QColor surface = token("surface_page_alt");
      // Only pixels where the glyph fully covers the surface.
      if (near(ink, surface, 40)) continue;
      const QColor glyph = ink;
      const QColor muted = token("surface_muted");
      // The glyph at 40 % over the muted surface: a channel of 200 over 240 becomes 200 x 0.4 +
      // 240 x 0.6 = 224.
      const QColor expected(qRound(glyph.red() * 0.4 + muted.red() * 0.6),
                            qRound(glyph.green() * 0.4 + muted.green() * 0.6),
                            qRound(glyph.blue() * 0.4 + muted.blue() * 0.6));
      // Takes only strongly red, opaque pixels, the solid ink of the glyph. Smoothed edge pixels
      // already contain some of the enabled surface, so the formula would not hold for them.
      if (glyph.alpha() == 255 && ink.red() > 150 && ink.green() < 110) {
        EXPECT_TRUE(near(disabled.pixelColor(x, y), expected, 3)) << x << "," << y;
        ++compared;
      }
    }
  }
  // Without a minimum, the test would pass without comparing anything if no pixel met the
  // condition.
  EXPECT_GT(compared, 5);
}

// A row whose audio is gone disables its media buttons: each must look
// unclickable, not only refuse the click.
TEST_F(ActionButtonsTest, OwnerDisabledMediaButtonsLookDisabled) {
  MediaActionButton button(nullptr, "play");
  button.show();
  // How far the glyph stands out from the surface under it, summed over the
  // inner square.
  auto ink = [](const QImage& image) {
    // The surface is sampled in the same image, because enabled and disabled buttons have
    // different ones. A square without a glyph sums to 0.
    const QColor surface = image.pixelColor(3, 17);
    long total = 0;
    for (int y = 8; y < 26; ++y)
      for (int x = 8; x < 26; ++x) {
        const QColor c = image.pixelColor(x, y);
        total += std::abs(c.red() - surface.red()) + std::abs(c.green() - surface.green()) +
                 std::abs(c.blue() - surface.blue());
      }
    return total;
  };
  for (const char* preference : {"light", "dark"}) {
    set_theme(preference);
    for (const char* kind : {"play", "pause"}) {
      button.setEnabled(true);
      button.set_state(QLatin1String(kind));
      // Disabling has to come after set_state(), which sets the enabled flag itself from the kind.
      button.setEnabled(false);
      EXPECT_TRUE(shows(render_own(&button), 6, 17, token("accent_disabled"))) << preference << " " << kind;
    }
    for (const char* kind : {"copy", "download"}) {
      // The button arrives here disabled by the step before, so set_state() with a clickable kind
      // must enable it again before the first image is taken.
      button.set_state(QLatin1String(kind));
      const long enabled = ink(render_own(&button));
      button.setEnabled(false);
      const long disabled = ink(render_own(&button));
      EXPECT_GT(enabled, 0) << kind;
      // Disabled ink must be less than half: at 40 % opacity a sum of 1000 drops to about 400, and
      // 400 x 2 stays below 1000.
      EXPECT_LT(disabled * 2, enabled) << preference << " " << kind;
    }
  }
  set_theme("light");
}

TEST_F(ActionButtonsTest, CopyIconTakesTheActiveAccent) {
  MediaActionButton button(nullptr, "copy");
  button.show();
  // Going back to light shows that the icon is recoloured on each switch; one kept from the dark
  // theme would fail the last round.
  for (const char* preference : {"light", "dark", "light"}) {
    set_theme(preference);
    const QImage image = render_own(&button);
    QColor ink = image.pixelColor(17, 17);
    int best = 0;
    for (int y = 7; y < 27; ++y)
      for (int x = 7; x < 27; ++x) {
        const QColor c = image.pixelColor(x, y);
        const int distance = std::abs(c.red() - token("surface_page_alt").red()) +
                             std::abs(c.green() - token("surface_page_alt").green());
        // Keeps the pixel furthest from the surface, which is the one the glyph covers most, so
        // smoothed edges do not decide the colour. The comma puts both assignments under the if.
        if (distance > best) best = distance, ink = c;
      }
    EXPECT_TRUE(near(ink, token("accent"), 3)) << preference << " " << hex(ink).toStdString();
  }
}

TEST_F(ActionButtonsTest, IconButtonStateAndAccessibleName) {
  IconActionButton button;
  EXPECT_EQ(button.objectName(), "ModelIconActionButton");
  EXPECT_EQ(button.size(), QSize(34, 34));
  struct Case {
    double progress;
    bool busy;
    double stored;
    const char* name;
  };
  // Progress is a fraction held to 0..1, and the percentage appears only while busy. Halves round
  // to the even number: 12.5 gives 12 and 37.5 gives 38, so plain rounding up would fail the
  // second case.
  const Case cases[] = {
      {0.5, true, 0.5, "Get (50%)"},  {0.125, true, 0.125, "Get (12%)"}, {0.375, true, 0.375, "Get (38%)"},
      {1.7, true, 1.0, "Get (100%)"}, {-0.2, true, 0.0, "Get (0%)"},     {1.0, false, 1.0, "Get"},
  };
  for (const Case& c : cases) {
    button.set_action_state("download", c.progress, c.busy, "Get");
    EXPECT_EQ(button.progress(), c.stored) << c.name;
    EXPECT_EQ(button.accessibleName(), c.name);
    // The name without the percentage is kept in a property, because the accessible name changes
    // with the progress.
    EXPECT_EQ(button.property("baseAccessibleName").toString(), "Get");
  }
  // An unchanged state returns before touching the name.
  button.setAccessibleName("kept");
  button.set_action_state("download", 1.0, false, "Get");
  EXPECT_EQ(button.accessibleName(), "kept");
  // A new text alone counts as a change, even with the same kind, progress and busy flag.
  button.set_action_state("download", 1.0, false, "Fetch");
  EXPECT_EQ(button.accessibleName(), "Fetch");
}

TEST_F(ActionButtonsTest, IconButtonRingColourAndDimming) {
  IconActionButton button;
  button.show();
  for (qreal ratio : {1.0, 2.0}) {
    struct Case {
      const char* kind;
      const char* ring;
    };
    for (const Case& c : {Case{"download", "update_green"}, Case{"install", "danger"}, Case{"delete", "danger"}}) {
      button.set_action_state(QLatin1String(c.kind), 0.5, true, "x");
      // Half the progress fills the right side of the ring: x 32 is 17 + 15, on the arc, and x 2
      // is 17 - 15, where only the track is left.
      const QImage image = render_own(&button, ratio);
      // Ring of radius 15: the right side is on the arc, the left not.
      EXPECT_TRUE(shows(image, static_cast<int>(32 * ratio), static_cast<int>(17 * ratio), token(c.ring)))
          << c.kind << " at " << ratio;
      EXPECT_FALSE(shows(image, static_cast<int>(2 * ratio), static_cast<int>(17 * ratio), token(c.ring)));
    }
  }
  // The download arrow's stem at (17, 12): full opacity when enabled or
  // busy, 32 % when disabled and idle.
  button.setEnabled(true);
  button.set_action_state("download", 0.0, false, "x");
  const QColor full = render_own(&button).pixelColor(17, 12);
  button.setEnabled(false);
  const QColor dimmed = render_own(&button).pixelColor(17, 12);
  button.set_action_state("download", 0.0, true, "x");
  const QColor busy = render_own(&button).pixelColor(17, 12);
  // Makes sure the sampled pixel is the green stem and not the surface; otherwise the two
  // comparisons below would prove nothing.
  EXPECT_GT(full.green(), full.red() + 40) << hex(full).toStdString();
  EXPECT_FALSE(near(dimmed, full, 40));
  // The button is still disabled here, so the full strength comes from the busy flag alone.
  EXPECT_TRUE(near(busy, full, 6));
  // Busy at 0: the track alone, no arc at the top.
  const QImage track = render_own(&button);
  // The top of the ring is at 17 - 15 = 2, where an arc would begin.
  EXPECT_FALSE(shows(track, 17, 2, token("update_green")));
}

TEST_F(ActionButtonsTest, SelectionButtonLooksAndSpinnerAngle) {
  _ModelSelectionButton button;
  EXPECT_EQ(button.focusPolicy(), Qt::NoFocus);
  EXPECT_TRUE(button.isCheckable());
  EXPECT_EQ(button.size(), QSize(26, 26));
  struct Angle {
    double in, stored;
  };
  // Angles are wrapped into 0 up to but not including 360: 725 - 720 = 5, -30 + 360 = 330, and 360
  // itself becomes 0.
  for (const Angle& a : {Angle{725, 5}, Angle{-30, 330}, Angle{360, 0}, Angle{0, 0}, Angle{359.5, 359.5}}) {
    button.set_activation_angle(a.in);
    EXPECT_DOUBLE_EQ(button.activation_angle(), a.stored) << a.in;
  }
  button.show();
  for (qreal ratio : {1.0, 2.0}) {
    const auto at = [&](double x, double y) {
      return QPoint(static_cast<int>(x * ratio), static_cast<int>(y * ratio));
    };
    const auto colour = [&](QPoint p, const char* name) {
      // Renders anew on each call, so every check sees the state set just before it.
      return shows(render_own(&button, ratio), p.x(), p.y(), token(name));
    };
    button.setChecked(false);
    button.setEnabled(true);
    EXPECT_TRUE(colour(at(13, 13), "surface_page"));
    enter(&button);
    EXPECT_TRUE(colour(at(13, 13), "button_light_hover"));
    button.setChecked(true);
    EXPECT_TRUE(colour(at(13, 7), "accent"));  // checked keeps its look under the pointer
    button.setChecked(false);
    // No leave event has been sent yet, so the button still counts as hovered and only the
    // disabled state can suppress the hover look.
    button.setEnabled(false);
    EXPECT_TRUE(colour(at(13, 13), "surface_page"));  // no hover while disabled
    leave(&button);

    // The arc starts at the top at angle 0 and at 3 o'clock at angle 90.
    button.set_activating(true);
    button.set_activation_angle(0);
    // The centre is 13 and the sampled ring points are 11.5 away: the top at 1.5, the right at
    // 24.5. The arc is drawn although the button is disabled and unchecked.
    EXPECT_TRUE(colour(at(13, 1.5), "accent"));
    EXPECT_FALSE(colour(at(1.5, 13), "accent"));
    button.set_activation_angle(90);
    EXPECT_FALSE(colour(at(13, 1.5), "accent"));
    EXPECT_TRUE(colour(at(24.5, 13), "accent"));
    button.set_activating(false);
    // Once activation ends, the same point at the top is fully transparent, so neither arc nor
    // track remains.
    EXPECT_EQ(render_own(&button, ratio).pixelColor(at(13, 1.5)).alpha(), 0);
  }
}

TEST_F(ActionButtonsTest, RatingTextsAndClamping) {
  _ModelRatingIndicator dot;
  EXPECT_EQ(dot.accessibleName(), "50/100");
  EXPECT_EQ(dot.toolTip(), "50/100");
  EXPECT_EQ(dot.focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(dot.size(), QSize(18, 18));
  struct Case {
    QVariant in;
    int out;
  };
  // A missing rating counts as 0, values are held to 0..100, and fractions are cut rather than
  // rounded, so 72.9 gives 72.
  for (const Case& c : {Case{QVariant(), 0}, Case{0, 0}, Case{150, 100}, Case{-5, 0}, Case{72.9, 72}, Case{7, 7}}) {
    dot.set_rating(c.in);
    EXPECT_EQ(dot.rating(), c.out) << c.in.toString().toStdString();
    EXPECT_EQ(dot.accessibleName(), QStringLiteral("%1/100").arg(c.out));
  }
  dot.setAccessibleName(QString());
  // The rating is already 7 from the last case, so an unchanged value must still write the cleared
  // name again. IconActionButton differs here: it leaves the name alone when nothing changes.
  dot.set_rating(7);
  EXPECT_EQ(dot.accessibleName(), "7/100");
}

TEST_F(ActionButtonsTest, RatingColoursAlongTheScale) {
  _ModelRatingIndicator dot;
  dot.show();
  struct Case {
    int score;
    const char* light;
  };
  // The scale is flat at both ends: 0 and 35 share a colour, as do 96 and 100. Between 35 and 65
  // it blends, so 50 lies halfway: red 198 and 207 give 202 (CA), green 84 and 134 give 109 (6D).
  const Case cases[] = {{0, "#C65447"},  {35, "#C65447"}, {50, "#CA6D3E"}, {65, "#CF8634"},
                        {66, "#CC8735"}, {80, "#848747"}, {96, "#31885B"}, {100, "#31885B"}};
  for (qreal ratio : {1.0, 2.0}) {
    const int centre = static_cast<int>(9 * ratio);
    for (const Case& c : cases) {
      dot.set_rating(c.score);
      EXPECT_EQ(rgb_at(render_own(&dot, ratio), centre, centre), c.light) << c.score << " at " << ratio;
    }
  }
  dot.set_rating(10);
  // The property overrides only the painted colour; the rating of 10 and its tooltip stay.
  dot.setProperty("forceGreen", true);
  EXPECT_EQ(rgb_at(render_own(&dot), 9, 9), "#31885B");
  EXPECT_EQ(dot.toolTip(), "10/100");
  // Setting an invalid QVariant removes a dynamic property, so the dot follows its rating again.
  dot.setProperty("forceGreen", QVariant());
  set_theme("dark");
  dot.set_rating(100);
  EXPECT_EQ(rgb_at(render_own(&dot), 9, 9), "#5FB585");
  dot.set_rating(0);
  EXPECT_EQ(rgb_at(render_own(&dot), 9, 9), "#E07A69");
}

TEST_F(ActionButtonsTest, KeyboardReachesActionButtonsButNotSelectionOrDots) {
  QWidget host;
  auto* layout = new QHBoxLayout(&host);
  auto* selection = new _ModelSelectionButton;
  auto* dot = new _ModelRatingIndicator;
  auto* first = new IconActionButton;
  auto* second = new MediaActionButton(nullptr, "add");
  layout->addWidget(selection);
  layout->addWidget(dot);
  layout->addWidget(first);
  layout->addWidget(second);
  host.show();
  host.activateWindow();
  // Keyboard focus is only given in an active window, so the keys below would go astray without
  // this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  first->setFocus();
  QSignalSpy clicks(second, &QPushButton::clicked);
  QTest::keyClick(first, Qt::Key_Tab);
  EXPECT_TRUE(second->hasFocus());
  QTest::keyClick(second, Qt::Key_Space);
  EXPECT_EQ(clicks.count(), 1);
  // Tab from the last button wraps round to the start of the focus chain, where the selection
  // button and the dot come first. Both have the NoFocus policy and must be passed over.
  QTest::keyClick(second, Qt::Key_Tab);
  EXPECT_FALSE(selection->hasFocus());
  EXPECT_FALSE(dot->hasFocus());
}

}  // namespace
}  // namespace pv
