/*
 * Shows the history cards and turns pointer and key input into request signals carrying the item
 * id; playback, export and deletion are left to the receivers. Hit testing goes through
 * _control_at, which tooltips, hover, press and release share, so they agree on what lies under
 * the pointer. Between player reports, playback_position_ms extrapolates from the clock that
 * sync_playback_clock corrects. One timer drives the waveform and export animation and runs just
 * while an animated row is on screen. Row lookups by id need a HistoryListModel as the model and
 * otherwise find nothing.
 */
#include "ui/history/history_list_view.h"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QScrollBar>
#include <QToolTip>
#include <cmath>

#include "core/common/clock.h"
#include "core/config/settings.h"
#include "ui/audio_file/audio_file_jobs_widget.h"
#include "ui/history/history_list_model.h"
#include "ui/history/history_transcript.h"

namespace pv {

using namespace history_list;

namespace {

constexpr double PHASE_RADIANS_PER_SECOND = 8.86;
// Four full turns, so the sine of the phase, of its half or of its quarter continues without a
// jump at the wrap. At the speed above that takes about 2.8 seconds.
constexpr double PHASE_WRAP = 8.0 * M_PI;
// Limits of the clock correction, in milliseconds: a larger drift than the first makes the
// position jump, a smaller one is worked off by changing the clock's speed. The second is the time
// in which an unclamped drift is caught up.
constexpr double RESYNC_DRIFT_MS = 250.0;
constexpr double DRIFT_ABSORB_MS = 200.0;

bool is_control_kind(const QString& kind) { return HistoryListView::CONTROL_KINDS().contains(kind); }

}  // namespace

// The order is the hit-test order of _control_at: the first rectangle holding the point wins.
// Membership also decides what can be pressed and gets the hand cursor.
const QStringList& HistoryListView::CONTROL_KINDS() {
  static const QStringList kinds = {QStringLiteral("speed"),  QStringLiteral("play"), QStringLiteral("waveform"),
                                    QStringLiteral("format"), QStringLiteral("copy"), QStringLiteral("download"),
                                    QStringLiteral("delete")};
  return kinds;
}

HistoryListView::HistoryListView(const QMap<QString, QString>& tooltips, QWidget* parent,
                                 RateFormatter playback_rate_formatter, Clock* clock)
    : QListView(parent), _clock(clock ? clock : &Clock::system()), _delegate(new HistoryItemDelegate(this)) {
  setItemDelegate(_delegate);
  setUniformItemSizes(true);
  // Without tracking, move events arrive just while a button is down and hovering would go
  // unnoticed.
  setMouseTracking(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  _tooltips = tooltips;
  _playback_rate_formatter = std::move(playback_rate_formatter);
  _playback_clock_at = _now();
  _animation_at = _now();
  // The animation and the timer are members that also have this view as parent. They are destroyed
  // before the QObject base and leave its child list then, so they aren't deleted twice.
  _copy_animation.setParent(this);
  _copy_animation.setDuration(650);
  _copy_animation.setStartValue(0.0);
  // The highlight peaks at 18 % of 650 ms, about 117 ms in, and fades over the rest.
  _copy_animation.setKeyValueAt(0.18, 1.0);
  _copy_animation.setEndValue(0.0);
  _copy_animation.setLoopCount(1);
  connect(&_copy_animation, &QVariantAnimation::valueChanged, this, [this] { _repaint_copied_transcript(); });
  _waveform_animation_timer.setParent(this);
  _waveform_animation_timer.setInterval(16);
  _waveform_animation_timer.setTimerType(Qt::PreciseTimer);
  connect(&_waveform_animation_timer, &QTimer::timeout, this, [this] { _advance_waveform_animation(); });
  // Scrolling can bring an animated row into view or take the last one out, so the timer's need is
  // checked again.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _sync_animation_timer(); });
}

HistoryListView::~HistoryListView() = default;

double HistoryListView::_now() const { return _clock->monotonic_seconds(); }

// Gives an invalid index when there is no model, the model is of another type or the id is
// unknown; callers treat that as nothing to do.
QModelIndex HistoryListView::_index_for(const QString& item_id) const {
  const auto* history_model = qobject_cast<const HistoryListModel*>(model());
  if (!history_model) return {};
  return history_model->index_for_id(item_id);
}

int HistoryListView::count() const { return model() ? model()->rowCount() : 0; }

void HistoryListView::_update_index(const QString& item_id) {
  const QModelIndex index = _index_for(item_id);
  if (index.isValid()) viewport()->update(visualRect(index));
}

void HistoryListView::set_transcript(const std::optional<Json>& record, const SpeechLoader& load_speech) {
  const QString id = record ? record_text(*record, "id") : QString();
  // The same id returns early, so the speech loader doesn't run again and a line put in by
  // replace_transcript survives. New content for the shown item therefore has to go through
  // replace_transcript.
  if (id == _transcript_item_id) return;
  // The loaded timeline lives just for this call; the transcript line receives a pointer to it
  // during construction.
  std::optional<SpeechTimeline> speech;
  if (!id.isEmpty() && load_speech) speech = load_speech(id);
  show_transcript(
      id, id.isEmpty() ? nullptr : std::make_unique<HistoryTranscriptLine>(*record, speech ? &*speech : nullptr));
}

void HistoryListView::show_transcript(const QString& item_id, std::unique_ptr<HistoryTranscriptLine> line) {
  const QString previous = _transcript_item_id;
  // Id and line are kept as a pair: without a line the id is empty too. Both the row that loses
  // the transcript and the one that gains it are repainted.
  _transcript_item_id = line ? item_id : QString();
  _transcript = std::move(line);
  _update_index(previous);
  _update_index(_transcript_item_id);
}

bool HistoryListView::replace_transcript(const QString& item_id, std::unique_ptr<HistoryTranscriptLine> line) {
  // Refuses a line for an item that is no longer shown, so a result that arrives late can't land
  // on another card. The rejected line is destroyed on return.
  if (!line || item_id.isEmpty() || item_id != _transcript_item_id) return false;
  _transcript = std::move(line);
  _update_index(item_id);
  return true;
}

bool HistoryListView::shows_timed_transcript(const QString& item_id) const {
  if (item_id != _transcript_item_id || !_transcript) return false;
  // An active search hides the timed transcript, except on the item that is playing.
  return search_query.isEmpty() || (_waveform_animation_active && item_id == _playback_clock_id);
}

void HistoryListView::show_copy_feedback(const QString& item_id) {
  _copy_animation.stop();
  // The previous row is repainted because the animation's later frames go to the new row alone;
  // otherwise its last highlight would stay visible.
  if (_copied_item_id != item_id) _update_index(_copied_item_id);
  _copied_item_id = item_id;
  _copy_animation.start();
}

double HistoryListView::copy_feedback_opacity(const QString& item_id) const {
  if (item_id != _copied_item_id) return 0.0;
  return _copy_animation.currentValue().toDouble();
}

void HistoryListView::_repaint_copied_transcript() {
  const QModelIndex index = _index_for(_copied_item_id);
  if (!index.isValid()) return;
  viewport()->update(HistoryItemDelegate::geometry(visualRect(index)).transcript.toAlignedRect());
}

// Adds the time since the last sync, scaled by the clock rate, while the animation is active: 1000
// ms stored, 0.2 s elapsed and rate 1.5 give 1300 ms. The result is capped at the duration, and a
// time before the last sync adds nothing.
double HistoryListView::playback_position_ms(std::optional<double> now) const {
  double position = _playback_position_ms;
  if (_waveform_animation_active) {
    const double t = now ? *now : _now();
    position += std::max(0.0, t - _playback_clock_at) * 1000.0 * _playback_clock_rate;
  }
  return std::min(_playback_duration_ms, position);
}

void HistoryListView::sync_playback_clock(const QString& item_id, qint64 position_ms, qint64 duration_ms, double rate,
                                          bool reset) {
  const double t = _now();
  const double reported = std::max<double>(0.0, static_cast<double>(position_ms));
  // The prediction needs the old position, rate, duration and time, so it must be taken before the
  // fields below are overwritten.
  const double predicted = playback_position_ms(t);
  const double drift = reported - predicted;
  // Compared with the nominal rate, not the corrected clock rate; otherwise each small correction
  // would look like a speed change and force a jump.
  if (reset || item_id != _playback_clock_id || rate != _playback_nominal_rate || std::abs(drift) > RESYNC_DRIFT_MS) {
    _playback_position_ms = reported;
    _playback_clock_rate = rate;
  } else {
    // Carries on from the predicted position, so the display doesn't jump, and bends the rate by
    // at most a quarter. At rate 1.0, predicted 5000 and reported 5040 give a drift of 40 and a
    // clock rate of 1.2, which catches up in 200 ms. A drift of 100 is held to 1.25 and takes 400
    // ms.
    _playback_position_ms = predicted;
    const double bound = 0.25 * std::abs(rate);
    _playback_clock_rate = rate + std::clamp(drift / DRIFT_ABSORB_MS, -bound, bound);
  }
  _playback_clock_id = item_id;
  _playback_duration_ms = std::max<double>(0.0, static_cast<double>(duration_ms));
  _playback_nominal_rate = rate;
  _playback_clock_at = t;
}

void HistoryListView::set_waveform_animation_active(bool active) {
  // This flag also makes playback_position_ms extrapolate, counting from the last
  // sync_playback_clock; that time is not moved here.
  _waveform_animation_active = active;
  _sync_animation_timer();
}

void HistoryListView::set_export_animation_active(const QString& item_id, bool active) {
  // With an empty id the set of busy items stays as it is and just the timer is checked.
  if (!item_id.isEmpty()) {
    if (active)
      _export_busy_ids.insert(item_id);
    else
      _export_busy_ids.remove(item_id);
    _update_index(item_id);
  }
  _sync_animation_timer();
}

bool HistoryListView::_on_screen(const QString& item_id) const {
  const QModelIndex index = _index_for(item_id);
  return index.isValid() && visualRect(index).intersects(viewport()->rect());
}

void HistoryListView::_sync_animation_timer() {
  const QWidget* top = window();
  // Stopping for a hidden or minimised window keeps the phase. When no animated row is in view the
  // phase goes back to zero further down.
  if (!isVisible() || (top && top->isMinimized())) {
    _waveform_animation_timer.stop();
    return;
  }
  bool needed = false;
  for (const QString& id : _export_busy_ids) needed = needed || _on_screen(id);
  if (_waveform_animation_active) needed = needed || _on_screen(_playback_clock_id);
  if (needed) {
    // A running timer is left alone, since start() would restart its interval. On a fresh start
    // the reference time is renewed, so the idle time doesn't enter the phase.
    if (_waveform_animation_timer.isActive()) return;
    _animation_at = _now();
    _waveform_animation_timer.start();
    return;
  }
  _waveform_animation_timer.stop();
  _waveform_animation_phase = 0.0;
}

void HistoryListView::_advance_waveform_animation() {
  const double t = _now();
  // Advances by elapsed time rather than by tick, so late ticks don't slow the motion: 16 ms add
  // about 0.14 radians. fmod keeps the sign of its input, hence the correction for a negative
  // phase.
  _waveform_animation_phase =
      std::fmod(_waveform_animation_phase + (t - _animation_at) * PHASE_RADIANS_PER_SECOND, PHASE_WRAP);
  if (_waveform_animation_phase < 0.0) _waveform_animation_phase += PHASE_WRAP;
  _animation_at = t;
  const QModelIndex index = _index_for(_playback_clock_id);
  if (_waveform_animation_active && index.isValid()) {
    const QRect item = visualRect(index);
    if (item.intersects(viewport()->rect())) {
      const HistoryCardGeometry g = HistoryItemDelegate::geometry(item);
      // Repaints just the waveform and transcript area of the playing card, while busy export rows
      // are updated whole.
      viewport()->update(g.waveform.united(g.transcript).toAlignedRect());
    }
  }
  const QSet<QString> busy = _export_busy_ids;
  for (const QString& id : busy) _update_index(id);
}

QString HistoryListView::playback_rate_text(double rate) const {
  if (_playback_rate_formatter) return _playback_rate_formatter(rate);
  // The 'g' format drops trailing zeros, so a normalised 1.5 reads "1.5×" and 2.0 reads "2×".
  return QString::number(settings::normalize_history_playback_rate(rate), 'g', 6) + QChar(0x00D7);
}

QString HistoryListView::export_format_text(const QString& format) const {
  return _format_labels ? _format_labels(format) : audio_file_jobs_widget::export_format_label(format, {});
}

QString HistoryListView::not_typed_text() const { return _tooltips.value(QStringLiteral("not_typed")); }

void HistoryListView::paintEvent(QPaintEvent* event) {
  // The region is set just while QListView paints, so code called from there can see which part is
  // being redrawn and no old region remains afterwards.
  _paint_region = event->region();
  QListView::paintEvent(event);
  _paint_region.reset();
}

void HistoryListView::showEvent(QShowEvent* event) {
  QListView::showEvent(event);
  _sync_animation_timer();
}

void HistoryListView::hideEvent(QHideEvent* event) {
  _waveform_animation_timer.stop();
  QListView::hideEvent(event);
}

void HistoryListView::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  _sync_animation_timer();
}

// ---- pointer, keys and tooltips ----

std::pair<QModelIndex, QString> HistoryListView::_control_at(const QPoint& point) const {
  // Yields the row under the point and a kind. An invalid index means no row; a valid index with
  // an empty kind means the card outside its controls.
  const QModelIndex index = indexAt(point);
  if (!index.isValid()) return {QModelIndex(), QString()};
  const HistoryCardGeometry g = HistoryItemDelegate::geometry(visualRect(index));
  const QPointF at(point);
  const bool audio = index.data(HISTORY_AUDIO_ENABLED_ROLE).toBool();
  for (const QString& kind : CONTROL_KINDS()) {
    if (!g.rect(kind).contains(at)) continue;
    // "unavailable" here and "busy" below are not control kinds. They can be looked up as tooltips
    // but can't be pressed and don't get the hand cursor.
    if ((kind == QLatin1String("play") || kind == QLatin1String("waveform")) && !audio)
      return {index, QStringLiteral("unavailable")};
    if ((kind == QLatin1String("download") || kind == QLatin1String("delete")) &&
        index.data(HISTORY_EXPORT_BUSY_ROLE).toBool())
      return {index, QStringLiteral("busy")};
    return {index, kind};
  }
  return {index, QString()};
}

QString HistoryListView::_tooltip_at(const QPoint& point) const {
  const auto [index, kind] = _control_at(point);
  if (!index.isValid()) return {};
  if (kind == QLatin1String("play") || kind == QLatin1String("waveform")) {
    // On the play controls a playback error comes before the pause hint, and that before the
    // control's own tooltip.
    const QString error = index.data(HISTORY_PLAYBACK_ERROR_ROLE).toString();
    if (!error.isEmpty()) return error;
    if (index.data(HISTORY_PLAYING_ROLE).toBool()) return _tooltips.value(QStringLiteral("pause"));
  }
  if (!kind.isEmpty()) return _tooltips.value(kind);
  const HistoryCardGeometry g = HistoryItemDelegate::geometry(visualRect(index));
  const QVariant value = index.data(HISTORY_RECORD_ROLE);
  const Json record = value.canConvert<Json>() ? value.value<Json>() : Json();
  if (HistoryItemDelegate::not_typed_mark_rect(g, font(), record, not_typed_text()).contains(QPointF(point)))
    return _tooltips.value(not_typed_tip_kind(record_text(record, "not_typed_reason")));
  if (g.info.contains(QPointF(point))) {
    const QString title = record_text(record, "title");
    const QFontMetricsF metrics(HistoryItemDelegate::_font(font(), 12, QFont::ExtraBold));
    // The title appears as a tooltip just when it is wider than the info area, that is, when it
    // can't fit on the card.
    if (metrics.horizontalAdvance(title) > g.info.width()) return title;
  }
  return {};
}

bool HistoryListView::viewportEvent(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QListView::viewportEvent(event);
  auto* help = static_cast<QHelpEvent*>(event);
  const QString text = _tooltip_at(help->pos());
  if (!text.isEmpty())
    QToolTip::showText(help->globalPos(), text, viewport());
  else
    QToolTip::hideText();
  // Tooltip events end here even without text, so the base class doesn't handle them as well.
  event->accept();
  return true;
}

void HistoryListView::_set_hover(const QString& item_id, const QString& kind) {
  const QString shown_kind = item_id.isEmpty() ? QString() : kind;
  // Mouse moves arrive often; returning when neither row nor control changed avoids a repaint for
  // each.
  if (item_id == _hovered_item_id && shown_kind == _hovered_control_kind) return;
  const QString previous = _hovered_item_id;
  _hovered_item_id = item_id;
  _hovered_control_kind = shown_kind;
  _update_index(previous);
  _update_index(item_id);
}

void HistoryListView::_seek_at(const QModelIndex& index, const QPoint& point) {
  const HistoryCardGeometry g = HistoryItemDelegate::geometry(visualRect(index));
  emit seekRequested(index.data(Qt::UserRole).toString(),
                     HistoryItemDelegate::waveform_fraction(g.waveform, point.x()));
}

void HistoryListView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QListView::mousePressEvent(event);
  const QPoint point = event->position().toPoint();
  const auto [index, kind] = _control_at(point);
  if (index.isValid()) {
    // Pressing copy leaves the current row as it is; a press elsewhere on a card makes that card
    // current.
    if (kind != QLatin1String("copy")) setCurrentIndex(index);
    if (is_control_kind(kind)) {
      // Remembers row and control for mouseReleaseEvent, which acts just when both still match.
      // The waveform alone reacts already on press.
      _pressed_item_id = index.data(Qt::UserRole).toString();
      _pressed_control_kind = kind;
      viewport()->update(visualRect(index));
      if (kind == QLatin1String("waveform")) _seek_at(index, point);
      event->accept();
      return;
    }
  }
  QListView::mousePressEvent(event);
}

void HistoryListView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint point = event->position().toPoint();
  if (_pressed_control_kind == QLatin1String("waveform") && event->buttons().testFlag(Qt::LeftButton)) {
    // A drag is tied to the row, not to the waveform's rectangle, so the pointer may stray above
    // or below it within the card. Over another row nothing is sent, and hover stays unchanged
    // during the drag.
    const QModelIndex index = indexAt(point);
    if (index.isValid() && index.data(Qt::UserRole).toString() == _pressed_item_id) _seek_at(index, point);
    event->accept();
    return;
  }
  const auto [index, kind] = _control_at(point);
  _set_hover(index.isValid() ? index.data(Qt::UserRole).toString() : QString(), kind);
  viewport()->setCursor(is_control_kind(kind) ? Qt::PointingHandCursor : Qt::ArrowCursor);
  QListView::mouseMoveEvent(event);
}

// Gives the screen point 4 pixels below the control's lower left corner, sent along with the speed
// and format requests.
QPoint HistoryListView::_anchor_below(const QRectF& rect) const {
  // Halves go to the even integer.
  const int x = static_cast<int>(std::nearbyint(rect.left()));
  const int y = static_cast<int>(std::nearbyint(rect.top() + rect.height() + 4.0));
  return viewport()->mapToGlobal(QPoint(x, y));
}

void HistoryListView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || _pressed_item_id.isEmpty()) return QListView::mouseReleaseEvent(event);
  const QString pressed_id = _pressed_item_id;
  const QString pressed_kind = _pressed_control_kind;
  const QPoint point = event->position().toPoint();
  const auto [index, kind] = _control_at(point);
  // The press is cleared before a signal goes out, because a slot may run its own event loop or
  // change the rows. The local copies carry the id and kind onward.
  _pressed_item_id.clear();
  _pressed_control_kind.clear();
  _update_index(pressed_id);
  // Releasing on another row or control cancels the click. If an export starts between press and
  // release, download becomes "busy", no longer matches and sends nothing.
  if (index.isValid() && index.data(Qt::UserRole).toString() == pressed_id && kind == pressed_kind) {
    const HistoryCardGeometry g = HistoryItemDelegate::geometry(visualRect(index));
    if (kind == QLatin1String("play"))
      emit playRequested(pressed_id);
    else if (kind == QLatin1String("speed"))
      emit speedRequested(pressed_id, _anchor_below(g.speed));
    else if (kind == QLatin1String("waveform"))
      _seek_at(index, point);
    else if (kind == QLatin1String("format"))
      emit formatRequested(pressed_id, _anchor_below(g.format));
    else if (kind == QLatin1String("copy"))
      emit copyRequested(pressed_id);
    else if (kind == QLatin1String("download"))
      emit downloadRequested(pressed_id);
    else if (kind == QLatin1String("delete"))
      emit deleteRequested(pressed_id);
  }
  event->accept();
}

void HistoryListView::leaveEvent(QEvent* event) {
  _set_hover(QString(), QString());
  viewport()->setCursor(Qt::ArrowCursor);
  QListView::leaveEvent(event);
}

void HistoryListView::focusOutEvent(QFocusEvent* event) {
  const QString previous = _pressed_item_id;
  // Losing focus drops a pending press, so a later release sends no request and goes to the base
  // class.
  _pressed_item_id.clear();
  _pressed_control_kind.clear();
  _update_index(previous);
  QListView::focusOutEvent(event);
}

void HistoryListView::keyPressEvent(QKeyEvent* event) {
  const QModelIndex current = currentIndex();
  if (current.isValid()) {
    const QString id = current.data(Qt::UserRole).toString();
    const int key = event->key();
    // Without audio these keys are not consumed and fall through to the base class.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
        current.data(HISTORY_AUDIO_ENABLED_ROLE).toBool()) {
      emit playRequested(id);
      return event->accept();
    }
    if (key == Qt::Key_Delete) {
      emit deleteRequested(id);
      return event->accept();
    }
    // Has to come before the base class, whose own copy shortcut would put the row's display text,
    // the title, on the clipboard.
    if (event->matches(QKeySequence::Copy)) {
      emit copyRequested(id);
      return event->accept();
    }
    if (key == Qt::Key_S && event->modifiers().testFlag(Qt::ControlModifier)) {
      emit downloadRequested(id);
      return event->accept();
    }
  }
  QListView::keyPressEvent(event);
}

}  // namespace pv
