// The drawing half of the job delegate. Colours come from the theme at each
// paint, so a theme switch shows at the next repaint.
#include <QIcon>
#include <QPainter>

#include "ui/audio_file/audio_file_job_delegate.h"
#include "ui/audio_file/audio_file_jobs_list.h"
#include "ui/audio_file/audio_file_jobs_widget.h"
#include "ui/foundations/painted_text.h"
#include "ui/foundations/theme.h"
#include "ui/lists/list_painting.h"

namespace pv {

using audio_file_jobs_widget::member;
using audio_file_jobs_widget::text_value;
using theme::theme_qcolor;

namespace {

// The view's pointer state for one row; empty answers without a job list.
struct PointerState {
  // The two remove fields and hovered_action hold job ids, which paint() compares with the row's
  // own id.
  QString hovered_remove;
  QString pressed_remove;
  QString hovered_action;
  // From here on the fields hold kinds such as "play" or "format". The view has already matched
  // them to this row's job, and they are empty for other rows.
  QString pressed_action;
  QString pressed_option;
  QString hovered_option;
};

PointerState pointer_state(const QObject* parent, const QString& job_id) {
  PointerState state;
  // The delegate's parent has to be the list itself for hover and press to show; with another
  // parent the row is painted at rest.
  const auto* view = qobject_cast<const AudioFileJobsList*>(parent);
  if (!view) return state;
  state.hovered_remove = view->hovered_remove_job_id();
  state.pressed_remove = view->pressed_remove_job_id();
  state.hovered_action = view->hovered_action_job_id();
  state.pressed_action = view->pressed_action_kind(job_id);
  state.pressed_option = view->pressed_option_kind(job_id);
  state.hovered_option = view->hovered_option_kind(job_id);
  return state;
}

}  // namespace

void AudioFileJobDelegate::_paint_icon_hover_surface(QPainter& painter, const QRectF& rect, bool hovered,
                                                     bool pressed) {
  list_painting::paint_action_button_surface(painter, rect, hovered, pressed, true);
}

void AudioFileJobDelegate::_paint_download_icon(QPainter& painter, const QRectF& rect, bool enabled) const {
  if (_download_pixmap.isNull()) return;
  // The picture sits 6 px inside the control square, whatever the size of the rectangle passed in.
  const QRect target = action_icon_rect(rect).adjusted(6, 6, -6, -6).toRect();
  // The greyed picture is made by QIcon from the same pixmap, so no second asset is needed.
  const QPixmap pixmap =
      enabled ? _download_pixmap : QIcon(_download_pixmap).pixmap(target.size(), QIcon::Disabled, QIcon::Off);
  painter.drawPixmap(target, pixmap);
}

void AudioFileJobDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  QPainter& p = *painter;
  const Json record = job(index);
  const bool selected = option.state.testFlag(QStyle::State_Selected);
  const QRectF item(option.rect);
  // Paired with the restore() at the end. The helpers below change pen, brush and font freely, so
  // a return added in between would leak these into the next row.
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);

  // A selected row gets a full card; the others are set apart by a divider line alone.
  if (selected) {
    list_painting::paint_list_card(p, row_rect(item), true);
  } else {
    list_painting::paint_list_row_divider(p, item);
  }
  const QString job_id = text_value(member(record, "id"));
  const PointerState pointer = pointer_state(parent(), job_id);

  const QRectF remove_square = action_icon_rect(remove_rect(item));
  // The test for an empty id matters because the hovered and pressed ids are empty when the
  // pointer is on no button: a row without an id would otherwise match and look hovered.
  _paint_icon_hover_surface(p, remove_square, !job_id.isEmpty() && pointer.hovered_remove == job_id,
                            !job_id.isEmpty() && pointer.pressed_remove == job_id);
  list_painting::paint_action_icon(p, remove_square.adjusted(7, 7, -7, -7), QStringLiteral("delete"));

  const auto [title_rect, status_rect] = text_rects(item);
  p.setFont(_font(option.font, 12, QFont::ExtraBold));
  p.setPen(theme_qcolor(QStringLiteral("text_primary")));
  p.drawText(title_rect, Qt::AlignLeft | Qt::AlignVCenter, elided_title(index, option.font, title_rect.width()));
  // The listener gets the full title, not the shortened one, together with the metrics and
  // rectangle it was drawn with. Without a listener that work is skipped.
  if (painted_text::has_listener())
    painted_text::report_elided(painted_text::painted_widget(p), title_text(index), p.fontMetrics(), title_rect,
                                QStringLiteral("tool tip"));

  const QFont secondary_font = _font(option.font, 10, QFont::Bold);
  p.setFont(secondary_font);
  p.setPen(theme_qcolor(QStringLiteral("text_muted_alt")));
  const QString subtitle = subtitle_text(index);
  const QFontMetrics secondary_metrics(secondary_font);
  // Cut at the end, so the status or percentage at the front stays readable. The minimum of 1
  // keeps the width positive.
  const QString status_text =
      secondary_metrics.elidedText(subtitle, Qt::ElideRight, std::max(1, static_cast<int>(status_rect.width())));
  p.drawText(status_rect, Qt::AlignLeft | Qt::AlignVCenter, status_text);
  if (painted_text::has_listener())
    painted_text::report(painted_text::painted_widget(p), subtitle, secondary_metrics, status_rect);

  _paint_format_chip(p, format_option_rect(item), option.font, text_value(member(record, "_ui_export_text")).toUpper(),
                     options_editable_for_job(record), pointer.pressed_option, pointer.hovered_option);

  const QRectF download = download_rect(item);
  const QRectF download_square = action_icon_rect(download);
  // The same test decides in action_at() whether a click counts, so a greyed button is also one
  // that does not respond.
  if (download_enabled_for_job(record)) {
    _paint_icon_hover_surface(p, download_square, !job_id.isEmpty() && pointer.hovered_action == job_id,
                              pointer.pressed_action == QLatin1String("download"));
    _paint_download_icon(p, download, true);
  } else {
    list_painting::paint_action_button_surface(p, download_square, false, false, false);
    _paint_download_icon(p, download, false);
  }

  // A pressed "download" belongs to the other button and must not darken this one. A press on the
  // progress ring arrives as "pause" and does darken it.
  const bool action_pressed =
      pointer.pressed_action == QLatin1String("play") || pointer.pressed_action == QLatin1String("pause");
  _paint_action_button(p, action_rect(item), record, action_pressed);
  p.restore();
}

void AudioFileJobDelegate::_paint_format_chip(QPainter& p, const QRectF& rect, const QFont& base_font,
                                              const QString& text, bool editable, const QString& pressed,
                                              const QString& hovered) const {
  // These are the colours of a chip that cannot be edited; pointer state is ignored for it. For an
  // editable chip pressed is tested before hovered, so a press shows even while the pointer rests
  // on the chip.
  const char* fill = "surface_muted";
  const char* border = "border_page";
  const char* ink = "text_disabled";
  if (editable) {
    ink = "text_secondary";
    if (pressed == QLatin1String("format")) {
      fill = "surface_muted_pressed";
      border = "accent_border_soft";
    } else if (hovered == QLatin1String("format")) {
      fill = "button_light_hover";
      border = "accent_border_soft";
    } else {
      fill = "surface_page_alt";
      border = "border_page_alt";
    }
  }
  const QColor ink_color = theme_qcolor(QLatin1String(ink));
  p.setPen(QPen(theme_qcolor(QLatin1String(border)), 1.0));
  p.setBrush(theme_qcolor(QLatin1String(fill)));
  p.drawRoundedRect(rect, setup_card_metrics::CONTROL_CORNER_RADIUS, setup_card_metrics::CONTROL_CORNER_RADIUS);

  const QFont font = _font(base_font, setup_card_metrics::MEDIA_ROW_CONTROL_FONT_SIZE, QFont::Bold);
  p.setFont(font);
  p.setPen(ink_color);
  // An editable chip gives up 14 px on the right for its arrow. In a chip 60 px wide the text runs
  // from 7 to 46 and the arrow from 49.5 to 54.5.
  const QRectF text_rect = rect.adjusted(7, 0, editable ? -14 : -7, 0);
  const QFontMetrics metrics(font);
  const QString visible = metrics.elidedText(text, Qt::ElideRight, std::max(1, static_cast<int>(text_rect.width())));
  p.drawText(text_rect, Qt::AlignCenter, visible);
  // Text on a chip that cannot be edited is reported as inactive, so a listener can tell the
  // dimmed text from the normal kind.
  if (painted_text::has_listener()) {
    if (editable)
      painted_text::report(painted_text::painted_widget(p), text, metrics, text_rect);
    else
      painted_text::report_inactive(painted_text::painted_widget(p), text, metrics, text_rect);
  }
  if (!editable) return;
  // The two strokes below meet 1.5 px under this point and form a small downward arrow, the sign
  // that the chip opens a choice.
  const QPointF c(rect.right() - 8.0, rect.center().y() + 0.5);
  p.setPen(QPen(ink_color, 1.2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(c.x() - 2.5, c.y() - 1.5), QPointF(c.x(), c.y() + 1.5));
  p.drawLine(QPointF(c.x(), c.y() + 1.5), QPointF(c.x() + 2.5, c.y() - 1.5));
}

void AudioFileJobDelegate::_paint_action_button(QPainter& p, const QRectF& rect, const Json& job, bool pressed) const {
  const QString kind = action_kind_for_job(job);
  const QPointF c = rect.center();
  const QColor face = theme_qcolor(pressed ? QStringLiteral("accent_pressed") : QStringLiteral("accent"));
  if (kind == QLatin1String("play") || kind == QLatin1String("pause")) {
    p.setPen(Qt::NoPen);
    p.setBrush(face);
    p.drawEllipse(rect);
    p.setBrush(theme_qcolor(QStringLiteral("text_on_accent")));
    if (kind == QLatin1String("play")) {
      // The box of the triangle reaches further right (6.0) than left (3.5) on purpose: its centre
      // of mass is then at (-3.5 + 6.0 - 3.5) / 3, about -0.3 px, so it looks centred in the disc.
      const QPointF triangle[] = {{c.x() - 3.5, c.y() - 6.0}, {c.x() + 6.0, c.y()}, {c.x() - 3.5, c.y() + 6.0}};
      p.drawPolygon(triangle, 3);
    } else {
      // The bars cover -4.5 to -1.5 and 1.5 to 4.5 around the centre, which leaves a gap as wide
      // as a bar.
      p.drawRoundedRect(QRectF(c.x() - 4.5, c.y() - 5.5, 3.0, 11.0), 1.0, 1.0);
      p.drawRoundedRect(QRectF(c.x() + 1.5, c.y() - 5.5, 3.0, 11.0), 1.0, 1.0);
    }
    return;
  }
  // An empty kind means the status offers no action: nothing is drawn, and action_at() reports no
  // hit there either.
  if (kind != QLatin1String("progress")) return;
  // The inset leaves room for half of the widest pen, 1.3 px, so the ring stays inside the
  // button's rectangle.
  const QRectF ring = rect.adjusted(3.5, 3.5, -3.5, -3.5);
  QColor track = theme_qcolor(QStringLiteral("accent"));
  track.setAlpha(45);
  p.setPen(QPen(track, 2.0, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(ring);
  const int span = progress_span_for_job(job);
  // At 0% only the pale track is shown.
  if (span != 0) {
    p.setPen(QPen(theme_qcolor(QStringLiteral("accent")), 2.6, Qt::SolidLine, Qt::RoundCap));
    // 1440 is 90 degrees in sixteenths, twelve o'clock in Qt's angles. The negative span runs
    // clockwise from there, so 25% ends at three o'clock.
    p.drawArc(ring, 1440, span);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(face);
  // Pause bars inside the ring, from -4.0 to -1.4 and from 1.4 to 4.0: a click on a running job
  // asks for a pause.
  for (const double left : {c.x() - 4.0, c.x() + 1.4}) p.drawRoundedRect(QRectF(left, c.y() - 4.5, 2.6, 9.0), 1.0, 1.0);
}

}  // namespace pv
