#pragma once
// The overlay's placement, motion and painting arithmetic as pure functions,
// so the rules can be checked without windows. Integer rectangles use Qt's
// inclusive edges (right = left + width - 1).
#include <QColor>
#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <optional>

namespace pv::overlay_geometry {

inline constexpr int CIRCLE_SIZE = 42;
inline constexpr int EXPANDED_WIDTH = 470;
inline constexpr int RESULT_HEIGHT = 158;
inline constexpr int RESIZE_MARGIN = 7;
// The area used when no screen exists at all.
inline constexpr QRect FALLBACK_AREA{0, 0, 1920, 1080};

// x pushed back so that a window of the width stays inside the area.
int clamp_into(int value, int low, int high_edge, int extent);

// Default top-left of the compact bubble: centred near the area's bottom.
QPoint default_compact_pos(const QRect& area);
// Window rectangle of the bubble (expanded false) or the panel, anchored on
// the bubble and kept inside the area.
QRect target_rect(bool expanded, const std::optional<QPoint>& compact_pos, const QSize& result_size, const QRect& area);
// The bubble's place under a panel: centred under it, bottom-aligned. One
// helper for resize and drag, so a later expansion reproduces the panel.
QPoint compact_pos_for_panel(const QRect& panel);

// Slide step: window top-left and opacity at a progress of 0..1.
QPoint slide_position(const QPoint& target, int distance, double progress);
double slide_opacity(double progress);
// Distance of the leave slide: to just below the screen's last row.
int leave_distance(const QRect& screen_geometry, int window_y);

// Menu beside the bubble: centred above it, else below, inside the area
// shrunk by 8 px.
QPoint menu_position(const QRect& bubble, const QSize& menu, const QRect& available);
// A combo box's list beside the quick menu, 4 px off, inside the shrunk area
// when a screen is known.
QPoint popup_position(const QRect& quick_menu, int combo_top, const QSize& list, const std::optional<QRect>& available);

// Edges of the settled panel under a window position.
Qt::Edges result_edges_at(const QPointF& pos, const QSize& window, bool expanded, bool transitioning);
Qt::CursorShape resize_cursor(Qt::Edges edges);
// Panel geometry after dragging the grabbed edges by delta from the press.
QRect resize_result(const QRect& start, Qt::Edges edges, const QPoint& delta, const QRect& area);

// Level of the waveform for a raw RMS level; nullopt below the audible floor.
std::optional<double> volume_target(double raw);
// Share of the level gap one tick closes after elapsed_frames nominal frames.
double smoothing_share(double elapsed_frames);

// Corner radius of the outline for the drawn height.
double outline_radius(double height);
// Start of the processing arc in sixteenths of a degree, 0..5759.
int arc_start_angle(double phase);
QColor blend_color(const QColor& start, const QColor& end, double progress);
// Live capsule height for a pulse progress (0..1 of the period) and reveal.
double live_capsule_height(double pulse_progress, double reveal);

// How far a morph has opened, and the header and body fades it gives.
double openness(const QSizeF& transition, const QSize& open_size);
double header_opacity(double openness);
double body_opacity(double openness);

}  // namespace pv::overlay_geometry
