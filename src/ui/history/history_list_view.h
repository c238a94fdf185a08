#pragma once
// The history card list: pointer and key handling for the card controls, the
// transcript line of the selected record, a predicted playback clock that
// advances smoothly between player reports, a 16 ms frame timer that runs
// only while a playing or exporting card is on screen, and the copy
// highlight. The cards themselves are painted by HistoryItemDelegate.
#include <QListView>
#include <QMap>
#include <QRegion>
#include <QSet>
#include <QTimer>
#include <QVariantAnimation>
#include <functional>
#include <memory>
#include <optional>

#include "core/common/json.h"
#include "core/transcript/word_timing.h"
#include "ui/history/history_item_delegate.h"

namespace pv {

class Clock;
class HistoryTranscriptLine;

class HistoryListView : public QListView, public HistoryCardHost {
  Q_OBJECT

 public:
  using RateFormatter = std::function<QString(double rate)>;
  using FormatLabels = std::function<QString(const QString& format)>;
  // The item's speech timeline, or nothing.
  using SpeechLoader = std::function<std::optional<SpeechTimeline>(const QString& item_id)>;

  static const QStringList& CONTROL_KINDS();
  // The page keeps the scroll bar nearer the card edge.
  using QListView::setViewportMargins;

  HistoryListView(const QMap<QString, QString>& tooltips, QWidget* parent = nullptr,
                  RateFormatter playback_rate_formatter = {}, Clock* clock = nullptr);
  ~HistoryListView() override;

  void set_transcript(const std::optional<Json>& record, const SpeechLoader& load_speech = {});
  // Shows line, built elsewhere, as item_id's line.
  void show_transcript(const QString& item_id, std::unique_ptr<HistoryTranscriptLine> line);
  // Puts line in place of the shown one while item_id's line is shown;
  // false (line dropped) otherwise.
  bool replace_transcript(const QString& item_id, std::unique_ptr<HistoryTranscriptLine> line);
  bool shows_timed_transcript(const QString& item_id) const override;
  void show_copy_feedback(const QString& item_id);
  void sync_playback_clock(const QString& item_id, qint64 position_ms, qint64 duration_ms, double rate,
                           bool reset = false);
  void set_waveform_animation_active(bool active);
  void set_export_animation_active(const QString& item_id, bool active);

  double playback_position_ms(std::optional<double> now) const;
  double playback_position_ms() const override { return playback_position_ms(std::nullopt); }
  double copy_feedback_opacity(const QString& item_id) const override;
  QString playback_rate_text(double rate) const override;
  // The chips read their labels from the page's interface texts.
  void set_format_labels(FormatLabels labels) { _format_labels = std::move(labels); }
  QString export_format_text(const QString& format) const override;
  QString not_typed_text() const override;
  QString hovered_item_id() const override { return _hovered_item_id; }
  QString hovered_control_kind() const override { return _hovered_control_kind; }
  QString pressed_item_id() const override { return _pressed_item_id; }
  QString pressed_control_kind() const override { return _pressed_control_kind; }
  double waveform_animation_phase() const override { return _waveform_animation_phase; }
  QString current_search_query() const override { return search_query; }
  QString playback_clock_id() const override { return _playback_clock_id; }
  double playback_duration_ms() const override { return _playback_duration_ms; }
  const QRegion* paint_region() const override { return _paint_region ? &*_paint_region : nullptr; }
  QString transcript_item_id() const override { return _transcript_item_id; }
  HistoryTranscriptLine* transcript() const override { return _transcript.get(); }
  int count() const;

  HistoryItemDelegate* delegate() const { return _delegate; }
  bool waveform_animation_active() const { return _waveform_animation_active; }
  bool frame_timer_running() const { return _waveform_animation_timer.isActive(); }
  QVariantAnimation& copy_animation() { return _copy_animation; }
  const QSet<QString>& export_busy_ids() const { return _export_busy_ids; }
  double playback_clock_rate() const { return _playback_clock_rate; }
  double playback_position_at_sync() const { return _playback_position_ms; }

  // The control under a viewport point: a name of CONTROL_KINDS,
  // "unavailable", "busy" or "".
  std::pair<QModelIndex, QString> _control_at(const QPoint& point) const;
  QString _tooltip_at(const QPoint& point) const;
  void _update_index(const QString& item_id);
  void _advance_waveform_animation();
  void _sync_animation_timer();

  QString search_query;

 signals:
  void playRequested(const QString& item_id);
  void seekRequested(const QString& item_id, double fraction);
  void speedRequested(const QString& item_id, const QPoint& anchor);
  void formatRequested(const QString& item_id, const QPoint& anchor);
  void copyRequested(const QString& item_id);
  void downloadRequested(const QString& item_id);
  void deleteRequested(const QString& item_id);

 protected:
  bool viewportEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  double _now() const;
  QModelIndex _index_for(const QString& item_id) const;
  bool _on_screen(const QString& item_id) const;
  void _set_hover(const QString& item_id, const QString& kind);
  void _seek_at(const QModelIndex& index, const QPoint& point);
  void _repaint_copied_transcript();
  QPoint _anchor_below(const QRectF& rect) const;

  Clock* _clock;
  HistoryItemDelegate* _delegate;
  QMap<QString, QString> _tooltips;
  RateFormatter _playback_rate_formatter;
  FormatLabels _format_labels;
  QString _hovered_item_id;
  QString _hovered_control_kind;
  QString _pressed_item_id;
  QString _pressed_control_kind;
  QString _copied_item_id;
  QVariantAnimation _copy_animation;
  double _waveform_animation_phase = 0.0;
  bool _waveform_animation_active = false;
  QSet<QString> _export_busy_ids;
  std::optional<QRegion> _paint_region;
  QString _transcript_item_id;
  std::unique_ptr<HistoryTranscriptLine> _transcript;
  QString _playback_clock_id;
  double _playback_position_ms = 0.0;
  double _playback_duration_ms = 0.0;
  double _playback_clock_at = 0.0;
  double _playback_clock_rate = 1.0;
  double _playback_nominal_rate = 1.0;
  double _animation_at = 0.0;
  QTimer _waveform_animation_timer;
};

}  // namespace pv
