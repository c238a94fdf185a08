/*
 * Works out where the bubble, panel, menus and lists go and how they slide, resize and fade, from
 * arguments alone and with no stored state. Placement leans on clamp_into, which relies on Qt's
 * inclusive edges. target_rect and compact_pos_for_panel mirror each other, so a change to one
 * needs the matching change in the other.
 */
#include "ui/overlay/overlay_geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pv::overlay_geometry {
namespace {

// Rounds down where C++ division drops the fraction towards zero: a 199 px menu over the 42 px
// bubble gives -157 / 2 = -79, not -78.
int floor_div(int a, int b) {
  const int q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

QRect shrunk(const QRect& area, int by) { return area.adjusted(by, by, -by, -by); }

}  // namespace

// The + 1 is for the inclusive high_edge: low 0, high 1919 and extent 42 allow at most 1878. The
// outer max wins when extent exceeds the area, so the near edge stays visible.
int clamp_into(int value, int low, int high_edge, int extent) {
  return std::max(low, std::min(value, high_edge - extent + 1));
}

QPoint default_compact_pos(const QRect& area) {
  return {area.center().x() - CIRCLE_SIZE / 2, area.bottom() - CIRCLE_SIZE - 16};
}

QRect target_rect(bool expanded, const std::optional<QPoint>& compact_pos, const QSize& result_size,
                  const QRect& area) {
  const QSize wanted = expanded ? result_size : QSize(CIRCLE_SIZE, CIRCLE_SIZE);
  const QPoint pos = compact_pos.value_or(QPoint(0, 0));
  // A bubble at (938, 1021) with a 470 x 158 panel gives centre x 959 and the panel (724, 905),
  // whose bottom row 1062 is also the bubble's.
  const QPoint centre = pos + QPoint(CIRCLE_SIZE / 2, CIRCLE_SIZE / 2);
  const int width = std::min(wanted.width(), area.width());
  const int height = std::min(wanted.height(), area.height());
  const int desired_x = expanded ? centre.x() - width / 2 : pos.x();
  const int x = clamp_into(desired_x, area.left(), area.right(), width);
  const int y = clamp_into(pos.y() + CIRCLE_SIZE - height, area.top(), area.bottom(), height);
  return {x, y, width, height};
}

// The panel (724, 905, 470, 158) gives (938, 1021). For a panel that was clamped, the bubble lands
// under its moved place.
QPoint compact_pos_for_panel(const QRect& panel) {
  // Inverse of target_rect: centre x - width / 2 gives left back for every width.
  return {panel.left() + panel.width() / 2 - CIRCLE_SIZE / 2, panel.bottom() - CIRCLE_SIZE + 1};
}

QPoint slide_position(const QPoint& target, int distance, double progress) {
  const double offset = distance * (1.0 - progress);
  return {target.x(), target.y() + static_cast<int>(std::nearbyint(offset))};
}

double slide_opacity(double progress) { return std::min(1.0, 2.0 * progress); }

int leave_distance(const QRect& screen_geometry, int window_y) {
  return std::max(56, screen_geometry.bottom() + 1 - window_y);
}

QPoint menu_position(const QRect& bubble, const QSize& menu, const QRect& available) {
  const QRect area = shrunk(available, 8);
  const int centred_x = bubble.left() + floor_div(bubble.width() - menu.width(), 2);
  const int x = clamp_into(centred_x, area.left(), area.right(), menu.width());
  int y = bubble.top() - menu.height() - 8;
  // No room above: go below, but no further than the area's last row. The final max keeps the top
  // visible for a menu taller than the area.
  if (y < area.top()) y = std::min(area.bottom() - menu.height() + 1, bubble.bottom() + 8);
  return {x, std::max(area.top(), y)};
}

QPoint popup_position(const QRect& quick_menu, int combo_top, const QSize& list,
                      const std::optional<QRect>& available) {
  constexpr int gap = 4;
  int x = quick_menu.right() + 1 + gap;
  int y = combo_top;
  if (!available) return {x, y};
  const QRect area = shrunk(*available, 8);
  const int right_space = area.right() - quick_menu.right();
  const int left_space = quick_menu.left() - area.left();
  // Flips to the left only when the right side is too narrow and the left one is roomier.
  if (right_space < list.width() + gap && left_space > right_space) x = quick_menu.left() - list.width() - gap;
  x = clamp_into(x, area.left(), area.right(), list.width());
  y = clamp_into(y, area.top(), area.bottom(), list.height());
  return {x, y};
}

Qt::Edges result_edges_at(const QPointF& pos, const QSize& window, bool expanded, bool transitioning) {
  Qt::Edges edges;
  if (!expanded || transitioning || !QRect(QPoint(0, 0), window).contains(pos.toPoint())) return edges;
  if (pos.x() < RESIZE_MARGIN)
    edges |= Qt::LeftEdge;
  else if (pos.x() >= window.width() - RESIZE_MARGIN)
    edges |= Qt::RightEdge;
  if (pos.y() < RESIZE_MARGIN)
    edges |= Qt::TopEdge;
  else if (pos.y() >= window.height() - RESIZE_MARGIN)
    edges |= Qt::BottomEdge;
  return edges;
}

Qt::CursorShape resize_cursor(Qt::Edges edges) {
  if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge)) return Qt::SizeFDiagCursor;
  if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge)) return Qt::SizeBDiagCursor;
  if (edges & (Qt::LeftEdge | Qt::RightEdge)) return Qt::SizeHorCursor;
  if (edges) return Qt::SizeVerCursor;
  return Qt::ArrowCursor;
}

QRect resize_result(const QRect& start, Qt::Edges edges, const QPoint& delta, const QRect& area) {
  QRect rect = start;
  // The opposite edge stays put, so the limits are measured from it. In an area narrower than 470
  // the minimum shrinks to the area.
  const int min_width = std::min(EXPANDED_WIDTH, area.width());
  const int min_height = std::min(RESULT_HEIGHT, area.height());
  if (edges & Qt::LeftEdge)
    rect.setLeft(std::max(area.left(), std::min(rect.left() + delta.x(), rect.right() - min_width + 1)));
  else if (edges & Qt::RightEdge)
    rect.setRight(std::min(area.right(), std::max(rect.right() + delta.x(), rect.left() + min_width - 1)));
  if (edges & Qt::TopEdge)
    rect.setTop(std::max(area.top(), std::min(rect.top() + delta.y(), rect.bottom() - min_height + 1)));
  else if (edges & Qt::BottomEdge)
    rect.setBottom(std::min(area.bottom(), std::max(rect.bottom() + delta.y(), rect.top() + min_height - 1)));
  return rect;
}

std::optional<double> volume_target(double raw) {
  raw = std::max(0.0, raw);
  if (raw < 0.00025) return std::nullopt;
  // Reaches 1 from raw 1/280 on; raw 0.001 gives 0.28 to the power 0.68, about 0.42.
  return std::max(0.1, std::min(1.0, std::pow(raw * 280.0, 0.68)));
}

// One frame closes 20 % of the gap and two close 36 %, the same as two single ticks, so a late
// tick keeps the speed.
double smoothing_share(double elapsed_frames) { return 1.0 - std::pow(0.8, elapsed_frames); }

double outline_radius(double height) {
  const double compactness =
      std::max(0.0, std::min(1.0, (RESULT_HEIGHT - height) / static_cast<double>(RESULT_HEIGHT - CIRCLE_SIZE)));
  return 12.0 + 10.0 * compactness;
}

int arc_start_angle(double phase) {
  // % keeps the sign of its left side: phase 1 gives -850, shifted to 4910.
  const int start = static_cast<int>(-phase * 850.0) % 5760;
  return start < 0 ? start + 5760 : start;
}

QColor blend_color(const QColor& start, const QColor& end, double progress) {
  const auto mix = [progress](float a, float b) { return a + (b - a) * static_cast<float>(progress); };
  return QColor::fromRgbF(mix(start.redF(), end.redF()), mix(start.greenF(), end.greenF()),
                          mix(start.blueF(), end.blueF()), mix(start.alphaF(), end.alphaF()));
}

double live_capsule_height(double pulse_progress, double reveal) {
  // Runs from 0 to 2 and back, so one period joins the next without a jump.
  const double pulse = 1.0 - std::cos(2.0 * std::numbers::pi * pulse_progress);
  return (8.0 + 1.8 * pulse) * (0.65 + 0.35 * reveal);
}

double openness(const QSizeF& transition, const QSize& open_size) {
  const double width_range = std::max(1, open_size.width() - CIRCLE_SIZE);
  const double height_range = std::max(1, open_size.height() - CIRCLE_SIZE);
  // The dimension that lags behind decides. The result can be below 0, which both fades clamp.
  return std::min(
      {1.0, (transition.width() - CIRCLE_SIZE) / width_range, (transition.height() - CIRCLE_SIZE) / height_range});
}

double header_opacity(double openness) { return std::max(0.0, std::min(1.0, (openness - 0.32) / 0.45)); }

// Zero up to openness 0.92, half at 0.96 and full at 1, while the header is already full at 0.77.
double body_opacity(double openness) { return std::max(0.0, 1.0 - (1.0 - openness) / 0.08); }

}  // namespace pv::overlay_geometry
