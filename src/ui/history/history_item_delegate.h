#pragma once
// The painted history card: its fixed geometry (the one authority on where
// each control lies, for painting, hit tests and partial repaints), the
// control and waveform painters, and the card painter with its strip-only
// path for animation frames. UI thread only.
#include <QIcon>
#include <QLineF>
#include <QPixmap>
#include <QRectF>
#include <QRegion>
#include <QStyledItemDelegate>
#include <QVector>
#include <optional>
#include <vector>

#include "core/common/json.h"

namespace pv {

class HistoryTranscriptLine;

namespace history_list {
inline constexpr int HISTORY_ROW_CARD_HEIGHT = 110;
inline constexpr int HISTORY_ROW_SPEED_WIDTH = 58;
inline constexpr int HISTORY_SCROLLBAR_GAP = 10;
inline constexpr double HISTORY_ROW_INNER_PADDING = 14.0;
}  // namespace history_list

// Named rectangles of one card, in logical pixels.
struct HistoryCardGeometry {
  QRectF row, play, info, duration, speed, format, copy, download, download_icon, delete_, delete_icon, waveform,
      transcript;
  // The rectangle of a control kind ("speed", "play", "waveform", "format",
  // "copy", "download", "delete"); empty for any other name.
  QRectF rect(const QString& kind) const;
};

// What the card painter reads of its list view. A parent that is not one
// paints with the defaults: nothing hovered, no search, no clock.
class HistoryCardHost {
 public:
  virtual ~HistoryCardHost() = default;
  virtual QString hovered_item_id() const = 0;
  virtual QString hovered_control_kind() const = 0;
  virtual QString pressed_item_id() const = 0;
  virtual QString pressed_control_kind() const = 0;
  virtual QString playback_rate_text(double rate) const = 0;
  // The label of an export format on the card's chip.
  virtual QString export_format_text(const QString& format) const = 0;
  virtual QString current_search_query() const = 0;
  virtual double waveform_animation_phase() const = 0;
  virtual QString playback_clock_id() const = 0;
  virtual double playback_duration_ms() const = 0;
  virtual double playback_position_ms() const = 0;
  // The region being repainted, only during a paint event.
  virtual const QRegion* paint_region() const = 0;
  virtual QString transcript_item_id() const = 0;
  virtual HistoryTranscriptLine* transcript() const = 0;
  virtual double copy_feedback_opacity(const QString& item_id) const = 0;
  virtual bool shows_timed_transcript(const QString& item_id) const = 0;
  // The words of the mark on a dictation that was not typed.
  virtual QString not_typed_text() const = 0;
};

class HistoryItemDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  static constexpr double DURATION_WIDTH = 48.0;
  static constexpr double CONTROL_GAP = 10.0;
  static constexpr double ACTION_GAP = 6.0;

  explicit HistoryItemDelegate(QObject* parent = nullptr);

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  static QFont _font(const QFont& base_font, int size, QFont::Weight weight);
  static HistoryCardGeometry geometry(const QRect& rect);
  // Where the not-typed mark sits, after the date: empty for a record
  // without one. Painting and the tool tip both ask here.
  static QRectF not_typed_mark_rect(const HistoryCardGeometry& geometry, const QFont& base_font, const Json& record,
                                    const QString& label);
  // shown_whole_in says where the text, when elided, reads whole.
  static void _paint_search_text(QPainter& painter, const QRectF& rect, const QFont& font, const QString& text,
                                 const QString& query, const QString& shown_whole_in = QStringLiteral("tool tip"));

  static void _paint_hover_surface(QPainter& painter, const QRectF& rect, bool hovered, bool pressed);
  static void _paint_busy_ring(QPainter& painter, const QRectF& rect, double phase);
  static void _paint_play(QPainter& painter, const QRectF& rect, bool playing, bool enabled, bool hovered,
                          bool pressed);
  static double waveform_fraction(const QRectF& rect, double x_position);
  // The bars of a waveform row, split into played and not yet played.
  struct WaveformBars {
    QVector<QLineF> played;
    QVector<QLineF> rest;
  };
  static WaveformBars _waveform_bars(const QRectF& rect, const Json& levels, double progress, bool enabled);
  static void _paint_waveform(QPainter& painter, const QRectF& rect, const Json& levels, double progress, bool enabled);
  void _paint_cached_waveform(QPainter& painter, const QRectF& rect, const Json& levels, const QString& item_id,
                              double progress, bool enabled) const;
  void _paint_playback_strip(QPainter& painter, const HistoryCardGeometry& geometry, const QFont& font,
                             const Json& record, const QString& item_id, double progress, bool audio_enabled,
                             const HistoryCardHost* view, const QColor& surface) const;

  // Readable by tests and the benchmark.
  struct WaveformCacheKey {
    QString item_id;
    Json levels;
    int width = 0;
    int height = 0;
    double x = 0.0;
    double y = 0.0;
    double ratio = 1.0;
    bool enabled = false;
    bool operator==(const WaveformCacheKey&) const = default;
  };
  const std::optional<WaveformCacheKey>& waveform_cache_key() const { return _waveform_cache_key; }
  const std::vector<QPixmap>& waveform_cache() const { return _waveform_cache; }

 private:
  const HistoryCardHost* _host() const;

  QPixmap _download_pixmap;
  QIcon _copy_icon;
  mutable std::optional<WaveformCacheKey> _waveform_cache_key;
  mutable std::vector<QPixmap> _waveform_cache;
};

}  // namespace pv
