/*
 * Checks the overlay's placement, resizing, fading and painting arithmetic as plain functions,
 * with no window and no screen. Most tests run a table of inputs against expected results, so a
 * new edge case is one more row. The numbers follow QRect, whose right() and bottom() name the
 * last pixel inside: an area 1920 wide ends at 1919, which explains many results that seem one
 * off.
 */
#include "ui/overlay/overlay_geometry.h"

#include <gtest/gtest.h>

namespace pv::overlay_geometry {
namespace {

const QRect WORK_AREA(0, 0, 1920, 1040);

TEST(OverlayGeometry, Placement) {
  // The area's centre is column 959, and half of the 42 px bubble is 21, which gives 938. The
  // bubble ends at row 1022 and leaves 17 rows free under it.
  EXPECT_EQ(default_compact_pos(WORK_AREA), QPoint(938, 981));
  EXPECT_EQ(default_compact_pos(FALLBACK_AREA), QPoint(938, 1021));
  struct Case {
    bool expanded;
    QPoint pos;
    QSize size;
    QRect expected;
  };
  // A panel is centred on the bubble and shares its lower edge: 938 + 21 - 235 = 724 and 981 + 42
  // - 158 = 865. At the right it is pushed back to 1920 - 470 = 1450, and a height of 2000 is cut
  // to the area's 1040. The bubble keeps its 42 px and is only moved inside.
  const Case cases[] = {
      {true, {938, 981}, {470, 158}, {724, 865, 470, 158}},   {false, {1878, 981}, {470, 158}, {1878, 981, 42, 42}},
      {true, {1878, 981}, {470, 158}, {1450, 865, 470, 158}}, {true, {938, 981}, {470, 2000}, {724, 0, 470, 1040}},
      {false, {-30, 2000}, {470, 158}, {0, 998, 42, 42}},
  };
  for (const auto& c : cases) EXPECT_EQ(target_rect(c.expanded, c.pos, c.size, WORK_AREA), c.expected);
  EXPECT_EQ(target_rect(false, std::nullopt, {470, 158}, WORK_AREA), QRect(0, 0, 42, 42));
}

TEST(OverlayGeometry, PanelAndBubbleAreInverse) {
  // Odd widths are included because half of them is not whole, and a rounding that differs between
  // the two directions would shift the panel at each round trip.
  for (int width : {470, 471, 500, 533}) {
    const QRect panel = target_rect(true, QPoint(900, 900), QSize(width, 200), WORK_AREA);
    EXPECT_EQ(target_rect(true, compact_pos_for_panel(panel), panel.size(), WORK_AREA), panel) << width;
  }
}

TEST(OverlayGeometry, Slides) {
  struct Case {
    double progress;
    int below;
    double opacity;
  };
  // The way left is 56 * (1 - progress), so 42 at a quarter. The opacity is twice the progress,
  // full from the middle on.
  for (const auto& c : {Case{0.0, 56, 0.0}, Case{0.25, 42, 0.5}, Case{0.5, 28, 1.0}, Case{0.75, 14, 1.0}}) {
    EXPECT_EQ(slide_position({100, 500}, 56, c.progress), QPoint(100, 500 + c.below));
    EXPECT_DOUBLE_EQ(slide_opacity(c.progress), c.opacity);
  }
  EXPECT_EQ(slide_position({0, 0}, 5, 0.5).y(), 2);  // 2.5 rounds to even
  // From 981 to the screen's end at 1080 are 99 px. From 1050 it would be 30, and the distance
  // does not go below 56.
  EXPECT_EQ(leave_distance(QRect(0, 0, 1920, 1080), 981), 99);
  EXPECT_EQ(leave_distance(QRect(0, 0, 1920, 1080), 1050), 56);
}

TEST(OverlayGeometry, MenuPosition) {
  const QRect screen(0, 0, 1920, 1040);
  struct Case {
    QRect bubble;
    QSize menu;
    QPoint expected;
  };
  // Menus keep 8 px from the bubble and from the area's edges. In the last row there is no room
  // above and too little below, so the menu's last row is put at 1039 - 8 = 1031 and its top at
  // 32.
  const Case cases[] = {
      {{938, 981, 42, 42}, {199, 150}, {938 - 79, 981 - 158}},  // floor of -157 / 2
      {{938, 20, 42, 42}, {199, 150}, {859, 20 + 41 + 8}},      // no room above: below
      {{0, 981, 42, 42}, {199, 150}, {8, 823}},                 // left edge
      {{1878, 981, 42, 42}, {199, 150}, {1920 - 8 - 199, 823}},
      {{938, 20, 42, 42}, {199, 2000}, {859, 8}},  // taller than the area: top at the area's top
      {{938, 100, 42, 42}, {199, 1000}, {859, 1031 - 1000 + 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_position(c.bubble, c.menu, screen), c.expected);
}

TEST(OverlayGeometry, PopupPosition) {
  const QRect screen(0, 0, 1920, 1040);
  struct Case {
    QRect menu;
    int combo_top;
    QSize list;
    std::optional<QRect> area;
    QPoint expected;
  };
  // The list opens 4 px right of the menu: 800 + 264 + 4 = 1068. At 1600 it would end at 2000,
  // past the area, so it goes to the left, 1600 - 132 - 4. Without a known area it stays at the
  // right, unchecked.
  const Case cases[] = {
      {{800, 500, 264, 200}, 520, {132, 300}, screen, {1068, 520}},
      {{1600, 500, 264, 200}, 520, {132, 300}, screen, {1600 - 136, 520}},  // right side too narrow
      {{800, 900, 264, 100}, 920, {132, 300}, screen, {1068, 1031 - 300 + 1}},
      {{1600, 500, 264, 200}, 520, {132, 300}, std::nullopt, {1868, 520}},
  };
  for (const auto& c : cases) EXPECT_EQ(popup_position(c.menu, c.combo_top, c.list, c.area), c.expected);
}

TEST(OverlayGeometry, EdgesAndCursors) {
  const QSize panel(470, 158);
  struct Case {
    QPointF pos;
    Qt::CursorShape cursor;
  };
  // The band is 7 px wide: 6.9 is inside and 7.0 is not, while at the right it begins at 463
  // itself. Where two bands meet the cursor is diagonal, and x 470 is already outside the panel.
  const Case cases[] = {
      {{6.9, 80}, Qt::SizeHorCursor},  {{7.0, 80}, Qt::ArrowCursor},      {{463, 80}, Qt::SizeHorCursor},
      {{3, 3}, Qt::SizeFDiagCursor},   {{466, 3}, Qt::SizeBDiagCursor},   {{3, 155}, Qt::SizeBDiagCursor},
      {{200, 155}, Qt::SizeVerCursor}, {{466, 155}, Qt::SizeFDiagCursor}, {{470, 80}, Qt::ArrowCursor},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resize_cursor(result_edges_at(c.pos, panel, true, false)), c.cursor) << c.pos.x() << "," << c.pos.y();
  // The same corner gave a diagonal cursor above. With the last flag set, or with the first one
  // cleared, it gives no edge.
  EXPECT_FALSE(result_edges_at({3, 3}, panel, true, true));
  EXPECT_FALSE(result_edges_at({3, 3}, {42, 42}, false, false));
}

TEST(OverlayGeometry, ResizeLimits) {
  const QRect start(724, 865, 470, 158);
  struct Case {
    Qt::Edges edges;
    QPoint delta;
    QRect expected;
  };
  // The edge opposite the dragged one stays in place. In the second row the left edge stops at 0
  // while the right one is kept, so the width becomes 724 + 470 = 1194.
  const Case cases[] = {
      {Qt::LeftEdge, {100, 0}, start},                  // cannot go below 470 wide
      {Qt::LeftEdge, {-1000, 0}, {0, 865, 1194, 158}},  // stops at the area's left
      {Qt::RightEdge, {50, 0}, {724, 865, 520, 158}},
      {Qt::TopEdge | Qt::LeftEdge, {-20, -30}, {704, 835, 490, 188}},  // a corner moves two edges
      {Qt::BottomEdge, {0, 500}, {724, 865, 470, 1040 - 865}},
  };
  for (const auto& c : cases) EXPECT_EQ(resize_result(start, c.edges, c.delta, WORK_AREA), c.expected);
  // A work area narrower than the panel's minimum bounds the minimum instead.
  EXPECT_EQ(resize_result(QRect(0, 0, 300, 100), Qt::RightEdge, {-100, 0}, QRect(0, 0, 300, 100)).width(), 300);
}

TEST(OverlayGeometry, Volume) {
  struct Case {
    double raw;
    std::optional<double> expected;
  };
  // 0.0002 itself still gives no value, and 0.00025 is the first in the table that does. From
  // 0.004 the result is full.
  const Case cases[] = {{0.00025, 0.164}, {0.0002, std::nullopt}, {-1.0, std::nullopt},
                        {0.001, 0.421},   {0.004, 1.0},           {0.00001, std::nullopt}};
  for (const auto& c : cases) {
    const auto got = volume_target(c.raw);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.raw;
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 0.001) << c.raw;
    }
  }
  // Equals 1 - 0.8^10, as if each of ten steps covered a fifth of what was left.
  EXPECT_NEAR(smoothing_share(10.0), 0.8926, 0.0001);
}

TEST(OverlayGeometry, PaintingArithmetic) {
  EXPECT_DOUBLE_EQ(outline_radius(41.0), 22.0);
  EXPECT_DOUBLE_EQ(outline_radius(300.0), 12.0);
  // Lies on a straight line from 22 at 42 to 12 at 158: 57.5 / 116 = 0.4957, and 22 - 4.957 =
  // 17.043. Outside that range the radius stays at its end value.
  EXPECT_NEAR(outline_radius(99.5), 17.043, 0.001);
  // Qt counts angles in sixteenths of a degree, 5760 to a turn. At 0.5 the angle is 425 short of a
  // full turn, and at 0.0 it is 0, not 5760.
  EXPECT_EQ(arc_start_angle(0.5), 5335);
  EXPECT_EQ(arc_start_angle(0.01), 5752);
  EXPECT_EQ(arc_start_angle(0.0), 0);
  EXPECT_DOUBLE_EQ(live_capsule_height(0.0, 1.0), 8.0);
  EXPECT_NEAR(live_capsule_height(0.5, 1.0), 11.6, 1e-9);
  EXPECT_NEAR(live_capsule_height(0.0, 0.0), 5.2, 1e-9);

  const QColor a(0, 100, 200), b(200, 0, 100);
  EXPECT_EQ(blend_color(a, b, 0.0), a);
  EXPECT_EQ(blend_color(a, b, 1.0), b);
  const QColor mid = blend_color(a, b, 0.5);
  EXPECT_EQ(mid.red(), 100);
  EXPECT_EQ(mid.green(), 50);
  EXPECT_EQ(mid.blue(), 150);
}

TEST(OverlayGeometry, Openness) {
  const QSize open(470, 158);
  EXPECT_DOUBLE_EQ(openness({470, 158}, open), 1.0);
  EXPECT_LE(openness({42, 42}, open), 0.0);
  // The open size equals the bubble's, so the range is 0. Raised to 1 it can be divided by, and
  // the 58 px above it are capped to 1.0.
  EXPECT_DOUBLE_EQ(openness({100, 100}, {42, 42}), 1.0);  // ranges floored at 1
  EXPECT_DOUBLE_EQ(header_opacity(0.32), 0.0);
  EXPECT_DOUBLE_EQ(header_opacity(0.77), 1.0);
  // The body begins to appear at 0.92, well after the header is full at 0.77.
  EXPECT_NEAR(body_opacity(0.92), 0.0, 1e-9);
  EXPECT_DOUBLE_EQ(body_opacity(1.0), 1.0);
}

}  // namespace
}  // namespace pv::overlay_geometry
