/*
 * Lays out and paints one history card. geometry() derives the control rectangles from the item's
 * rectangle alone, and paint() combines them with the record and playback state from the model's
 * roles and with hover, search and clock state from the parent, when that parent is a
 * HistoryCardHost. A repaint confined to the waveform and text strip redraws only that strip; any
 * other repaint draws the whole card, and both routes share _paint_playback_strip(). The waveform
 * of the view's transcript item comes from a cache with a single entry that the const paint
 * methods fill, so painting changes state even though it is const.
 */
#include "ui/history/history_item_delegate.h"

#include <QDir>
#include <QFontMetricsF>
#include <QPainter>
#include <QPixmap>
#include <QTextLayout>
#include <cmath>

#include "core/common/loose_value.h"
#include "core/config/settings.h"
#include "core/history/history_text.h"
#include "ui/audio_file/audio_file_jobs_widget.h"
#include "ui/foundations/painted_text.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"
#include "ui/history/history_list_model.h"
#include "ui/history/history_transcript.h"
#include "ui/lists/list_painting.h"

namespace pv {

using namespace history_list;
using setup_card_metrics::MEDIA_ROW_CONTROL_SIZE;

namespace {

QColor token(const char* name) { return theme::theme_qcolor(QString::fromLatin1(name)); }

// Turns the stored levels into a non-empty list of values from 0 to 1. Entries that are neither
// numbers nor strings, or that give no reading, are dropped rather than counted as zero, so the
// list gets shorter: [0.5, null, -3, 7] becomes [0.5, 0, 1].
std::vector<double> normalized_levels(const Json& levels) {
  std::vector<double> out;
  if (levels.is_array()) {
    for (const Json& value : levels) {
      if (!value.is_number() && !value.is_string()) continue;
      const std::optional<double> reading = loose_value::float_reading(value);
      if (!reading) continue;
      const double level = *reading;
      // NaN is tested first because it compares false with everything, which would leave its
      // result to the argument order of min and max.
      out.push_back(std::isnan(level) ? 1.0 : std::max(0.0, std::min(1.0, level)));
    }
  }
  // Nothing usable gives a low flat line of 48 equal levels. _waveform_bars() indexes the result
  // without a check and relies on at least one value being there.
  if (out.empty()) out.assign(48, 0.08);
  return out;
}

// The view's predicted position makes the clock row follow playback
// between player reports.
double clocked_progress(const HistoryCardHost* view, const QString& item_id, double progress) {
  // Only the item that owns the clock follows it; the others keep the progress of the model. The
  // duration must be positive because it is the divisor: 15000 ms of 60000 ms gives 0.25.
  if (view && !item_id.isEmpty() && item_id == view->playback_clock_id() && view->playback_duration_ms() > 0.0)
    return view->playback_position_ms() / view->playback_duration_ms();
  return progress;
}

// Where a card's elided texts read whole.
const QString TITLE_SHOWN_WHOLE_IN = QStringLiteral("tool tip");
const QString EXCERPT_SHOWN_WHOLE_IN = QStringLiteral("copied text");

// The speed label for a card without a host view. The 'g' format drops trailing zeros, so a
// normalized rate of 1.5 reads "1.5×" and 2.0 reads "2×".
QString speed_fallback(double rate) {
  return QString::number(settings::normalize_history_playback_rate(rate), 'g', 6) + QChar(0x00D7);
}

}  // namespace

QRectF HistoryCardGeometry::rect(const QString& kind) const {
  if (kind == QLatin1String("speed")) return speed;
  if (kind == QLatin1String("play")) return play;
  if (kind == QLatin1String("waveform")) return waveform;
  if (kind == QLatin1String("format")) return format;
  if (kind == QLatin1String("copy")) return copy;
  if (kind == QLatin1String("download")) return download;
  // The field has a trailing underscore because delete is a C++ keyword; the kind string has none.
  if (kind == QLatin1String("delete")) return delete_;
  return {};
}

// The parent is more than the owner here: _host() looks at it for the view state that painting
// needs. The images are loaded once, so that painting a card reads no files.
HistoryItemDelegate::HistoryItemDelegate(QObject* parent) : QStyledItemDelegate(parent) {
  const QDir assets(list_painting::list_assets_dir());
  _download_pixmap = QPixmap(assets.filePath(QStringLiteral("update.png")));
  _copy_icon =
      theme::themed_icon(assets.filePath(QStringLiteral("actions/overlay-copy.png")), QStringLiteral("accent"));
}

// A cross cast from QObject to an interface that is not derived from it, hence dynamic_cast. It
// yields null for no parent or for a parent of another kind, and callers must handle that.
const HistoryCardHost* HistoryItemDelegate::_host() const { return dynamic_cast<const HistoryCardHost*>(parent()); }

// The width of 0 leaves the width to the view; geometry() later works from the rectangle the view
// really assigns.
QSize HistoryItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return {0, HISTORY_ROW_CARD_HEIGHT};
}

// Sizes are in pixels, not points, to match the fixed pixel rectangles of the card.
QFont HistoryItemDelegate::_font(const QFont& base_font, int size, QFont::Weight weight) {
  QFont font(base_font);
  font.setPixelSize(size);
  font.setWeight(weight);
  return font;
}

// Places the action controls from the right edge inwards and the play button from the left; the
// info column takes what remains between them. Below that row come the waveform and the text line
// at fixed offsets from the top, so the item's height changes only the row rectangle. The order of
// the assignments matters, since each rectangle is measured from one set before it.
HistoryCardGeometry HistoryItemDelegate::geometry(const QRect& item) {
  const QRectF rect(item);
  const double s = MEDIA_ROW_CONTROL_SIZE;
  const double p = HISTORY_ROW_INNER_PADDING;
  HistoryCardGeometry g;
  // The half pixel centres a one pixel outline on the pixel grid, and the gap on the right stays
  // free for the scroll bar. An item 600 wide at x 0 gives a row from 0.5 to 589.5, which is 589
  // wide.
  g.row = QRectF(rect.left() + 0.5, rect.top() + 0.5, rect.width() - HISTORY_SCROLLBAR_GAP - 1, rect.height() - 1);
  const double t = g.row.top() + 8.0;
  const double d = t + s + 5.0;
  g.delete_ = QRectF(g.row.right() - setup_card_metrics::MEDIA_ROW_ACTION_EDGE_PADDING - s, t, s, s);
  g.download = QRectF(g.delete_.left() - ACTION_GAP - s, t, s, s);
  g.copy = QRectF(g.download.left() - ACTION_GAP - s, t, s, s);
  const double format_width = setup_card_metrics::MEDIA_ROW_FORMAT_WIDTH;
  g.format = QRectF(g.copy.left() - ACTION_GAP - format_width, t, format_width, s);
  g.speed = QRectF(g.format.left() - 8.0 - HISTORY_ROW_SPEED_WIDTH, t, HISTORY_ROW_SPEED_WIDTH, s);
  g.duration = QRectF(g.speed.left() - CONTROL_GAP - DURATION_WIDTH, t, DURATION_WIDTH, s);
  g.play = QRectF(g.row.left() + p, t, s, s);
  const double info_x = g.play.right() + CONTROL_GAP;
  // On a card too narrow for all controls the remainder would be negative; a width of at least 1
  // keeps the rectangle valid.
  g.info = QRectF(info_x, t, std::max(1.0, g.duration.left() - CONTROL_GAP - info_x), s);
  g.waveform = QRectF(g.row.left() + p, d + 4.0, std::max(1.0, g.row.width() - 2 * p), 22.0);
  g.transcript = QRectF(g.waveform.left(), g.waveform.bottom() + 4.0, g.waveform.width(), 20.0);
  g.download_icon = QRectF(g.download.center().x() - s / 2, g.download.center().y() - s / 2, s, s);
  g.delete_icon = QRectF(g.delete_.center().x() - s / 2, g.delete_.center().y() - s / 2, s, s);
  return g;
}

namespace {

// The lower part of the info column; the title is drawn above it in the same column.
QRectF date_rect_of(const HistoryCardGeometry& g) { return g.info.adjusted(0.0, 18.0, 0.0, 0.0); }
QFont date_font_of(const QFont& base) { return HistoryItemDelegate::_font(base, 10, QFont::Bold); }

constexpr double MARK_GAP = 8.0;
constexpr double MARK_PADDING = 6.0;
constexpr double MARK_HEIGHT = 16.0;

}  // namespace

// Returns an empty rectangle when the record has no mark, when there is no label, or when the card
// is too narrow. Callers test for empty and then give the text the full line. The width depends on
// the label's text and font, so both must be the ones used for painting.
QRectF HistoryItemDelegate::not_typed_mark_rect(const HistoryCardGeometry& g, const QFont& base_font,
                                                const Json& record, const QString& label) {
  if (label.isEmpty() || !was_not_typed(record)) return {};
  // At the head of the text line: the title column is too narrow for it
  // beside the date at the window's usual size.
  const QFontMetricsF metrics(date_font_of(base_font));
  // Rounded up so that the centred label is not cut by a fraction of a pixel. An advance of 41.3
  // gives 42 + 12 = 54, and the mark then needs a text line of at least 108.
  const double width = std::ceil(metrics.horizontalAdvance(label)) + 2 * MARK_PADDING;
  const QRectF mark(g.transcript.left(), g.transcript.center().y() - MARK_HEIGHT / 2, width, MARK_HEIGHT);
  // A very narrow card keeps its text and drops the mark rather than cut it.
  return mark.width() <= g.transcript.width() / 2 ? mark : QRectF();
}

// Draws one line of text with the search matches highlighted. The text is elided first and
// searched afterwards, so the highlight positions belong to the string that is drawn, and a match
// lost behind the ellipsis gets no highlight.
void HistoryItemDelegate::_paint_search_text(QPainter& painter, const QRectF& rect, const QFont& font,
                                             const QString& text, const QString& query, const QString& shown_whole_in) {
  const QFontMetrics metrics(font);
  // elidedText() takes whole pixels; the minimum of 1 keeps the width positive for a degenerate
  // rectangle.
  const QString elided = metrics.elidedText(text, Qt::ElideRight, std::max(1, static_cast<int>(rect.width())));
  painted_text::report_elided(painted_text::painted_widget(painter), text, metrics, rect, shown_whole_in);
  QTextLayout layout(elided, font);
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  QList<QTextLayout::FormatRange> ranges;
  for (const auto& [start, end] : history::history_search_spans(elided, query)) {
    QTextLayout::FormatRange range;
    // QTextLayout counts in UTF-16 units. Measuring the slices converts the span's bounds to that
    // unit, in which an emoji before the match takes two places.
    range.start = static_cast<int>(history::slice_text(elided, 0, start).size());
    range.length = static_cast<int>(history::slice_text(elided, start, end - start).size());
    range.format.setBackground(token("selection_soft"));
    range.format.setForeground(token("accent"));
    ranges << range;
  }
  layout.setFormats(ranges);
  // Lines can be created only between beginLayout() and endLayout(), and the height used below for
  // vertical centring is known only once the line exists.
  layout.beginLayout();
  QTextLine line = layout.createLine();
  if (line.isValid()) line.setLineWidth(rect.width());
  layout.endLayout();
  painter.save();
  painter.setClipRect(rect, Qt::IntersectClip);
  painter.setPen(token("text_secondary"));
  layout.draw(&painter, QPointF(rect.left(), rect.top() + (rect.height() - layout.boundingRect().height()) / 2.0));
  painter.restore();
}

void HistoryItemDelegate::_paint_hover_surface(QPainter& painter, const QRectF& rect, bool hovered, bool pressed) {
  list_painting::paint_action_button_surface(painter, rect, hovered, pressed, true);
}

// Draws a faint full ring with a brighter arc over it. The phase is in radians, and a growing
// phase turns the arc clockwise.
void HistoryItemDelegate::_paint_busy_ring(QPainter& painter, const QRectF& rect, double phase) {
  const QRectF ring = rect.adjusted(7.0, 7.0, -7.0, -7.0);
  QColor track = token("accent");
  track.setAlpha(45);
  QPen pen(track, 2.0);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(ring);
  QPen arc(token("accent"), 2.6);
  arc.setCapStyle(Qt::RoundCap);
  painter.setPen(arc);
  // Qt measures arcs in sixteenths of a degree, anticlockwise from three o'clock. Phase 0 starts
  // at 90 degrees, the top; a phase of half pi starts at 0, on the right. The negative span of
  // 1680 is 105 degrees clockwise.
  const int start = static_cast<int>((90.0 - phase * 180.0 / M_PI) * 16.0);
  painter.drawArc(ring, start, -1680);
}

void HistoryItemDelegate::_paint_play(QPainter& painter, const QRectF& rect, bool playing, bool enabled, bool hovered,
                                      bool pressed) {
  // The order sets the priority: a disabled button shows neither press nor hover, and a press wins
  // over the hover that goes with it.
  const char* disc = !enabled ? "accent_disabled" : pressed ? "accent_pressed" : hovered ? "accent_hover" : "accent";
  painter.setPen(Qt::NoPen);
  painter.setBrush(token(disc));
  painter.drawEllipse(rect);
  painter.setBrush(token("text_on_accent"));
  const QPointF c = rect.center();
  if (playing) {
    painter.drawRoundedRect(QRectF(c.x() - 4.5, c.y() - 5.5, 3.0, 11.0), 1.0, 1.0);
    painter.drawRoundedRect(QRectF(c.x() + 1.5, c.y() - 5.5, 3.0, 11.0), 1.0, 1.0);
    return;
  }
  // The triangle reaches 6 to the right but only 3.5 to the left, which puts its centre of mass
  // close to the centre of the disc.
  const QPointF triangle[] = {{c.x() - 3.5, c.y() - 6.0}, {c.x() + 6.0, c.y()}, {c.x() - 3.5, c.y() + 6.0}};
  painter.drawPolygon(triangle, 3);
}

// Maps a horizontal position to a playback fraction, with one pixel of inset at either end. For a
// rectangle from 20 with width 202, x = 121 gives (121 - 20 - 1) / 200 = 0.5. Positions outside
// are clamped to 0 or 1, and the divisor never falls below 1.
double HistoryItemDelegate::waveform_fraction(const QRectF& rect, double x_position) {
  return std::max(0.0, std::min(1.0, (x_position - rect.left() - 1.0) / std::max(1.0, rect.width() - 2.0)));
}

// Resamples the levels to as many bars as fit the width, so the number of bars does not depend on
// the number of levels. The bars come back as vertical centre lines, sorted into played and rest,
// and the caller strokes them with the bar width.
HistoryItemDelegate::WaveformBars HistoryItemDelegate::_waveform_bars(const QRectF& rect, const Json& levels,
                                                                      double progress, bool enabled) {
  using setup_card_metrics::WAVEFORM_BAR_SPACING;
  using setup_card_metrics::WAVEFORM_BAR_WIDTH;
  const std::vector<double> values = normalized_levels(levels);
  const int n = static_cast<int>(values.size());
  const double usable = std::max(1.0, rect.width() - WAVEFORM_BAR_WIDTH);
  // At least two bars, because the spacing and each bar's position divide by count - 1. The
  // spacing is then stretched so that the first and last bar touch the edges of the rectangle.
  const int count = std::max(2, static_cast<int>(usable / WAVEFORM_BAR_SPACING) + 1);
  const double spacing = usable / (count - 1);
  const double center_y = rect.center().y();
  WaveformBars bars;
  for (int i = 0; i < count; ++i) {
    const double position = static_cast<double>(i) / (count - 1);
    // Linear interpolation between neighbouring levels. With 5 bars and 3 levels, bar 1 has
    // position 0.25 and source 0.5, halfway between levels 0 and 1. The last bar lands on the last
    // level, where upper is held at n - 1 to stay inside the list.
    const double source = position * (n - 1);
    const int lower = static_cast<int>(std::floor(source));
    const int upper = std::min(lower + 1, n - 1);
    const double low = values[static_cast<std::size_t>(lower)];
    const double level = low + (values[static_cast<std::size_t>(upper)] - low) * (source - lower);
    const double half =
        setup_card_metrics::WAVEFORM_MIN_HALF_HEIGHT +
        level * (setup_card_metrics::WAVEFORM_MAX_HALF_HEIGHT - setup_card_metrics::WAVEFORM_MIN_HALF_HEIGHT);
    const double x = rect.left() + WAVEFORM_BAR_WIDTH / 2 + i * spacing;
    // The separate test for progress above 0 keeps the first bar, at position 0, unplayed before
    // playback starts. With 5 bars and progress 0.5, the bars at 0, 0.25 and 0.5 count as played.
    // A disabled waveform has no played bars.
    const QLineF bar(x, center_y - half, x, center_y + half);
    (enabled && progress > 0.0 && position <= progress ? bars.played : bars.rest) << bar;
  }
  return bars;
}

void HistoryItemDelegate::_paint_waveform(QPainter& painter, const QRectF& rect, const Json& levels, double progress,
                                          bool enabled) {
  const WaveformBars bars = _waveform_bars(rect, levels, progress, enabled);
  const QColor rest_colour = token(enabled ? "border_active_soft" : "border_soft");
  for (const auto& [lines, colour] : {std::pair{&bars.played, token("accent")}, std::pair{&bars.rest, rest_colour}}) {
    // The round caps extend each line by half a bar width above and below its computed ends.
    painter.setPen(QPen(colour, setup_card_metrics::WAVEFORM_BAR_WIDTH, Qt::SolidLine, Qt::RoundCap));
    if (!lines->isEmpty()) painter.drawLines(*lines);
  }
}

// Draws the waveform from two prerendered layers, one with no bar played and one with all played,
// and reveals the second up to the progress. Progress is therefore not part of the key, and a
// playback frame costs two pixmap draws instead of a new set of bars.
void HistoryItemDelegate::_paint_cached_waveform(QPainter& painter, const QRectF& rect, const Json& levels,
                                                 const QString& item_id, double progress, bool enabled) const {
  const QRect bounds = rect.toAlignedRect();
  // The layers cover whole pixels, while the rectangle may start at a fraction of one. The local
  // rectangle keeps that fraction, and the key holds it too, so a card scrolled by whole pixels
  // still matches the cache.
  const QRectF local = rect.translated(-bounds.x(), -bounds.y());
  const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  WaveformCacheKey key{item_id, levels, bounds.width(), bounds.height(), local.x(), local.y(), ratio, enabled};
  // There is one entry, so another item, changed levels, a new size, another screen ratio or a
  // change of the enabled state replaces it. The levels are compared by value, which catches new
  // data under the same item id.
  if (!_waveform_cache_key || !(*_waveform_cache_key == key)) {
    std::vector<QPixmap> layers;
    // The order fixes the meaning of the indexes used below: layer 0 is unplayed and layer 1 is
    // played.
    for (const double p : {0.0, 1.0}) {
      // The pixmap is sized in device pixels and then told the ratio, so that drawing goes on in
      // logical pixels: 300 logical pixels at a ratio of 1.5 need 450.
      QPixmap layer(static_cast<int>(std::ceil(bounds.width() * ratio)),
                    static_cast<int>(std::ceil(bounds.height() * ratio)));
      layer.setDevicePixelRatio(ratio);
      layer.fill(Qt::transparent);
      QPainter layer_painter(&layer);
      layer_painter.setRenderHint(QPainter::Antialiasing, true);
      _paint_waveform(layer_painter, local, levels, p, enabled);
      // The painter has to end before the pixmap it draws on is moved away.
      layer_painter.end();
      layers.push_back(std::move(layer));
    }
    _waveform_cache_key = std::move(key);
    _waveform_cache = std::move(layers);
  }
  painter.drawPixmap(bounds.topLeft(), _waveform_cache[0]);
  if (progress > 0.0) {
    painter.save();
    // The clip can cut through a bar, so the played colour advances smoothly here, while
    // _waveform_bars() switches whole bars. Intersecting keeps the clip already set on the
    // painter.
    painter.setClipRect(QRectF(rect.left(), rect.top(), rect.width() * progress, rect.height()), Qt::IntersectClip);
    painter.drawPixmap(bounds.topLeft(), _waveform_cache[1]);
    painter.restore();
  }
}

// Paints the waveform and the text line below it, for the full card and for the strip alone. It
// may leave its own pen, brush and font on the painter, so callers save and restore around it.
void HistoryItemDelegate::_paint_playback_strip(QPainter& painter, const HistoryCardGeometry& geometry,
                                                const QFont& font, const Json& record, const QString& item_id,
                                                double progress, bool audio_enabled, const HistoryCardHost* view,
                                                const QColor& surface) const {
  // A record that is not an object, or a waveform that is missing or no array, becomes an empty
  // array, for which normalized_levels() supplies the flat line.
  const auto found = record.is_object() ? record.find("waveform") : record.end();
  const Json levels = (record.is_object() && found != record.end() && found->is_array()) ? *found : Json::array();
  // Only the view's transcript item uses the cache. Sending every card through the single entry
  // would make the cards evict each other on each repaint.
  if (item_id == (view ? view->transcript_item_id() : QString()))
    _paint_cached_waveform(painter, geometry.waveform, levels, item_id, progress, audio_enabled);
  else
    _paint_waveform(painter, geometry.waveform, levels, progress, audio_enabled);

  const QFont text_font = _font(font, 12, QFont::Bold);
  const QString not_typed = view ? view->not_typed_text() : QString();
  const QRectF mark = not_typed_mark_rect(geometry, font, record, not_typed);
  QRectF text_rect = geometry.transcript;
  if (!mark.isEmpty()) {
    // The text starts after the mark; without a mark it keeps the whole line.
    text_rect.setLeft(mark.right() + MARK_GAP);
    const QFont mark_font = date_font_of(font);
    painter.save();
    painter.setFont(mark_font);
    painter.setPen(Qt::NoPen);
    painter.setBrush(token("surface_muted"));
    painter.drawRoundedRect(mark, MARK_HEIGHT / 2, MARK_HEIGHT / 2);
    painter.setPen(token("text_error"));
    painter.drawText(mark, Qt::AlignCenter, not_typed);
    // The font metrics are built only when someone listens for painted text.
    if (painted_text::has_listener())
      painted_text::report(painted_text::painted_widget(painter), not_typed, QFontMetrics(mark_font), mark);
    painter.restore();
  }
  const QString query = view ? view->current_search_query() : QString();
  const double opacity = view ? view->copy_feedback_opacity(item_id) : 0.0;
  if (opacity > 0.0) {
    QColor tint = token("accent_tint");
    // The feedback scales the alpha the colour already has: a tint of alpha 0.4 at opacity 0.5 is
    // drawn at 0.2. It is painted before the text, which stays on top.
    tint.setAlphaF(static_cast<float>(tint.alphaF() * opacity));
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawRoundedRect(geometry.transcript.adjusted(0, 1, 0, -1), 3, 3);
  }
  const QString excerpt = record_text(record, "excerpt");
  HistoryTranscriptLine* line = view ? view->transcript() : nullptr;
  // The timed transcript comes first, then search highlighting, then the plain excerpt. An active
  // search is therefore not highlighted on a card that shows its timed transcript.
  if (view && line && view->shows_timed_transcript(item_id)) {
    // The line expects seconds and the clock gives milliseconds, so 2500 becomes 2.5. When the
    // clock belongs to another item, the line is painted at its start.
    const double seconds = item_id == view->playback_clock_id() ? view->playback_position_ms() / 1000.0 : 0.0;
    line->paint(painter, text_rect, text_font, seconds, surface);
  } else if (!query.isEmpty()) {
    _paint_search_text(painter, text_rect, text_font, excerpt, query, EXCERPT_SHOWN_WHOLE_IN);
  } else {
    painter.save();
    painter.setClipRect(text_rect, Qt::IntersectClip);
    painter.setFont(text_font);
    // Read as the item's text, so as readable as any text: not in the
    // disabled colour.
    painter.setPen(token("text_primary"));
    painter.drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, excerpt);
    if (painted_text::has_listener())
      painted_text::report_elided(painted_text::painted_widget(painter), excerpt, QFontMetrics(text_font),
                                  text_rect, EXCERPT_SHOWN_WHOLE_IN);
    // The excerpt is drawn at full length and cut by the clip, so its edges are treated
    // afterwards, over the text and inside the same clip.
    history_transcript::paint_transcript_edges(painter, text_rect, false, surface);
    painter.restore();
  }
}

// Chooses between the strip alone and the whole card. What both need is read first; roles that
// only the full card uses are read after the early return, which keeps animation frames cheap.
void HistoryItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QVariant record_value = index.data(HISTORY_RECORD_ROLE);
  // A row without a usable record is painted as an empty object rather than skipped.
  const Json record = record_value.canConvert<Json>() ? record_value.value<Json>() : Json::object();
  const QString item_id = index.data(Qt::UserRole).toString();
  const bool audio_enabled = index.data(HISTORY_AUDIO_ENABLED_ROLE).toBool();
  const HistoryCardGeometry g = geometry(option.rect);
  const HistoryCardHost* view = _host();
  const bool selected = option.state.testFlag(QStyle::State_Selected);
  const QColor surface = token("surface_page");
  const double progress = clocked_progress(view, item_id, index.data(HISTORY_PLAYBACK_PROGRESS_ROLE).toDouble());

  const QRectF strip = g.waveform.united(g.transcript);
  if (view && view->paint_region()) {
    // The test uses the bounding rectangle of the part of the region inside this card. If the
    // strip and the play button are both due, that rectangle reaches above the strip and the whole
    // card is painted.
    const QRect touched = view->paint_region()->intersected(option.rect).boundingRect();
    if (strip.toAlignedRect().contains(touched)) {
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing, true);
      // The strip is filled with the surface colour first, because the text and the antialiased
      // bars would otherwise pile up on the previous frame.
      painter->fillRect(strip.toAlignedRect(), surface);
      _paint_playback_strip(*painter, g, option.font, record, item_id, progress, audio_enabled, view, surface);
      painter->restore();
      return;
    }
  }

  const bool playing = index.data(HISTORY_PLAYING_ROLE).toBool();
  const bool busy = index.data(HISTORY_EXPORT_BUSY_ROLE).toBool();
  QString export_format = index.data(HISTORY_EXPORT_FORMAT_ROLE).toString();
  if (export_format.isEmpty()) export_format = QStringLiteral("txt");
  const double rate = settings::normalize_history_playback_rate(index.data(HISTORY_PLAYBACK_RATE_ROLE).toDouble());
  const QString hovered_id = view ? view->hovered_item_id() : QString();
  const QString hovered_kind = view ? view->hovered_control_kind() : QString();
  const QString pressed_id = view ? view->pressed_item_id() : QString();
  const QString pressed_kind = view ? view->pressed_control_kind() : QString();
  // Both the item id and the control kind must match, so the same control on the other cards stays
  // unlit.
  const auto hovered = [&](const char* kind) { return hovered_id == item_id && hovered_kind == QLatin1String(kind); };
  const auto pressed = [&](const char* kind) { return pressed_id == item_id && pressed_kind == QLatin1String(kind); };

  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  if (selected)
    list_painting::paint_list_card(*painter, g.row.adjusted(0, 2, 0, -2), true);
  else
    list_painting::paint_list_row_divider(*painter, g.row);

  audio_file_jobs_widget::paint_audio_file_format_control(
      *painter, g.speed, option.font, view ? view->playback_rate_text(rate) : speed_fallback(rate), pressed("speed"));
  _paint_play(*painter, g.play, playing, audio_enabled, hovered("play"), pressed("play"));

  const QFont title_font = _font(option.font, 12, QFont::ExtraBold);
  const QFont date_font = date_font_of(option.font);
  const QRectF title_rect = g.info.adjusted(0.0, 1.0, 0.0, -17.0);
  const QRectF date_rect = date_rect_of(g);
  const QString title = record_text(record, "title");
  painter->setFont(title_font);
  painter->setPen(token("text_primary"));
  const QString query = view ? view->current_search_query() : QString();
  if (!query.isEmpty()) {
    _paint_search_text(*painter, title_rect, title_font, title, query, TITLE_SHOWN_WHOLE_IN);
  } else {
    const QFontMetrics metrics(title_font);
    const QString elided = metrics.elidedText(title, Qt::ElideRight, std::max(1, static_cast<int>(title_rect.width())));
    painter->drawText(title_rect, Qt::AlignLeft | Qt::AlignVCenter, elided);
    painted_text::report_elided(painted_text::painted_widget(*painter), title, metrics, title_rect,
                                TITLE_SHOWN_WHOLE_IN);
  }
  painter->setFont(date_font);
  painter->setPen(token("text_muted_alt"));
  // A record that is no object, or has no such key, hands a null value to the formatter.
  const QString date = _format_history_date(record.is_object() ? record.value("created_at", Json()) : Json());
  painter->drawText(date_rect, Qt::AlignLeft | Qt::AlignVCenter, date);
  if (painted_text::has_listener())
    painted_text::report(painted_text::painted_widget(*painter), date, QFontMetrics(date_font), date_rect);

  _paint_playback_strip(*painter, g, option.font, record, item_id, progress, audio_enabled, view, surface);

  // Font and pen are set again here because the strip painter may have changed them.
  painter->setFont(audio_file_jobs_widget::media_row_control_font(option.font));
  painter->setPen(token("text_secondary"));
  // "10:00:00" is wider than the box; it spills into the gaps beside it.
  const QString duration =
      _format_history_duration(record.is_object() ? record.value("duration_seconds", Json()) : Json());
  painter->drawText(g.duration, Qt::AlignCenter | Qt::TextDontClip, duration);
  // The reported rectangle includes the gap on either side, 48 + 2 * 10 = 68 pixels, to match the
  // spill.
  if (painted_text::has_listener())
    painted_text::report(painted_text::painted_widget(*painter), duration, painter->fontMetrics(),
                         g.duration.adjusted(-CONTROL_GAP, 0, CONTROL_GAP, 0));
  audio_file_jobs_widget::paint_audio_file_format_control(
      *painter, g.format, option.font,
      view ? view->export_format_text(export_format) : audio_file_jobs_widget::export_format_label(export_format, {}),
      pressed("format"));

  _paint_hover_surface(*painter, g.copy, hovered("copy"), pressed("copy"));
  // While an export runs, the download button shows neither hover nor press, and the ring below
  // takes the place of its icon.
  _paint_hover_surface(*painter, g.download, !busy && hovered("download"), !busy && pressed("download"));
  _paint_hover_surface(*painter, g.delete_, hovered("delete"), pressed("delete"));
  _copy_icon.paint(painter, g.copy.adjusted(7, 7, -7, -7).toRect());
  // Without a host view the phase is 0 and the ring stands still. An image that failed to load
  // leaves the button without an icon.
  if (busy)
    _paint_busy_ring(*painter, g.download_icon, view ? view->waveform_animation_phase() : 0.0);
  else if (!_download_pixmap.isNull())
    painter->drawPixmap(g.download_icon.adjusted(6.0, 6.0, -6.0, -6.0).toRect(), _download_pixmap);
  list_painting::paint_action_icon(*painter, g.delete_icon.adjusted(7.0, 7.0, -7.0, -7.0), QStringLiteral("delete"));
  painter->restore();
}

}  // namespace pv
