// Placement, slides and morphs on the fake clock, the animation tick and the
// level entry.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>

#include "overlay_test_support.h"
#include "ui/foundations/theme.h"
#include "ui/overlay/overlay_geometry.h"

namespace pv::testing {
namespace {

// Drives one overlay window through its animations by hand and checks its geometry, opacity, mask
// and painted pixels at chosen moments. Two sources of time are used: driver->step() moves the
// slides and morphs, while clock.advance() followed by animate() moves the level tick. Most tests
// first settle() the bubble, so that the position they read is its resting place and not a frame
// of the entrance. Expected places come from overlay_geometry applied to the primary screen's free
// area, so they hold on a screen of another size.
QRect work_area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

TEST_F(OverlayTest, EntranceSlideFrames) {
  overlay->show_idle();
  const QPoint home = overlay_geometry::default_compact_pos(work_area());
  EXPECT_EQ(overlay->pos(), home + QPoint(0, 56));
  EXPECT_DOUBLE_EQ(overlay->windowOpacity(), 0.0);
  driver->step(0);
  // Halfway through the easing the 56 px offset has shrunk to 28, while the opacity has already
  // reached 1: the fade is done before the slide.
  driver->step(210);  // half the slide; InOutCubic is symmetric
  EXPECT_EQ(overlay->pos(), home + QPoint(0, 28));
  EXPECT_DOUBLE_EQ(overlay->windowOpacity(), 1.0);
  settle();
  EXPECT_EQ(overlay->geometry(), QRect(home, QSize(42, 42)));

  overlay->show_with_entrance();  // visible: snaps, no slide
  EXPECT_EQ(access->entrance_anim()->state(), QAbstractAnimation::Stopped);
}

TEST_F(OverlayTest, LeaveReversesAndHides) {
  QSignalSpy hidden(overlay.get(), &OverlayWindow::hidden_changed);
  overlay->show_idle();
  settle();
  const QPoint home = overlay->pos();
  overlay->set_user_hidden(true);
  // The repeated call must not announce the same state twice; hidden_changed tells changes, not
  // calls.
  overlay->set_user_hidden(true);
  EXPECT_EQ(hidden.count(), 1);
  driver->step(0);
  driver->step(100);
  EXPECT_GT(overlay->y(), home.y());
  overlay->show_with_entrance();  // turns the leave around where it stands
  EXPECT_EQ(access->entrance_anim()->direction(), QAbstractAnimation::Forward);
  settle();
  EXPECT_EQ(overlay->pos(), home);
  EXPECT_TRUE(overlay->isVisible());

  // The flag is still true from above, because show_with_entrance() brought the bubble back
  // without clearing it. So no signal comes here, and the second one counted at the end belongs to
  // set_user_hidden(false).
  overlay->set_user_hidden(true);  // no change: leaves nonetheless
  settle();
  EXPECT_FALSE(overlay->isVisible());
  overlay->set_user_hidden(false);
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_EQ(hidden.count(), 2);
}

TEST_F(OverlayTest, MorphGrowsOnACanvasAndFadesTheHeaderIn) {
  overlay->show_idle();
  settle();
  const QRect bubble = overlay->geometry();
  const QRect panel = overlay_geometry::target_rect(true, bubble.topLeft(), {470, 158}, work_area());
  overlay->show_result(QStringLiteral("grown"));
  EXPECT_TRUE(access->transitioning());
  EXPECT_EQ(overlay->geometry(), panel.united(bubble));  // one canvas for the whole morph
  EXPECT_FALSE(access->brand()->isVisible());
  driver->step(0);
  driver->step(200);
  // The window itself already has its full canvas size, so progress shows only in the drawn
  // rectangle, which has outgrown the 42 px bubble.
  EXPECT_GT(access->transition_rect().width(), 42);
  EXPECT_GT(access->opacity(access->brand()), 0.0);
  EXPECT_EQ(overlay->geometry(), panel.united(bubble));
  settle();
  EXPECT_FALSE(access->transitioning());
  EXPECT_EQ(overlay->geometry(), panel);
  EXPECT_DOUBLE_EQ(access->opacity(access->editor()), 1.0);
  EXPECT_FALSE(access->editor()->isReadOnly());
  // The layout in the 470 x 158 panel: the editor ends at x = 12 + 390 = 402, 12 px before the
  // buttons at 414, which end at 458, 12 px from the right edge. Editor and close button both end
  // at y = 146, 12 px above the bottom.
  EXPECT_EQ(access->brand()->geometry(), QRect(43, 7, 92, 30));
  EXPECT_EQ(access->minimize_btn()->geometry(), QRect(434, 7, 28, 30));
  EXPECT_EQ(access->editor()->geometry(), QRect(12, 43, 390, 103));
  EXPECT_EQ(access->copy_btn()->geometry(), QRect(414, 50, 44, 44));
  EXPECT_EQ(access->close_btn()->geometry(), QRect(414, 102, 44, 44));

  // Collapsing midway through a growth starts from the drawn shape.
  overlay->retract_result();
  settle();
  overlay->show_result(QStringLiteral("again"));
  driver->step(0);
  driver->step(130);
  // transition_rect() is relative to the window, whose position may change when the collapse sets
  // up its own canvas. Adding pos() compares the shape on the screen, where a jump would be seen.
  const QRectF drawn = access->transition_rect().translated(overlay->pos());
  overlay->close_result();
  EXPECT_EQ(access->transition_rect().translated(overlay->pos()), drawn);
  settle();
  EXPECT_EQ(overlay->geometry(), bubble);
  EXPECT_TRUE(access->editor()->toPlainText().isEmpty());
}

TEST_F(OverlayTest, ResultWhileHiddenComesAtTheDefaultPlace) {
  overlay->show_idle();
  settle();
  // A remembered place away from the default, so that the panel's position below tells which of
  // the two was used.
  access->compact_pos() = QPoint(10, 10);
  overlay->set_user_hidden(true);
  settle();
  overlay->show_result(QStringLiteral("while hidden"));
  const QRect panel =
      overlay_geometry::target_rect(true, overlay_geometry::default_compact_pos(work_area()), {470, 158}, work_area());
  settle();
  EXPECT_EQ(overlay->geometry(), panel);
  overlay->close_result();
  settle();
  // The result showed the window without undoing the user's choice to hide it, so closing the
  // panel hides it again.
  EXPECT_FALSE(overlay->isVisible());
}

TEST_F(OverlayTest, TickSmoothsAndDropsTheLevel) {
  overlay->set_active(true);
  overlay->update_volume(0.001);
  EXPECT_NEAR(access->target_volume(), 0.421, 0.001);
  overlay->update_volume(-1.0);  // silent: both levels drop at once
  EXPECT_EQ(access->target_volume(), 0.0);
  overlay->update_volume(0.004);
  // Both values start from zero so that the closed forms below apply to a single step.
  access->current_volume() = 0.0;
  access->phase() = 0.0;
  access->animate();  // restart the tick clock
  clock.advance(0.100);
  access->animate();
  // The step scales with elapsed time, in units of 16 ms: 100 ms is 6.25 units, giving a phase of
  // 0.40625. The level closes a fifth of its remaining distance per unit, so from 0 towards 1 it
  // reaches 1 - 0.8^6.25, about 0.752. One long tick thus equals several short ones.
  EXPECT_NEAR(access->phase(), 0.065 * 100 / 16, 1e-9);
  EXPECT_NEAR(access->current_volume(), 1.0 - std::pow(0.8, 100.0 / 16), 1e-9);
  clock.advance(0.060);  // 160 ms since the last audible level
  access->animate();
  EXPECT_EQ(access->target_volume(), 0.0);
  // Exactly zero, not merely smaller: the timeout drops the drawn level too instead of letting it
  // decay.
  EXPECT_EQ(access->current_volume(), 0.0);

  overlay->set_loading(true);
  overlay->update_volume(0.004);  // ignored while processing
  EXPECT_EQ(access->target_volume(), 0.0);
}

TEST_F(OverlayTest, WithoutACompositorTheOutlineIsAMask) {
  overlay->set_compositing_probe([] { return false; });
  overlay->show_idle();
  settle();
  EXPECT_FALSE(overlay->mask().isEmpty());
  EXPECT_FALSE(overlay->mask().contains(QPoint(0, 0)));  // a round corner
  EXPECT_TRUE(overlay->mask().contains(QPoint(21, 21)));
  overlay->show_result(QStringLiteral("masked"));
  driver->step(0);
  driver->step(100);
  const QRect drawn = access->transition_rect().toAlignedRect();
  // The drawn rectangle has fractional edges during a morph; the extra pixel allows for rounding
  // them to whole mask pixels.
  EXPECT_LE(overlay->mask().boundingRect().width(), drawn.width() + 1);  // follows the morph frame
  settle();
  EXPECT_EQ(overlay->mask().boundingRect().size(), overlay->size());
  // A new probe takes effect on the open panel at once, without another show. An empty mask means
  // the window is not clipped at all.
  overlay->set_compositing_probe([] { return true; });
  EXPECT_TRUE(overlay->mask().isEmpty());
}

TEST_F(OverlayTest, ListeningMarkLiesWholeInsideTheBubble) {
  // Forces the mask on, as its outline is what could cut the mark off at the bubble's right side.
  overlay->set_compositing_probe([] { return false; });
  overlay->show_idle();
  overlay->set_active(true);
  settle();
  const QColor red = theme::theme_qcolor(QStringLiteral("recording_indicator"));
  // The capsule at the start of a pulse: 3 x 8 px at (35, 18).
  const QRect capsule(35, 18, 3, 8);
  // QRect's right() and bottom() are the last pixels inside, here 37 and 25, so these four points
  // are the capsule's own corner pixels.
  for (const QPoint corner : {capsule.topLeft(), capsule.topRight(), capsule.bottomLeft(), capsule.bottomRight()})
    EXPECT_TRUE(overlay->mask().contains(corner)) << corner.x() << "," << corner.y();
  for (const int ratio : {1, 2}) {
    // The image has ratio times the pixels but keeps the overlay's logical size, so render() fills
    // it at both scales. pixelColor() below takes device pixels, hence the multiplied coordinates.
    QImage image(overlay->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    overlay->render(&image);
    // Every column of the capsule shows its colour whole across its middle
    // rows, and the bubble's fill lies beyond its right edge.
    const int middle = 22 * ratio;
    // At ratio 2 the logical columns 35 to 37 become device columns 70 to 75; the added ratio - 1
    // takes in the second half of the last one. The rows run from 40 to 47, around the capsule's
    // middle at 18 + 4 = 22, and stay clear of its rounded ends.
    for (int x = capsule.left() * ratio; x <= capsule.right() * ratio + ratio - 1; ++x)
      for (int y = middle - 2 * ratio; y < middle + 2 * ratio; ++y)
        ASSERT_EQ(image.pixelColor(x, y), red) << "ratio " << ratio << " at " << x << "," << y;
    EXPECT_EQ(image.pixelColor((capsule.right() + 2) * ratio, middle),
              theme::theme_qcolor(QStringLiteral("surface_page")))
        << ratio;
  }
}

TEST_F(OverlayTest, ThemeKeepsTheButtonFaces) {
  // The copy button doubles as the accept button of a question, so a theme change has to give it
  // back the face of the current mode. Both faces are checked, the question's first and then the
  // plain result's.
  overlay->show_choice(
      QStringLiteral("Sure?"), [](bool) {}, QStringLiteral("Yes"));
  overlay->apply_theme();
  // Cache keys tell whether two icons share the same contents, without comparing pixels.
  EXPECT_EQ(access->copy_btn()->icon().cacheKey(), access->confirm_icon().cacheKey());
  EXPECT_EQ(access->copy_btn()->accessibleName(), QStringLiteral("Yes"));
  overlay->show_result(QStringLiteral("plain"));
  overlay->apply_theme();
  EXPECT_EQ(access->copy_btn()->icon().cacheKey(), access->copy_icon().cacheKey());
}

TEST_F(OverlayTest, PaintsEveryState) {
  const auto paint = [&] {
    QImage image(overlay->size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; without the fill, two pictures of the same state could
    // differ.
    image.fill(Qt::transparent);
    overlay->render(&image);
    return image;
  };
  overlay->configure([] { return OverlayWindow::RecordingState{QStringLiteral("meeting"), false}; }, nullptr);
  overlay->show_idle();
  settle();
  const QImage idle = paint();
  overlay->set_active(true);
  overlay->update_volume(0.004);
  settle();
  // Runs a tick by hand, so that the level set above can reach the drawn state before the picture
  // is taken.
  access->animate();
  EXPECT_NE(paint(), idle);
  overlay->set_loading(true);
  settle();
  EXPECT_NE(paint(), idle);
  // The last argument gives the notice its download line; set_download_progress() is refused on a
  // notice without it. 50 of 100 then paints the line half full.
  overlay->show_notice(QStringLiteral("Downloading"), false, {}, true);
  overlay->set_download_progress(50, 100);
  settle();
  // The picture takes the overlay's size, so this also checks that the notice opened to the full
  // panel.
  EXPECT_EQ(paint().size(), QSize(470, 158));
}

}  // namespace
}  // namespace pv::testing
