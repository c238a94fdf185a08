#pragma once
// Lays out, hit-tests and paints one audio-file job card: action button
// (play, pause or progress ring), title over status line, export format
// chip, download and remove buttons. Hover and press state belong to the
// list; the delegate keeps only the download picture.
#include <QPixmap>
#include <QStyledItemDelegate>
#include <utility>

#include "core/common/json.h"
#include "ui/foundations/setup_card_metrics.h"

namespace pv {

class AudioFileJobDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  static constexpr int ROW_HEIGHT = setup_card_metrics::MEDIA_ROW_CARD_HEIGHT + setup_card_metrics::LIST_CARD_GAP;
  static constexpr int ROW_RIGHT_MARGIN = 6;
  static constexpr int REMOVE_SIZE = setup_card_metrics::MEDIA_ROW_CONTROL_SIZE;
  static constexpr int ACTION_SIZE = setup_card_metrics::MEDIA_ROW_CONTROL_SIZE;
  static constexpr int OPTION_HEIGHT = setup_card_metrics::MEDIA_ROW_CONTROL_SIZE;
  static constexpr int FORMAT_OPTION_WIDTH = setup_card_metrics::MEDIA_ROW_FORMAT_WIDTH;
  static constexpr int FORMAT_DOWNLOAD_GAP = setup_card_metrics::MEDIA_ROW_ACTION_GAP;

  explicit AudioFileJobDelegate(QObject* parent = nullptr);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  static QFont _font(const QFont& base_font, int pixel_size, QFont::Weight weight);
  // The row's display record; an empty object when it holds none.
  static Json job(const QModelIndex& index);
  QString title_text(const QModelIndex& index) const;

  // Geometry from the item's full rectangle, in viewport coordinates.
  QRectF row_rect(const QRectF& rect) const;
  QRectF action_rect(const QRectF& rect) const;
  QRectF remove_rect(const QRectF& rect) const;
  QRectF download_rect(const QRectF& rect) const;
  QRectF format_option_rect(const QRectF& rect) const;
  static QRectF action_icon_rect(const QRectF& rect);
  // (title line, status line).
  std::pair<QRectF, QRectF> text_rects(const QRectF& rect) const;

  static bool download_enabled_for_job(const Json& job);
  static bool options_editable_for_job(const Json& job);
  // "play", "pause", "progress" or "".
  static QString action_kind_for_job(const Json& job);
  // The ring's span in 1/16 degree, negative for clockwise.
  static int progress_span_for_job(const Json& job);

  // "play", "pause" (also over a running job's ring), "download" or "".
  QString action_at(const QModelIndex& index, const QRectF& rect, const QPointF& point) const;
  // "format" or "".
  QString option_kind_at(const QModelIndex& index, const QRectF& rect, const QPointF& point) const;
  QString elided_title(const QModelIndex& index, const QFont& base_font, double width) const;
  QString subtitle_text(const QModelIndex& index) const;

  static void _paint_icon_hover_surface(QPainter& painter, const QRectF& rect, bool hovered, bool pressed);
  void _paint_download_icon(QPainter& painter, const QRectF& rect, bool enabled) const;

 private:
  void _paint_format_chip(QPainter& painter, const QRectF& rect, const QFont& base_font, const QString& text,
                          bool editable, const QString& pressed, const QString& hovered) const;
  void _paint_action_button(QPainter& painter, const QRectF& rect, const Json& job, bool pressed) const;

  QPixmap _download_pixmap;
};

}  // namespace pv
