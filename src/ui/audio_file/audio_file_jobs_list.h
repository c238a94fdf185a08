#pragma once
// The scrolling list of job cards. It turns a left press and release on the
// same control of the same job into a request, keeps the hover and press
// state its delegate paints, and takes local media files dropped from
// outside. It never changes a job.
#include <QListWidget>
#include <QStringList>

namespace pv {

class AudioFileJobDelegate;

class AudioFileJobsList : public QListWidget {
  Q_OBJECT

 public:
  explicit AudioFileJobsList(QWidget* parent = nullptr);

  void set_file_drops_enabled(bool enabled);
  void set_allowed_extensions(const QStringList& extensions);
  const QStringList& allowed_extensions() const { return _allowed_extensions; }
  bool file_drops_enabled() const { return _file_drops_enabled; }
  bool external_drop_active() const { return _external_drop_active; }

  // What the delegate paints; each answer is "" for any other job.
  QString pressed_action_kind(const QString& job_id) const;
  QString pressed_option_kind(const QString& job_id) const;
  QString hovered_option_kind(const QString& job_id) const;
  QString pressed_remove_job_id() const { return _pressed_remove_job_id; }
  QString hovered_action_job_id() const { return _hovered_action_job_id; }
  QString hovered_remove_job_id() const { return _hovered_remove_job_id; }

  // The first row carrying the job id, or -1.
  int _row_for_job_id(const QString& job_id) const;
  void _update_row(int row);
  void _update_job(const QString& job_id);
  AudioFileJobDelegate* delegate() const { return _delegate; }
  // The panel keeps the scroll bar clear of the cards.
  using QListWidget::setViewportMargins;

 signals:
  void filesDropped(const QStringList& paths);
  void removeRequested(const QString& job_id);
  void actionRequested(const QString& job_id, const QString& action);
  void optionRequested(const QString& job_id, const QString& option, const QPoint& anchor);
  void externalDropActiveChanged(bool active);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void _drag_over(QDropEvent* event);
  void _update_pointer_state(const QPoint& point);
  void _set_hovered_option(const QString& job_id, const QString& option_kind);
  void _set_hovered_action_job_id(const QString& job_id);
  void _set_hovered_remove_job_id(const QString& job_id);
  void _set_external_drop_active(bool active);
  // The item under the point when it carries the job id, else null.
  QListWidgetItem* _item_of_job_at(const QPoint& point, const QString& job_id) const;

  bool _file_drops_enabled = true;
  QStringList _allowed_extensions;
  QString _pressed_option_job_id;
  QString _pressed_option_kind;
  QString _pressed_action_job_id;
  QString _pressed_action_kind;
  QString _pressed_remove_job_id;
  QString _hovered_option_job_id;
  QString _hovered_option_kind;
  QString _hovered_action_job_id;
  QString _hovered_remove_job_id;
  bool _external_drop_active = false;
  AudioFileJobDelegate* _delegate;
};

}  // namespace pv
