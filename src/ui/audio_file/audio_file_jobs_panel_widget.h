#pragma once
// The audio-file job list with its header (title and "+" button) and its
// error line. It turns job snapshots into rows, keeps the selected job and
// the scroll position across snapshots, shows "queued" and progress between
// snapshots and relays the list's requests as its own signals. It never
// changes a job: every change it makes is undone by the next snapshot.
#include <QMap>
#include <QPoint>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/common/json.h"
#include "ui/lists/audio_file_jobs_panel.h"

class QLabel;
class QListWidgetItem;
class QTimer;

namespace pv {

class AudioFileAddButton;
class AudioFileJobsList;
class AudioFileStaticTitleLabel;
class ScrollEdgeFadeController;

class AudioFileJobsPanelWidget : public QWidget, public AudioFileJobsPanel {
  Q_OBJECT

 public:
  using Translate = std::function<QString(const QString& key)>;
  explicit AudioFileJobsPanelWidget(Translate translate, QWidget* parent = nullptr);

  void retranslate();
  // Shows the trimmed message for 8 s; the message already shown changes
  // nothing, an empty one clears the line.
  void set_local_error(const QString& message);
  // The message about one job: it names the job, whose row is scrolled into
  // full view; a job the list does not hold gets the plain message.
  void set_job_error(const QString& job_id, const QString& message);
  void set_allowed_extensions(const QStringList& extensions);
  // Format name to chip label; none re-renders with the labels in place.
  void set_option_labels(const std::optional<QMap<QString, QString>>& format_labels = std::nullopt);
  void set_jobs(const Json& jobs);
  void mark_job_queued(const QString& job_id);
  bool update_job_progress(const QString& job_id, const QString& stage, int progress,
                           std::optional<double> eta_seconds) override;
  QString selected_job_id() const { return _selected_job_id; }
  // Recorded for the next rebuilding snapshot only.
  void set_selected_job_id(const QString& job_id) { _selected_job_id = job_id; }
  void focus_job(const QString& job_id);

  QString _status_text(const Json& job) const;
  Json _display_job(const Json& job) const;
  static QString _job_tooltip(const Json& job);
  void _restore_scroll_position(int value);
  const Json& jobs() const { return _jobs; }
  const QStringList& allowed_extensions() const { return _allowed_extensions; }
  const QMap<QString, QString>& format_labels() const { return _format_labels; }
  QTimer* local_error_timer() const { return _local_error_timer; }

  QWidget* header_widget;
  AudioFileStaticTitleLabel* title_label;
  AudioFileAddButton* add_button;
  QWidget* local_error_row;
  QLabel* local_error_label;
  AudioFileJobsList* list_widget;
  ScrollEdgeFadeController* list_scroll_fade;

 signals:
  void jobSelected(const QString& job_id);
  void addRequested();
  void jobRemoveRequested(const QString& job_id);
  void filesDropped(const QStringList& paths);
  void jobActionRequested(const QString& job_id, const QString& action);
  void jobOptionRequested(const QString& job_id, const QString& option, const QPoint& global_position);
  void externalDropActiveChanged(bool active);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // relabel: render every row anew, as after a change of format labels.
  void _set_jobs(const Json& jobs, bool relabel);
  void _refresh_title();
  void _on_current_item_changed(QListWidgetItem* current, QListWidgetItem* previous);
  void _drag_over(QDropEvent* event);
  QString _translate_key(const QString& key) const;

  Translate _translate;
  Json _jobs = Json::array();
  QString _selected_job_id;
  QStringList _allowed_extensions;
  QMap<QString, QString> _format_labels;
  QTimer* _local_error_timer;
};

}  // namespace pv
