// The overlay's animation tick, painting, placement and motion.
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>
#include <QVariantAnimation>
#include <cmath>

#include "ui/foundations/screen_changes.h"
#include "ui/foundations/theme.h"
#include "ui/foundations/window_shape.h"
#include "ui/overlay/overlay_geometry.h"
#include "ui/overlay/overlay_window.h"

namespace pv {
namespace {

namespace geo = overlay_geometry;

// Colours are looked up by name on each call and not kept here, so a repaint takes whatever
// theme_qcolor gives at that moment.
QColor token(const char* name) { return theme::theme_qcolor(QLatin1String(name)); }

}  // namespace

// ---- tick and level ----

void OverlayWindow::update_volume(double volume) {
  // Levels count only while listening. One that comes in during processing or after the end is
  // dropped, so it cannot wake the bars again after set_active or set_loading has zeroed them.
  if (!_is_active || _is_loading) return;
  if (const auto target = geo::volume_target(volume)) {
    _target_volume = *target;
    // The clock is restarted with each usable level. _animate measures from here how long the
    // source has been silent and glides towards the target meanwhile.
    _volume_clock.start(*_clock);
    return;
  }
  // A level that gives no target drops both values to zero at once instead of gliding down. The
  // test saves a repaint for each further quiet level.
  if (_target_volume != 0.0) {
    _target_volume = _current_volume = 0.0;
    update();
  }
}

// Movement is counted in timer intervals, not in ticks, so a late tick catches up. With a 16 ms
// interval, a tick after 32 ms counts as 2 frames and moves the phase by 0.13 instead of 0.065.
void OverlayWindow::_animate() {
  const double elapsed_frames = static_cast<double>(_animation_clock.restart(*_clock)) / anim_timer->interval();
  // If no level has come for VOLUME_TIMEOUT_MS, the last one no longer holds. Without this the
  // bars would stay stretched when the source stops reporting.
  if (_target_volume != 0.0 && _volume_clock.has_expired(*_clock, VOLUME_TIMEOUT_MS)) {
    _target_volume = 0.0;
    _current_volume = 0.0;
  } else {
    _current_volume += (_target_volume - _current_volume) * geo::smoothing_share(elapsed_frames);
  }
  _phase += 0.065 * elapsed_frames;
  update();
}

// The tick runs only while something on screen moves: listening, processing or the notification
// countdown. Code that changes one of these states calls this afterwards, since the answer is read
// from the members.
void OverlayWindow::_sync_animation_timer() {
  const bool wanted = isVisible() && (_is_active || _is_loading || _notification_timer->isActive());
  if (!wanted) {
    anim_timer->stop();
    return;
  }
  if (anim_timer->isActive()) return;
  // Started only together with the timer. Otherwise the first tick would count the whole time the
  // timer stood still as elapsed frames and make the phase jump.
  _animation_clock.start(*_clock);
  anim_timer->start();
}

void OverlayWindow::_restart_indicator_reveal() {
  // Stopping first makes the next start run from 0 again, even if an earlier reveal was still
  // under way. The pulse clock starts at the same moment, so the capsule begins its period as it
  // fades in.
  _indicator_reveal->stop();
  if (_is_active && !_is_loading) _live_pulse_clock.start(*_clock);
  if (_is_active || _is_loading) _indicator_reveal->start();
}

// ---- painting ----

void paint_waveform(QPainter& painter, const QRectF& bounds, double volume, double phase) {
  // The mark is drawn on a grid of 20 by 20 units, scaled to the bounds. The bars start at 1, 5,
  // 9, 13 and 17 and are 2 wide, which leaves 1 unit free on either side.
  static constexpr double BASE_HEIGHTS[] = {6, 12, 19, 12, 6};
  const double scale = bounds.width() / 20.0;
  const double height_scale = bounds.height() / 20.0;
  const double thickness = 2.0 * scale;
  painter.save();
  painter.setPen(Qt::NoPen);
  painter.setBrush(token("accent"));
  for (int i = 0; i < 5; ++i) {
    // The sine is mapped to the range 0.45 to 1.0, and each bar runs 1.2 radians ahead of the one
    // before it, so they do not rise together. At volume 0 the factor below is 1 and the bars
    // stand still. At full volume and motion the middle bar grows from 19 to 27.55 units, beyond
    // the bounds.
    const double motion = 0.45 + 0.55 * (0.5 + 0.5 * std::sin(phase * 3.0 + i * 1.2));
    const double height = BASE_HEIGHTS[i] * height_scale * (1.0 + volume * 0.45 * motion);
    const double x = bounds.left() + (1 + 4 * i) * scale;
    painter.drawRoundedRect(QRectF(x, bounds.center().y() - height / 2, thickness, height), thickness / 2,
                            thickness / 2);
  }
  painter.restore();
}

void OverlayWindow::_draw_waveform_mark(QPainter& painter, double left, double top, double hover) {
  // Hovering stretches the idle mark by up to 2.5 pixels at the top and at the bottom. While
  // listening, only the voice level moves the bars.
  const double stretch = _is_active ? 0.0 : 2.5 * hover;
  const QRectF target(left + MARK_X, top + MARK_Y - stretch, MARK_SIZE, MARK_SIZE + 2 * stretch);
  double volume = 0.0;
  // Any level above zero is lifted to at least 0.3, so quiet speech still shows: 0.1 becomes 0.37.
  // The reveal value lets the movement grow in with the indicator.
  if (_is_active && !_is_loading && _current_volume > 0.0)
    volume = (0.3 + _current_volume * 0.7) * _indicator_reveal->currentValue().toDouble();
  double logo_opacity = 0.0;
  // The cast needs no check, because _ensure_panel gives brand a QGraphicsOpacityEffect when it
  // makes it. Without a loaded logo the opacity stays 0 and the bars are drawn in full.
  if (brand && brand->isVisible() && !_header_logo.isNull())
    logo_opacity = static_cast<QGraphicsOpacityEffect*>(brand->graphicsEffect())->opacity();
  // Bars and logo cross-fade with the header: at a header opacity of 0.25 the bars are drawn at
  // 0.75 and the logo at 0.25. Each is skipped when it would be invisible.
  if (logo_opacity < 1.0) {
    painter.save();
    painter.setOpacity(painter.opacity() * (1.0 - logo_opacity));
    paint_waveform(painter, target, volume, _phase);
    painter.restore();
  }
  if (logo_opacity > 0.0) {
    painter.save();
    painter.setOpacity(painter.opacity() * logo_opacity);
    painter.drawPixmap(QRectF(left + MARK_X, top + MARK_Y, MARK_SIZE, MARK_SIZE), _header_logo,
                       QRectF(_header_logo.rect()));
    painter.restore();
  }
}

void OverlayWindow::_draw_live_indicator(QPainter& painter, double left, double top) {
  if (!_is_active || _is_loading) return;
  const double reveal = _indicator_reveal->currentValue().toDouble();
  // The remainder keeps the progress in the range 0 to below 1, so the pulse repeats for as long
  // as the recording lasts.
  const double progress =
      static_cast<double>(_live_pulse_clock.elapsed(*_clock) % LIVE_PULSE_PERIOD_MS) / LIVE_PULSE_PERIOD_MS;
  const double height = geo::live_capsule_height(progress, reveal);
  painter.save();
  painter.setOpacity(reveal);
  painter.setPen(Qt::NoPen);
  painter.setBrush(token("recording_indicator"));
  painter.drawRoundedRect(QRectF(left + 35, top + 22 - height / 2, 3, height), 1.5, 1.5);
  painter.restore();
}

void OverlayWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  // The half-pixel inset puts the one-pixel border wholly inside the shape. During a transition
  // the window is a larger canvas, and the shape is the moving rectangle within it.
  const QRectF bounds = (_transitioning ? _transition_rect : QRectF(rect())).adjusted(0.5, 0.5, -0.5, -0.5);
  const double hover = !_expanded && !_transitioning ? _circle_hover->currentValue().toDouble() : 0.0;
  QColor fill = token("surface_page");
  QColor border = token("border_input");
  if (hover != 0.0) {
    fill = geo::blend_color(fill, token("surface_muted_hover"), hover);
    border = geo::blend_color(border, token("border_active_soft"), hover);
  }
  const double radius = geo::outline_radius(bounds.height());
  QRectF outline = bounds;
  double pen_width = 1.0;
  // The last known state is the starting value, so a provider that throws changes nothing in what
  // is drawn.
  QString recording_origin = _last_recording_state ? _last_recording_state->first : QString();
  if (_is_active && !_is_loading) {
    // Painting must not fail: a provider that throws keeps the last origin.
    try {
      recording_origin = _recording_state().first;
    } catch (...) {
    }
  }
  if (_is_active && !_is_loading && recording_origin == QLatin1String("meeting")) {
    const double reveal = _indicator_reveal->currentValue().toDouble();
    border = geo::blend_color(border, token("recording_indicator"), reveal);
    pen_width = 1.0 + 0.6 * reveal;
    // The wider pen grows inwards only. At full reveal it is 1.6 wide and the outline moves in by
    // 0.3, so its outer edge lies where that of the one-pixel pen was.
    const double inset = (pen_width - 1.0) / 2;
    outline = bounds.adjusted(inset, inset, -inset, -inset);
  }
  painter.setBrush(fill);
  painter.setPen(QPen(border, pen_width));
  painter.drawRoundedRect(outline, radius, radius);

  if (_is_loading && !_expanded) {
    painter.save();
    painter.setOpacity(_indicator_reveal->currentValue().toDouble());
    QPen arc(token("accent"), 1.8, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(arc);
    painter.setBrush(Qt::NoBrush);
    const double diameter = CIRCLE_SIZE - 6;
    // Qt measures arc angles in sixteenths of a degree, so the span of 1600 is 100 degrees. The
    // start angle follows the phase, which turns the arc.
    painter.drawArc(QRectF(bounds.left() + 2, bounds.top() + 2, diameter, diameter), geo::arc_start_angle(_phase),
                    1600);
    painter.restore();
  }

  // Takes back the half-pixel inset, so that the mark and the capsule are placed from the same
  // whole-pixel corner as the child widgets.
  const QPointF origin = bounds.topLeft() - QPointF(0.5, 0.5);
  _draw_waveform_mark(painter, origin.x(), origin.y(), hover);
  _draw_live_indicator(painter, origin.x(), origin.y());
  if (!brand || !brand->isVisible()) return;

  const double left = bounds.left() + 11.5;
  const double right = bounds.right() - 11.5;
  const double y = origin.y() + 39;
  // The separator and its progress line fade together with the header. The opacity is not
  // restored, since nothing else is painted after them.
  painter.setOpacity(static_cast<QGraphicsOpacityEffect*>(brand->graphicsEffect())->opacity());
  painter.setPen(QPen(token("border_input"), 1));
  painter.drawLine(QPointF(left, y), QPointF(right, y));
  double fraction = 0.0;
  QColor color;
  // A download's share comes before the countdown when both exist. With neither, only the plain
  // separator is drawn.
  if (_download_progress) {
    fraction = *_download_progress;
    color = token("accent");
  } else if (const auto countdown = _countdown_fraction()) {
    fraction = *countdown;
    color = token(_notification_error ? "danger" : "accent");
  } else {
    return;
  }
  // The pen's default square cap would leave a dot even for a line of no length.
  if (fraction <= 0.0) return;
  painter.setPen(QPen(color, 2));
  painter.drawLine(QPointF(left, y), QPointF(left + (right - left) * std::min(1.0, fraction), y));
}

// ---- placement and motion ----

QRect OverlayWindow::_area_at(const QPoint& point) const {
  // screenAt gives null for a point that lies on no screen, for example after a monitor was
  // unplugged. FALLBACK_AREA stands in when no usable area is found.
  return screen_changes::usable_area(screen_changes::screen_with_area(QGuiApplication::screenAt(point)))
      .value_or(geo::FALLBACK_AREA);
}

void OverlayWindow::_ensure_compact_position() {
  // A position that is already set is kept. _open_panel clears it for a hidden overlay, and the
  // default place is then worked out again here.
  if (_compact_pos) return;
  _compact_pos = geo::default_compact_pos(
      screen_changes::usable_area(screen_changes::screen_with_area(QGuiApplication::primaryScreen()))
          .value_or(geo::FALLBACK_AREA));
}

QRect OverlayWindow::_target_rect(bool expanded) const {
  const QPoint pos = _compact_pos.value_or(QPoint(0, 0));
  // The centre of the circle decides which screen it belongs to, so a circle that overlaps two
  // screens is placed on the one that holds its middle.
  const QRect area = _area_at(pos + QPoint(CIRCLE_SIZE / 2, CIRCLE_SIZE / 2));
  return geo::target_rect(expanded, _compact_pos, _panel_size(), area);
}

bool OverlayWindow::_leaving() const {
  return _entrance_anim->state() == QAbstractAnimation::Running &&
         _entrance_anim->direction() == QAbstractAnimation::Backward;
}

void OverlayWindow::show_with_entrance() {
  _ensure_compact_position();
  // A window still sliding out is turned round where it is. _slide_finished then sees the forward
  // direction and does not hide it.
  if (_leaving()) {
    _entrance_anim->setDirection(QAbstractAnimation::Forward);
    return;
  }
  _entrance_anim->stop();
  const QRect target = _target_rect(_expanded);
  setGeometry(target);
  if (isVisible()) {
    setWindowOpacity(1.0);
    return;
  }
  if (_compositing_probe) _composited = _compositing_probe();
  _update_shape_mask();
  _entrance_target = target.topLeft();
  _slide_distance = 56;
  // The start position and opacity are set before show(), so the window does not appear for a
  // moment at its final place.
  _slide_into_view(0.0);
  show();
  _entrance_anim->setDirection(QAbstractAnimation::Forward);
  _entrance_anim->start();
}

void OverlayWindow::_slide_into_view(double progress) {
  move(geo::slide_position(_entrance_target, _slide_distance, progress));
  setWindowOpacity(geo::slide_opacity(progress));
}

void OverlayWindow::_leave() {
  if (!isVisible() || _leaving()) return;
  _hide_menus();
  _entrance_anim->stop();
  // The slide moves the whole window, so a size change under way is ended first: both would set
  // its position.
  expand_anim->stop();
  _transitioning = false;
  _entrance_target = pos();
  const QScreen* on = screen();
  _slide_distance = on ? geo::leave_distance(on->geometry(), y()) : 56;
  _entrance_anim->setDirection(QAbstractAnimation::Backward);
  _entrance_anim->start();
}

void OverlayWindow::_slide_finished() {
  // Both directions end here, but only the way out has anything to tidy up.
  if (_entrance_anim->direction() == QAbstractAnimation::Forward) return;
  // The direction is set back before anything else, so that _leaving() cannot hold for the next
  // show.
  _entrance_anim->setDirection(QAbstractAnimation::Forward);
  hide();
  setWindowOpacity(1.0);
  _expanded = false;
  _set_result_focusable(false);
  if (editor) editor->clear();
  _schedule_panel_release();
  // An overlay that was unhidden while still sliding out was visible then, so set_user_hidden
  // started nothing. It comes back from here.
  if (!_user_hidden) show_idle();
}

void OverlayWindow::show_idle() {
  if (_user_hidden) return;
  show_with_entrance();
  _refresh_content();
}

void OverlayWindow::set_user_hidden(bool hidden) {
  if (hidden != _user_hidden) {
    _user_hidden = hidden;
    emit hidden_changed(hidden);
  }
  _hide_menus();
  if (hidden) {
    // An open result stays on screen when the user hides the overlay. Closing it later makes the
    // window leave, in retract_result.
    if (!_result_mode) _leave();
  } else if (!isVisible()) {
    show_idle();
  }
}

void OverlayWindow::_animate_geometry(bool expanded) {
  if (expanded) _ensure_panel();
  _ensure_compact_position();
  _entrance_anim->stop();
  setWindowOpacity(1.0);
  _hide_menus();
  _circle_hover->stop();
  _circle_hover->setCurrentTime(0);
  QRectF start = QRectF(geometry());
  // A transition that is interrupted goes on from the rectangle now drawn. That one is in window
  // coordinates, so it is moved by the window's position to match the target.
  if (_transitioning) start = _transition_rect.translated(pos());
  expand_anim->stop();
  _expanded = expanded;
  _drag_origin.reset();
  _drag_window.reset();
  _resize_edges = {};
  _transition_target = _target_rect(_expanded);
  const QRectF target(_transition_target);
  // With no way to go there is no animation to wait for, so the closing steps run at once.
  if (start == target) {
    _transition_finished();
    return;
  }
  _transitioning = true;
  _transition_open_size = _target_rect(true).size();
  // The window takes the area of both rectangles once, and only the drawn shape moves inside it.
  // From (100,100) sized 40x40 to (60,100) sized 300x200, the canvas is the target itself and the
  // shape starts at (40,0) within it.
  const QRect canvas = start.united(target).toAlignedRect();
  const QRectF start_rect = start.translated(-canvas.topLeft());
  const QRectF end_rect = target.translated(-canvas.topLeft());
  // Must be set before setGeometry, whose resize event lays out the controls and cuts the mask
  // from this rectangle.
  _transition_rect = start_rect;
  setGeometry(canvas);
  _refresh_content();
  _update_shape_mask();
  expand_anim->setStartValue(start_rect);
  expand_anim->setEndValue(end_rect);
  expand_anim->start();
}

void OverlayWindow::_set_transition_rect(const QRectF& rect) {
  _transition_rect = rect;
  if (!_transitioning) return;
  _refresh_content();
  _update_shape_mask();
}

void OverlayWindow::_transition_finished() {
  // Cleared before setGeometry, so that the resize event lays out by the final window and not by
  // the last moving rectangle.
  _transitioning = false;
  setGeometry(_transition_target);
  _set_result_focusable(_result_mode && _expanded);
  // The text of a closed result is kept until the card has shrunk, so that it fades out with it. A
  // card that was only minimised keeps its text.
  if (!_result_mode && editor) editor->clear();
  _schedule_panel_release();
  _refresh_content();
  _update_shape_mask();
  // A screen change during the transition was turned away by _fit_visible_screen, so the fit is
  // asked for once more.
  _screen_monitor->schedule();
}

void OverlayWindow::_fit_visible_screen() {
  if (!isVisible() || expand_anim->state() == QAbstractAnimation::Running ||
      _entrance_anim->state() == QAbstractAnimation::Running)
    return;
  setGeometry(_target_rect(_expanded));
  if (QMenu* menu = _visible_menu()) _position_menu(menu);
}

void OverlayWindow::_update_shape_mask() {
  const QRectF bounds = _transitioning ? _transition_rect : QRectF(rect());
  // The one pixel taken off the height matches the two half-pixel insets in paintEvent, so the
  // mask and the painted outline get the same radius.
  window_shape::apply_rounded_mask(this, bounds, geo::outline_radius(bounds.height() - 1.0), _composited);
}

}  // namespace pv
